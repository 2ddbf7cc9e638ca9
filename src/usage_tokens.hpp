// The usage scanner's lexical pieces: the skip over a string's plain bytes, UTF-8 checks, and
// the byte-at-a-time reading of the tokens the fast path leaves: those a piece's end cuts,
// keys with escapes, u escapes and numbers that are not short integers.
#pragma once

#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "usage.hpp"

namespace talvorin::usage_scan {

using Step = UsageScanner::Step;
using Num = UsageScanner::Num;
using Slot = UsageScanner::Slot;
using State = UsageScanner::State;

constexpr std::uint8_t kNoMatch = UsageScanner::kKeyRoom + 1;

constexpr bool whitespace(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline const char* skip_whitespace(const char* p, const char* end) {
    // Compact bodies have none: one comparison finds that.
    while (p != end && static_cast<unsigned char>(*p) <= ' ' &&
           whitespace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

// Bytes a string may hold as they stand: not '"', a backslash, a control character or
// non-ASCII.
constexpr bool plain(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

#if defined(__SSE2__)
// Which of the 16 bytes of `v` are not plain, as a vector of 0xFF and 0.
inline __m128i special_bytes(__m128i v) {
    // A signed comparison with ' ' takes the control characters and every byte past 0x7F.
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(v, _mm_set1_epi8(' ')));
}
inline int special_mask(const char* p) {
    return _mm_movemask_epi8(special_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
inline bool any_special_64(const char* p) {
    const auto* v = reinterpret_cast<const __m128i*>(p);
    __m128i m = _mm_or_si128(
        _mm_or_si128(special_bytes(_mm_loadu_si128(v)), special_bytes(_mm_loadu_si128(v + 1))),
        _mm_or_si128(special_bytes(_mm_loadu_si128(v + 2)), special_bytes(_mm_loadu_si128(v + 3))));
    return _mm_movemask_epi8(m) != 0;
}
#endif

// The first byte at or after `p` that is not plain, or `end`.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
        // Most strings are short: one block first, then long strides.
        if (int bits = special_mask(p)) return p + __builtin_ctz(static_cast<unsigned>(bits));
        p += 16;
        while (end - p >= 64 && !any_special_64(p)) p += 64;
        while (end - p >= 16) {
            if (int bits = special_mask(p)) return p + __builtin_ctz(static_cast<unsigned>(bits));
            p += 16;
        }
    }
#endif
    while (p != end && plain(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// The range of the byte after a UTF-8 lead byte, and how many follow it (0: not a lead).
struct Lead {
    std::uint8_t follow, lo, hi;
};
constexpr Lead lead_of(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
    if (c == 0xE0) return {2, 0xA0, 0xBF};  // no overlong forms
    if (c == 0xED) return {2, 0x80, 0x9F};  // no surrogates
    if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
    if (c == 0xF0) return {3, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
    if (c == 0xF4) return {3, 0x80, 0x8F};  // nothing past U+10FFFF
    return {0, 0, 0};
}

// The length of the whole, valid UTF-8 sequence at `p` (a byte past 0x7F), or 0 when it is
// not one or the piece ends inside it.
inline unsigned utf8_length(const char* p, const char* end) {
    Lead lead = lead_of(static_cast<unsigned char>(*p));
    if (!lead.follow || end - p <= lead.follow) return 0;
    auto second = static_cast<unsigned char>(p[1]);
    if (second < lead.lo || second > lead.hi) return 0;
    for (int i = 2; i <= lead.follow; ++i) {
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return 0;
    }
    return lead.follow + 1u;
}

// The names that count, by the level their key is at (1: the top-level object's keys).
Slot name_slot(std::string_view name, unsigned depth, bool io_names);

// The byte-at-a-time reading, on the scanner's saved state. Each call returns where it
// stopped (the end of the token, or `end` when the piece ends inside it), or nullptr once
// the body is not JSON (the state's step is then Failed).
class Tokens {
public:
    explicit Tokens(State& s) : s_(s) {}

    // Goes on with the token the state's step is inside of.
    const char* resume(const char* p, const char* end);
    // From inside a string's body (or a key's, with `in_key` and `keep_key` set).
    const char* string(const char* p, const char* end);
    // From a number's first byte ('-' or a digit).
    const char* number(const char* p, const char* end);
    // From the first byte of the literal the state's `literal` holds.
    const char* literal(const char* p, const char* end);
    // The next bytes of a key that may count.
    void keep(const char* p, std::size_t n);
    // The body ends: a number at the top level ends with it.
    void finish();

private:
    State& s_;

    const char* fail() {
        s_.step = Step::Failed;
        return nullptr;
    }
    void value_done() { s_.step = s_.depth == 0 ? Step::Done : Step::After; }
    void set_count(std::uint64_t value);
    void keep_code(std::uint32_t cp);
    void key_done();
    const char* escape(const char* p, const char* end);
    const char* utf8(const char* p, const char* end);
    const char* utf8_rest(const char* p, const char* end);
    const char* number_rest(const char* p, const char* end);
    const char* number_digits(const char* p, const char* end);
    const char* number_end(const char* p);
};

}  // namespace talvorin::usage_scan
