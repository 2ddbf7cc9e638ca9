// Usage figures of one SSE data line.
#include "server/sse_scan.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace talvorin {

// Finds line ends in a server-sent-event stream and reads token usage and the stream's end out of
// its lines. find_line_end makes the cheap first pass, vectorised where the processor allows, and
// flags lines that could report usage; read_sse_line and read_sse_data then parse such a line as
// JSON. The flag may be raised needlessly, but a complete line with a usage key always raises it.
// SseEndWatch carries its flags from one line to the next, so it must be given complete lines in
// stream order, without their line ends.
void SseEndWatch::line(std::string_view line) {
    auto final_type = [](std::string_view type) {
        return type == "response.completed" || type == "message_stop";
    };
    if (line.starts_with("event:")) {
        std::string_view name = line.substr(6);
        while (name.starts_with(' ')) name.remove_prefix(1);
        // Assigned rather than only set, so a later `event:` line with another name cancels a
        // final one whose data has not come.
        named_ = final_type(name);
        return;
    }
    if (!line.starts_with("data:")) return;
    std::string_view payload = line.substr(5);
    if (payload.starts_with(' ')) payload.remove_prefix(1);
    // After a final `event:` line any data line ends the stream, whatever its payload.
    if (named_ || payload == "[DONE]") {
        ended_ = true;
        return;
    }
    // Compares the opening bytes instead of parsing: `{"type":"message_stop"}` loses its first
    // nine characters and the name runs to the next quote. Data that opens with another member, or
    // has spaces there, is not recognised.
    constexpr std::string_view kType = R"({"type":")";
    if (!payload.starts_with(kType)) return;
    payload.remove_prefix(kType.size());
    auto quote = payload.find('"');
    if (quote != std::string_view::npos && final_type(payload.substr(0, quote))) ended_ = true;
}

namespace {

// Whether the byte at `i`, a 'u' or a backslash, lets the line report usage.
bool reports_at(std::string_view s, std::size_t i) {
    // substr stops at the end of `s`, so "usa" at the end of a chunk is no match. The callers in
    // the header scan a split line again once it is joined.
    return s[i] == '\\' || s.substr(i, 5) == "usage";
}

// The scan from `i` in steps of sixteen bytes, then byte by byte: the newlines, and the 'u's
// and backslashes before the first one.
LineEnd scan_from(std::string_view s, std::size_t i, bool may_report) {
    const char* p = s.data();
#if defined(__x86_64__)
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i u = _mm_set1_epi8('u');
    const __m128i backslash = _mm_set1_epi8('\\');
    // The bound keeps each load inside `s`, and the loads are unaligned because a line can start
    // anywhere.
    for (; i + 16 <= s.size(); i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Bit k of the mask stands for the byte at i + k.
        auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline)));
        if (!may_report) {
            auto hits = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(v, u), _mm_cmpeq_epi8(v, backslash))));
            // With newlines at offsets 2 and 6, `ends` is 0b1000100, its lowest bit 0b100, and
            // minus one that is 0b011: only hits at offsets 0 and 1 remain. A "usage" in the next
            // line must not count for this one.
            if (ends != 0) hits &= (ends & (0u - ends)) - 1;  // those before the newline
            // Visits the hits from the lowest up, clearing one bit a turn, and stops at the first
            // that counts. The word may run past this block, as reports_at reads from `s` itself.
            for (; hits != 0 && !may_report; hits &= hits - 1) {
                may_report = reports_at(s, i + static_cast<std::size_t>(__builtin_ctz(hits)));
            }
        }
        if (ends != 0) return {i + static_cast<std::size_t>(__builtin_ctz(ends)), may_report};
    }
#endif
    // Takes the last bytes, too few for a full step, or the whole text where the vector loop is
    // not compiled in.
    for (; i < s.size(); ++i) {
        if (p[i] == '\n') return {i, may_report};
        if (!may_report && (p[i] == 'u' || p[i] == '\\')) may_report = reports_at(s, i);
    }
    return {std::string_view::npos, may_report};
}

