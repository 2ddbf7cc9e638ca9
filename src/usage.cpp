// Reading token usage out of reply bodies: a scanner that validates the whole document as
// strict JSON (UTF-8 checked, nesting at most 1024 deep) and keeps only the counts directly
// under a top-level "usage" object. Whole tokens are read here with the scan's state in
// locals; what a piece's end cuts, and the rare forms, go to the byte-at-a-time reading.
#include "usage.hpp"

#include <array>
#include <cstring>

#include "usage_tokens.hpp"

namespace talvorin {

// Gives nothing for a missing key, a negative number, a fraction or another type, so the caller
// can tell these from a real 0. Boost.JSON parses an integer as int64 when it fits and as uint64
// only above that, so both kinds must be tested: 12 arrives as int64.
std::optional<std::uint64_t> token_count(const boost::json::object& usage, std::string_view key) {
    const auto* v = usage.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

std::optional<TokenCounts> usage_from_reply(std::string_view body, bool input_output_names) {
    UsageScanner scanner(input_output_names);
    scanner.feed(body);
    return scanner.finish();
}

namespace {

using namespace usage_scan;

constexpr bool short_escape(char c) {
    switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': return true;
        default: return false;
    }
}

// The closing quote of a string whose body starts at `p` when the piece holds all of it and
// it has no escape but the short ones; otherwise where the byte-at-a-time reading takes over.
inline const char* skip_string(const char* p, const char* end) {
    for (;;) {
        p = skip_plain(p, end);
        if (p == end || *p == '"') return p;
        if (*p == '\\') {
            if (end - p < 2 || !short_escape(p[1])) return p;
            p += 2;
            continue;
        }
        // Runs of non-ASCII text are checked sequence after sequence.
        while (p != end && static_cast<unsigned char>(*p) >= 0x80) {
            unsigned n = utf8_length(p, end);
            if (!n) return p;
            p += n;
        }
        if (p != end && static_cast<unsigned char>(*p) < 0x20) return p;
    }
}

// One piece's scan. The state lives in locals while whole tokens are read and goes back to
// the scanner's state around the byte-at-a-time reading and at the piece's end.
class Scan {
public:
    explicit Scan(State& s)
        : s_(s), step_(s.step), pending_(s.pending), depth_(s.depth), in_usage_(s.in_usage) {
        array_ = depth_ && level_is_array(depth_ - 1u);
    }

    void run(const char* p, const char* end) {
        loop(p, end);
        s_.step = step_;
        s_.pending = pending_;
        s_.depth = depth_;
        s_.in_usage = in_usage_;
    }

private:
    State& s_;
    Step step_;
    Slot pending_;
    unsigned depth_;
    bool in_usage_;
    bool array_;  // the innermost container is an array

    bool level_is_array(unsigned level) const {
        return (s_.arrays[level / 64] >> (level % 64)) & 1u;
    }
    const char* fail() {
        step_ = Step::Failed;
        return nullptr;
    }
    void value_done() { step_ = depth_ ? Step::After : Step::Done; }
    // The value for the pending key: a count when it is one.
    void take(std::uint64_t value) {
        if (pending_ == Slot::None) return;
        switch (pending_) {
            case Slot::Prompt: s_.prompt = value; break;
            case Slot::CacheCreation: s_.cache_creation = value; break;
            case Slot::CacheRead: s_.cache_read = value; break;
            case Slot::Completion: s_.completion = value; break;
            default: break;
        }
        pending_ = Slot::None;
    }
    void reset_counts() { s_.prompt = s_.completion = s_.cache_creation = s_.cache_read = 0; }

    // The byte-at-a-time reading from `p`, by `read` on the saved state.
    template <class Read>
    const char* slow(Read read) {
        s_.step = step_;
        s_.pending = pending_;
        s_.depth = depth_;
        s_.in_usage = in_usage_;
        Tokens tokens(s_);
        const char* p = read(tokens);
        step_ = s_.step;
        pending_ = s_.pending;
        return p;
    }

    [[gnu::always_inline]] inline void loop(const char* p, const char* end);
    [[gnu::always_inline]] inline const char* value(const char* p, const char* end);
    [[gnu::always_inline]] inline const char* number(const char* p, const char* end);
    [[gnu::always_inline]] inline const char* literal(const char* p, const char* end,
                                                      const char* text, std::size_t n);
    [[gnu::always_inline]] inline const char* open(const char* p, bool array);
    [[gnu::always_inline]] inline const char* close(const char* p);
    [[gnu::always_inline]] inline const char* key(const char* p, const char* end);
};

void Scan::loop(const char* p, const char* end) {
    while (p != end) {
        switch (step_) {
            case Step::Value: p = value(p, end); break;
            case Step::ArrayFirst:
                p = skip_whitespace(p, end);
                if (p == end) return;
                if (*p == ']') {
                    p = close(p);
                    break;
                }
                p = value(p, end);
                break;
            case Step::ObjectFirst:
            case Step::Key: p = key(p, end); break;
            case Step::Colon:
                p = skip_whitespace(p, end);
                if (p == end) return;
                if (*p != ':') return void(fail());
                p = value(p + 1, end);
                break;
            case Step::After:
                p = skip_whitespace(p, end);
                if (p == end) return;
                if (*p != ',') {
                    p = close(p);
                    break;
                }
                step_ = array_ ? Step::Value : Step::Key;
                ++p;
                break;
            case Step::Done:
                if (skip_whitespace(p, end) != end) fail();
                return;
            case Step::Failed: return;
            default: p = slow([&](Tokens& t) { return t.resume(p, end); }); break;
        }
        if (!p) return;
    }
}

// A value is due at `p` (after whitespace).
const char* Scan::value(const char* p, const char* end) {
    step_ = Step::Value;
    p = skip_whitespace(p, end);
    if (p == end) return p;
    switch (*p) {
        case '"': {
            take(0);
            const char* q = skip_string(p + 1, end);
            if (q != end && *q == '"') {
                value_done();
                return q + 1;
            }
            s_.in_key = s_.keep_key = false;
            step_ = Step::String;
            return slow([&](Tokens& t) { return t.string(q, end); });
        }
        case '{': return open(p, false);
        case '[': return open(p, true);
        case 't': return literal(p, end, "true", 4);
        case 'f': return literal(p, end, "false", 5);
        case 'n': return literal(p, end, "null", 4);
        default: return number(p, end);
    }
}

// The bytes that may end a number.
constexpr auto kEndsNumber = [] {
    std::array<bool, 256> ends{};
    for (unsigned char c : std::string_view(",}] \t\r\n")) ends[c] = true;
    return ends;
}();

// A short integer whole in the piece is read here; anything else byte by byte.
const char* Scan::number(const char* p, const char* end) {
    const bool negative = *p == '-';
    const char* digits = negative ? p + 1 : p;
    const char* q = digits;
    std::uint64_t mant = 0;
    for (unsigned d; q != end && (d = static_cast<unsigned char>(*q) - 48u) <= 9; ++q) {
        mant = mant * 10 + d;
    }
    // Nineteen digits always fit 64 bits; a leading zero stands alone.
    auto n = static_cast<std::size_t>(q - digits);
    if (n - 1 < 19 && (n == 1 || *digits != '0') && q != end &&
        kEndsNumber[static_cast<unsigned char>(*q)]) {
        take(negative ? 0 : mant);
        value_done();
        return q;
    }
    return slow([&](Tokens& t) { return t.number(p, end); });
}

const char* Scan::literal(const char* p, const char* end, const char* text, std::size_t n) {
    take(0);
    if (static_cast<std::size_t>(end - p) >= n && std::memcmp(p, text, n) == 0) {
        value_done();
        return p + n;
    }
    s_.literal = text;
    step_ = Step::Literal;
    return slow([&](Tokens& t) { return t.literal(p, end); });
}

const char* Scan::open(const char* p, bool array) {
    if (depth_ == UsageScanner::kMaxDepth) return fail();
    if (!array && pending_ == Slot::Usage) {
        // A later "usage" replaces an earlier one.
        reset_counts();
        in_usage_ = true;
    }
    take(0);
    std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    auto& word = s_.arrays[depth_ / 64];
    word = array ? word | bit : word & ~bit;
    ++depth_;
    array_ = array;
    step_ = array ? Step::ArrayFirst : Step::ObjectFirst;
    return p + 1;
}

// The container's end is due at `p`.
const char* Scan::close(const char* p) {
    if (*p != (array_ ? ']' : '}')) return fail();
    --depth_;
    if (!array_ && depth_ == 1) in_usage_ = false;
    array_ = depth_ && level_is_array(depth_ - 1u);
    value_done();
    return p + 1;
}

// A key is due (or, after '{', the object's end): only the keys that may count are matched.
const char* Scan::key(const char* p, const char* end) {
    p = skip_whitespace(p, end);
    if (p == end) return p;
    if (*p != '"') {
        if (step_ == Step::ObjectFirst && *p == '}') return close(p);
        return fail();
    }
    const char* name = p + 1;
    const char* q = skip_plain(name, end);
    const bool keep = depth_ == 1 || (depth_ == 2 && in_usage_);
    if (q != end && *q == '"') {
        pending_ = Slot::None;
        if (keep) {
            auto size = static_cast<std::size_t>(q - name);
            if (depth_ == 1) {
                if (size == 5 && std::memcmp(name, "usage", 5) == 0) {
                    // A "usage" that turns out not to be an object reads as no counts.
                    reset_counts();
                    pending_ = Slot::Usage;
                }
            } else {
                pending_ = name_slot(std::string_view(name, size), depth_, s_.io_names);
            }
        }
        // Compact bodies put the colon right after the key.
        if (end - q > 1 && q[1] == ':') {
            step_ = Step::Value;
            return q + 2;
        }
        step_ = Step::Colon;
        return q + 1;
    }
    s_.in_key = true;
    s_.keep_key = keep;
    s_.key_size = 0;
    step_ = Step::String;
    return slow([&](Tokens& t) {
        if (keep) t.keep(name, static_cast<std::size_t>(q - name));
        return t.string(q, end);
    });
}

}  // namespace

UsageScanner::UsageScanner(bool input_output_names) {
    s_.io_names = input_output_names;
}

void UsageScanner::feed(std::string_view piece) {
    if (piece.empty()) return;
    Scan(s_).run(piece.data(), piece.data() + piece.size());
}

std::optional<TokenCounts> UsageScanner::finish() {
    usage_scan::Tokens(s_).finish();
    if (s_.step != Step::Done) return std::nullopt;
    return TokenCounts{s_.prompt + s_.cache_creation + s_.cache_read, s_.completion};
}

}  // namespace talvorin
