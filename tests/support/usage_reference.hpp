// The reading of a reply's usage by a general JSON parser (Boost.JSON's SAX parser with a
// handler that keeps only the counts under a top-level "usage"): the reference the usage
// scanner's tests and benchmarks compare against. Its results are the ones the scanner must
// give for every body, cut into pieces anywhere.
#pragma once

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "usage.hpp"

namespace talvorin::test {

namespace reference_detail {

namespace json = boost::json;
using json::error_code;

// SAX events of a reply body: only the counts directly under a top-level "usage" object are
// kept (the last of duplicate keys wins); everything else is validated and dropped.
struct UsageHandler {
    // The names the parser looks up in its handler.
    // NOLINTBEGIN(readability-identifier-naming)
    static constexpr std::size_t max_array_size = -1;
    // -1 converts to the largest std::size_t, which means no limit in practice.
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;
    // NOLINTEND(readability-identifier-naming)

    enum class Slot { None, Usage, Prompt, CacheCreation, CacheRead, Completion };

    // Selects the input_tokens/output_tokens names, with the two cache counts, instead of
    // prompt_tokens/completion_tokens.
    bool input_output_names = false;
    // Number of open containers: 1 directly inside the root object, 2 directly inside its "usage".
    int depth = 0;
    bool top_object = false;
    bool in_usage = false;
    // What the next value belongs to. It is set by on_key and goes back to None at the start of
    // that value or once it is stored.
    Slot pending = Slot::None;
    std::string key;
    bool key_too_long = false;
    TokenCounts counts{0, 0};
    std::uint64_t cache_creation = 0;
    std::uint64_t cache_read = 0;

    // An invalid value stores 0 rather than being skipped, so it also overrides an earlier
    // duplicate: "prompt_tokens":5 followed by "prompt_tokens":"x" ends at 0. With None or Usage
    // pending nothing is stored.
    void set_count(std::uint64_t v, bool valid) {
        std::uint64_t value = valid ? v : 0;
        if (pending == Slot::Prompt) counts.first = value;
        if (pending == Slot::CacheCreation) cache_creation = value;
        if (pending == Slot::CacheRead) cache_read = value;
        if (pending == Slot::Completion) counts.second = value;
        pending = Slot::None;
    }
    void reset_counts() {
        counts = {0, 0};
        cache_creation = cache_read = 0;
    }
    // Cached input is added to the plain input: 10 input, 20 created, 30 read and 5 output give
    // {60, 5}.
    TokenCounts total() const {
        return {counts.first + cache_creation + cache_read, counts.second};
    }
    Slot count_slot(std::string_view k) const {
        if (k == (input_output_names ? "input_tokens" : "prompt_tokens")) return Slot::Prompt;
        if (k == (input_output_names ? "output_tokens" : "completion_tokens")) {
            return Slot::Completion;
        }
        if (input_output_names && k == "cache_creation_input_tokens") return Slot::CacheCreation;
        if (input_output_names && k == "cache_read_input_tokens") return Slot::CacheRead;
        return Slot::None;
    }
    void clear_count() { set_count(0, false); }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) {
        // Consumes the pending slot, so a "usage" that is an array never sets in_usage, and an
        // array in place of a count makes it 0.
        clear_count();
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        --depth;
        return true;
    }
    bool on_object_begin(error_code&) {
        if (depth == 0) top_object = true;
        // This test must come before clear_count, which resets `pending`.
        if (pending == Slot::Usage) {
            reset_counts();
            in_usage = true;
        }
        clear_count();
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        --depth;
        // Objects nested inside "usage" close to depth 2 or more, so only the end of "usage"
        // itself clears the flag.
        if (depth == 1) in_usage = false;
        return true;
    }
    bool on_string_part(json::string_view, std::size_t, error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, error_code&) {
        clear_count();
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, error_code&) {
        if (!key_too_long) {
            // The longest name looked for has 27 characters, so a key over 32 cannot match and
            // need not be stored.
            if (key.size() + s.size() > 32) {
                key_too_long = true;
            } else {
                key.append(s.data(), s.size());
            }
        }
        return true;
    }
    bool on_key(json::string_view s, std::size_t n, error_code& ec) {
        // The parser passes the last piece of a key here and earlier ones to on_key_part, so this
        // piece is appended before comparing.
        on_key_part(s, n, ec);
        std::string_view k = key_too_long ? std::string_view() : std::string_view(key);
        pending = Slot::None;
        if (depth == 1 && k == "usage") pending = Slot::Usage;
        if (depth == 2 && in_usage) pending = count_slot(k);
        // `k` views `key`, so it may be cleared only after the comparisons.
        key.clear();
        key_too_long = false;
        // A repeated "usage" drops the earlier counts whatever its value is:
        // {"usage":{"prompt_tokens":5},"usage":null} gives 0.
        if (pending == Slot::Usage) reset_counts();
        return true;
    }
    bool on_number_part(json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, error_code&) {
        // A negative number counts as 0; the cast result is then ignored.
        set_count(static_cast<std::uint64_t>(i), i >= 0);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
        set_count(u, true);
        return true;
    }
    // Numbers with a fraction or exponent arrive here, so 1.0 and 1e3 count as 0.
    bool on_double(double, json::string_view, error_code&) {
        clear_count();
        return true;
    }
    bool on_bool(bool, error_code&) {
        clear_count();
        return true;
    }
    bool on_null(error_code&) {
        clear_count();
        return true;
    }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }
};

inline json::parse_options reference_options() {
    json::parse_options options;
    // Deeper nesting is a parse error, so such a body yields no counts at all.
    options.max_depth = 1024;
    return options;
}

}  // namespace reference_detail

// Fed like `UsageScanner`, finished once.
class ReferenceUsage {
public:
    explicit ReferenceUsage(bool input_output_names = false)
        : parser_(reference_detail::reference_options()) {
        parser_.handler().input_output_names = input_output_names;
    }

    void feed(std::string_view piece) {
        if (failed_ || piece.empty()) return;
        reference_detail::error_code ec;
        // `true` tells the parser that more may follow, so a piece may end in the middle of a
        // token.
        auto used = parser_.write_some(true, piece.data(), piece.size(), ec);
        // Stopping early without an error means that other text follows the complete document,
        // which is refused too. The failure is permanent, and later pieces are ignored.
        if (ec || used != piece.size()) failed_ = true;
    }
    // Returns nothing for invalid or truncated JSON, but zero counts for valid JSON without usage
    // or with a root that is not an object.
    std::optional<TokenCounts> finish() {
        if (failed_) return std::nullopt;
        reference_detail::error_code ec;
        // Signals the end of input: a root number such as 12 is complete only now, and a cut-off
        // body shows up as an error.
        parser_.write_some(false, nullptr, 0, ec);
        if (ec || !parser_.done()) return std::nullopt;
        const auto& h = parser_.handler();
        return h.top_object ? h.total() : TokenCounts{0, 0};
    }

private:
    boost::json::basic_parser<reference_detail::UsageHandler> parser_;
    bool failed_ = false;
};

// Reads the body as one piece. An empty body gives nothing, since no document was ever completed.
inline std::optional<TokenCounts> reference_usage(std::string_view body, bool io_names) {
    ReferenceUsage reference(io_names);
    reference.feed(body);
    return reference.finish();
}

}  // namespace talvorin::test
