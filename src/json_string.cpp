// Reading JSON strings: sixteen bytes at a time, the bytes that end a plain run (a quote, a
// backslash, a control byte, a byte of a multi-byte character) found as one mask per block and
// handled in turn without reading the block again.
#include <array>
#include <bit>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "json_reader.hpp"
#include "utf8.hpp"

namespace talvorin::json {
namespace {

constexpr std::array<std::uint8_t, 256> make_string_table() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;  // control byte: an error
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;  // start or continuation of UTF-8
    return t;
}
constexpr auto kStringTable = make_string_table();

// What a one-letter escape stands for (0: not one).
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}
constexpr auto kEscapeTable = make_escape_table();

// What string_stop returns once an error is recorded.
constexpr int failure(bool) {
    return -1;
}

std::size_t utf8_length(std::uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// The `size` bytes from a position (at most 16) and which of them end a plain run, bit i for
// byte i.
struct Block {
    unsigned stops;
    std::size_t size;
};

#ifdef __SSE2__
[[gnu::always_inline]] inline unsigned stops16(const char* p) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, both control bytes and bytes from 0x80 up are below 0x20.
    __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
        _mm_cmpgt_epi8(_mm_set1_epi8(0x20), x));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

#if defined(__x86_64__)
const bool kAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// Thirty-two bytes at a time while none of them ends a plain run.
__attribute__((target("avx2"))) const char* skip_plain_avx2(const char* p, const char* end) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i below = _mm256_set1_epi8(0x20);
    while (end - p >= 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i stop = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(x, quote), _mm256_cmpeq_epi8(x, backslash)),
            _mm256_cmpgt_epi8(below, x));
        if (_mm256_movemask_epi8(stop) != 0) break;
        p += 32;
    }
    return p;
}
#endif

// The block at `p` (before `end`) of a text that starts at `begin`. Near the end the last
// sixteen bytes of the text are read, those before `p` left out.
[[gnu::always_inline]] inline Block block_at(const char* p, const char* begin, const char* end) {
    auto left = static_cast<std::size_t>(end - p);
#ifdef __SSE2__
    if (left >= 16) return {stops16(p), 16};
    if (end - begin >= 16) return {stops16(end - 16) >> (16 - left), left};
#endif
    std::size_t n = left < 16 ? left : 16;
    unsigned stops = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (kStringTable[static_cast<unsigned char>(p[i])] != 0) stops |= 1u << i;
    }
    return {stops, n};
}

}  // namespace

bool Reader::read_string(std::string& out) {
    out.clear();
    std::size_t length = 0;
    return string_body<true>(&out, length);
}

bool Reader::scan_string(std::size_t& decoded_length) {
    decoded_length = 0;
    return string_body<false>(nullptr, decoded_length);
}

bool Reader::read_view(std::string_view& out, std::string& scratch) {
    // Most keys and names are plain ASCII up to a closing quote in their first block.
    const char* first = p_ + 1;
#ifdef __SSE2__
    if (end_ - first >= 16) {
        if (unsigned stops = stops16(first); stops != 0) {
            const char* q = first + std::countr_zero(stops);
            if (*q != '"') return read_decoded(out, scratch);
            out = std::string_view(first, static_cast<std::size_t>(q - first));
            p_ = q + 1;
            return true;
        }
    }
#endif
    for (const char* q = first; q != end_;) {
        Block b = block_at(q, begin_, end_);
        if (b.stops == 0) {
            q += b.size;
            continue;
        }
        q += std::countr_zero(b.stops);
        if (*q != '"') break;
        out = std::string_view(first, static_cast<std::size_t>(q - first));
        p_ = q + 1;
        return true;
    }
    return read_decoded(out, scratch);
}

bool Reader::read_decoded(std::string_view& out, std::string& scratch) {
    if (!read_string(scratch)) return false;
    out = scratch;
    return true;
}