#if defined(__x86_64__) && defined(__GNUC__)
// Defined only where the compiler offers the target attribute and the processor check, and guards
// both places below that depend on them.
#define TALVORIN_SCAN_AVX2 1
// As scan_from, thirty-two bytes a step, on processors that have AVX2.
__attribute__((target("avx2"))) LineEnd scan_avx2(std::string_view s, std::size_t i) {
    const char* p = s.data();
    bool may_report = false;
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i u = _mm256_set1_epi8('u');
    const __m256i backslash = _mm256_set1_epi8('\\');
    for (; i + 32 <= s.size(); i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        auto ends = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, newline)));
        if (!may_report) {
            auto hits = static_cast<unsigned>(_mm256_movemask_epi8(
                _mm256_or_si256(_mm256_cmpeq_epi8(v, u), _mm256_cmpeq_epi8(v, backslash))));
            if (ends != 0) hits &= (ends & (0u - ends)) - 1;
            for (; hits != 0 && !may_report; hits &= hits - 1) {
                may_report = reports_at(s, i + static_cast<std::size_t>(__builtin_ctz(hits)));
            }
        }
        if (ends != 0) return {i + static_cast<std::size_t>(__builtin_ctz(ends)), may_report};
    }
    // Fewer than 32 bytes are left. What was found so far goes along, so a hit in an earlier block
    // is not lost.
    return scan_from(s, i, may_report);
}
#endif

}  // namespace

namespace {
#if defined(TALVORIN_SCAN_AVX2)
// Asked once at program start, so find_line_end tests only a bool for each line.
const bool kAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif
}  // namespace

LineEnd find_line_end(std::string_view s, std::size_t from) {
    // The blank line that ends an event.
    if (from < s.size() && s[from] == '\n') return {from, false};
#if defined(TALVORIN_SCAN_AVX2)
    if (kAvx2) return scan_avx2(s, from);
#endif
    return scan_from(s, from, false);
}

SseLineInfo read_sse_line(std::string_view line) {
    if (!line.starts_with("data:")) return {};
    std::string_view payload = line.substr(5);
    if (payload.starts_with(' ')) payload.remove_prefix(1);
    return read_sse_data(payload);
}

namespace {

// A payload that holds neither the word nor an escape cannot carry a "usage" key, so most
// content chunks skip the JSON parse.
bool may_hold_usage(std::string_view payload) {
    return payload.find("usage") != std::string_view::npos ||
           payload.find('\\') != std::string_view::npos;
}

boost::json::value parse_event(std::string_view payload, boost::system::error_code& ec,
                               boost::json::storage_ptr storage) {
    boost::json::parse_options options;
    options.max_depth = 256;
    return boost::json::parse(payload, ec, std::move(storage), options);
}

}  // namespace

std::optional<boost::json::object> usage_event(std::string_view payload) {
    if (!may_hold_usage(payload)) return std::nullopt;
    boost::system::error_code ec;
    // Uses the default storage, since the object is handed to the caller and must not point into a
    // local buffer.
    auto v = parse_event(payload, ec, {});
    if (ec || !v.is_object()) return std::nullopt;
    return std::move(v.get_object());
}

SseLineInfo read_sse_data(std::string_view payload) {
    SseLineInfo info;
    // The end marker is not JSON.
    if (payload == "[DONE]") return info;
    if (!may_hold_usage(payload)) return info;
    // The usage chunk is small: its values live in this buffer, not one allocation each.
    alignas(16) unsigned char storage[2048];
    // Declared before `value`, which is therefore destroyed first, while its memory still exists.
    // An event too big for the buffer continues on the heap. Only plain counts leave the function.
    boost::json::monotonic_resource memory(storage, sizeof storage);
    boost::system::error_code ec;
    auto value = parse_event(payload, ec, &memory);
    if (ec || !value.is_object()) return info;
    const auto* event = &value.get_object();
    const auto* usage = event->if_contains("usage");
    if (!usage || !usage->is_object()) return info;
    const auto* choices = event->if_contains("choices");
    // Set before the counts are checked: an empty `choices` with both counts 0 is still a usage
    // chunk for SseUsageFilter to hold back, though `usage` stays unset.
    info.usage_chunk = choices && choices->is_array() && choices->get_array().empty();
    auto prompt = token_count(usage->get_object(), "prompt_tokens");
    auto completion = token_count(usage->get_object(), "completion_tokens");
    if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return info;
    info.usage = TokenCounts{*prompt, *completion};
    return info;
}

const boost::json::object* object_at(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

std::optional<TokenCounts> SseUsageReader::read(std::string_view line) {
    // A protocol without a usage reader has a null `read_` and never reports.
    if (!read_ || !line.starts_with("data:")) return std::nullopt;
    std::string_view payload = line.substr(5);
    if (payload.starts_with(' ')) payload.remove_prefix(1);
    // `seen_` is passed by reference and lasts from line to line, so the protocol's reader can
    // build a total from figures spread over several events.
    return read_(payload, seen_);
}

}  // namespace talvorin