// Reads the string whose opening quote is at the cursor: into `out` when `Keep`, otherwise
// only validated, `length` receiving its decoded size. Every escape decodes to fewer bytes
// than it takes, so the size is the raw size less what the escapes save.
template <bool Keep>
bool Reader::string_body(std::string* out, std::size_t& length) {
    ++p_;  // the opening quote
    const char* start = p_;
    const char* run = p_;
    std::size_t saved = 0;
    while (p_ != end_) {
        const char* base = p_;
        Block b = block_at(base, begin_, end_);
        const char* next = base + b.size;
#if defined(__x86_64__)
        // Two plain blocks begin a long run: on thirty-two bytes at a time.
        if (b.stops == 0 && kAvx2 && end_ - next >= 48 && stops16(next) == 0) {
            next = skip_plain_avx2(next + 16, end_);
        }
#endif
        while (b.stops != 0) {
            auto at = static_cast<unsigned>(std::countr_zero(b.stops));
            if constexpr (!Keep) {
                // A one-letter escape inside the block, the commonest stop in code and prose:
                // counted without leaving the block.
                if (base[at] == '\\' && at + 1 < b.size &&
                    kEscapeTable[static_cast<unsigned char>(base[at + 1])] != 0) {
                    saved += 1;
                    b.stops &= ~0u << (at + 2);
                    continue;
                }
            }
            p_ = base + at;
            if (int r = string_stop<Keep>(out, run, saved); r != 0) {
                if (r < 0) return false;
                length = static_cast<std::size_t>(p_ - 1 - start) - saved;
                return true;
            }
            // The stop may have taken bytes of the next block (an escape, a character).
            auto used = static_cast<std::size_t>(p_ - base);
            if (used >= b.size) {
                next = p_;
                break;
            }
            b.stops &= ~0u << used;
        }
        p_ = next;
    }
    return eof("a string");
}

// The byte at the cursor ends a plain run: takes the character, the escape or the closing
// quote it starts. 1 when it was the closing quote, -1 after recording an error, otherwise 0.
template <bool Keep>
int Reader::string_stop(std::string* out, const char*& run, std::size_t& saved) {
    auto flush = [&] {
        if constexpr (Keep) out->append(run, static_cast<std::size_t>(p_ - run));
    };
    auto c = static_cast<unsigned char>(*p_);
    if (kStringTable[c] == 2) {
        std::size_t n = utf8::sequence(reinterpret_cast<const unsigned char*>(p_),
                                       reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return failure(fail_syntax("invalid unicode code point"));
        p_ += n;
        return 0;
    }
    if (c == '"') {
        flush();
        ++p_;
        return 1;
    }
    if (c != '\\') {
        return failure(
            fail_syntax("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    flush();
    const char* escape = p_;
    ++p_;
    if (p_ == end_) return failure(eof("a string"));
    char e = *p_++;
    if (char plain = kEscapeTable[static_cast<unsigned char>(e)]; plain != 0) {
        if constexpr (Keep) out->push_back(plain);
        saved += 1;
        run = p_;
        return 0;
    }
    if (e != 'u') return failure(fail_syntax("invalid escape"));
    std::uint32_t cp = 0;
    if (!hex4(cp)) return -1;
    // A lone surrogate (an emoji cut in half by a client that truncated text) is valid JSON;
    // it reads as U+FFFD while the bytes travel on as sent.
    if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* mark = p_;
        p_ += 2;
        std::uint32_t low = 0;
        if (!hex4(low)) return -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else {
            p_ = mark;  // the next escape stands on its own
        }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if constexpr (Keep) utf8::append(*out, cp);
    saved += static_cast<std::size_t>(p_ - escape) - utf8_length(cp);
    run = p_;
    return 0;
}

bool Reader::hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return eof("a string");
    v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = utf8::hex_value(p_[i]);
        if (h < 0) return fail_syntax("invalid escape");
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
}

}  // namespace talvorin::json
