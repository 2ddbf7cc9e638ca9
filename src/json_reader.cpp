// JSON lexing for the typed decoder. Error texts follow serde_json's wording, which the
// proxy's clients already know from other servers of this protocol.
#include "json_reader.hpp"

#include <fmt/format.h>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

std::size_t utf8_length(std::uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Skips sixteen (or eight) bytes at a time while none of them ends a plain ASCII run: a control
// byte, a quote, a backslash or a byte of a multi-byte character.
const char* skip_plain(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // As signed bytes, both control bytes and bytes from 0x80 up are below 0x20.
        __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                         _mm_cmplt_epi8(x, space));
        if (int bits = _mm_movemask_epi8(stop); bits != 0)
            return p + std::countr_zero(static_cast<unsigned>(bits));
        p += 16;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (end - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        std::uint64_t stop = has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')) |
                             ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh);
        if (stop != 0) break;
        p += 8;
    }
    return p;
}

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace

char Reader::skip_space() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
    return p_ == end_ ? '\0' : *p_;
}

std::string Reader::where() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < p_; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    return fmt::format("at line {} column {}", line, p_ - line_start);
}

bool Reader::fail_syntax(std::string_view message) {
    if (failed_) return false;
    failed_ = true;
    syntax_ = true;
    message_ = fmt::format("{} {}", message, where());
    return false;
}

bool Reader::fail_data(std::string_view path, std::string_view message) {
    if (failed_) return false;
    failed_ = true;
    syntax_ = false;
    if (path.empty()) {
        message_ = fmt::format("{} {}", message, where());
    } else {
        message_ = fmt::format("{}: {} {}", path, message, where());
    }
    return false;
}

bool Reader::fail_type(std::string_view path, std::string_view what) {
    std::string got;
    if (!describe_value(got)) return false;
    return fail_data(path, fmt::format("invalid type: {}, expected {}", got, what));
}

bool Reader::eof(std::string_view context) {
    return fail_syntax(fmt::format("EOF while parsing {}", context));
}

bool Reader::consume_spaced(char c, std::string_view eof_context, std::string_view expected) {
    if (peek() == c && p_ != end_) {
        ++p_;
        return true;
    }
    if (p_ == end_) return eof(eof_context);
    return fail_syntax(expected);
}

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
    // Most keys and names are plain ASCII up to their closing quote.
    const char* first = p_ + 1;
    const char* q = skip_plain(first, end_);
    while (q != end_ && kStringTable[static_cast<unsigned char>(*q)] == 0) ++q;
    if (q != end_ && *q == '"') {
        out = std::string_view(first, static_cast<std::size_t>(q - first));
        p_ = q + 1;
        return true;
    }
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
    auto flush = [&] {
        if constexpr (Keep) out->append(run, static_cast<std::size_t>(p_ - run));
    };
    while (p_ != end_) {
        p_ = skip_plain(p_, end_);
        if (p_ == end_) break;
        auto c = static_cast<unsigned char>(*p_);
        std::uint8_t kind = kStringTable[c];
        if (kind == 0) {
            ++p_;
            continue;
        }
        if (kind == 2) {
            std::size_t n = utf8::sequence(reinterpret_cast<const unsigned char*>(p_),
                                           reinterpret_cast<const unsigned char*>(end_));
            if (n == 0) return fail_syntax("invalid unicode code point");
            p_ += n;
            continue;
        }
        if (c == '"') {
            flush();
            length = static_cast<std::size_t>(p_ - start) - saved;
            ++p_;
            return true;
        }
        if (c != '\\')
            return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
        flush();
        const char* escape = p_;
        ++p_;
        if (p_ == end_) return eof("a string");
        char e = *p_++;
        if (char plain = kEscapeTable[static_cast<unsigned char>(e)]; plain != 0) {
            if constexpr (Keep) out->push_back(plain);
            saved += 1;
            run = p_;
            continue;
        }
        if (e != 'u') return fail_syntax("invalid escape");
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        // A lone surrogate (an emoji cut in half by a client that truncated text) is valid
        // JSON; it reads as U+FFFD while the bytes travel on as sent.
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* mark = p_;
            p_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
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
    }
    return eof("a string");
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

bool Reader::read_number(Number& out, bool convert) {
    const char* start = p_;
    bool negative = false;
    if (p_ != end_ && *p_ == '-') {
        negative = true;
        ++p_;
    }
    auto digits = [&] {
        const char* s = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ - s;
    };
    if (p_ == end_) return eof("a value");
    if (*p_ == '0') {
        ++p_;
        if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return fail_syntax("invalid number");
    } else if (digits() == 0) {
        return fail_syntax("invalid number");
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
        integral = false;
        ++p_;
        if (digits() == 0) return p_ == end_ ? eof("a value") : fail_syntax("invalid number");
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        integral = false;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (digits() == 0) return p_ == end_ ? eof("a value") : fail_syntax("invalid number");
    }
    out.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    if (!convert) return true;
    if (integral) {
        if (!negative) {
            auto r = std::from_chars(start, p_, out.u);
            if (r.ec == std::errc()) {
                out.kind = Number::Kind::U64;
                return true;
            }
        } else {
            auto r = std::from_chars(start, p_, out.i);
            if (r.ec == std::errc()) {
                out.kind = Number::Kind::I64;
                return true;
            }
        }
    }
    auto r = std::from_chars(start, p_, out.f);
    if (r.ec != std::errc() || !std::isfinite(out.f)) return fail_syntax("number out of range");
    out.kind = Number::Kind::F64;
    return true;
}

bool Reader::read_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) {
        if (std::memcmp(p_, word.data(), static_cast<std::size_t>(end_ - p_)) == 0) {
            return eof("a value");
        }
        return fail_syntax("expected ident");
    }
    if (std::memcmp(p_, word.data(), word.size()) != 0) return fail_syntax("expected ident");
    p_ += word.size();
    return true;
}

bool Reader::skip_value(int depth) {
    char c = peek();
    switch (c) {
        case '"': {
            std::size_t n = 0;
            return scan_string(n);
        }
        case '{':
            if (depth >= kMaxDepth) return fail_syntax("recursion limit exceeded");
            ++p_;
            return object_members([&](std::string_view) { return skip_value(depth + 1); });
        case '[':
            if (depth >= kMaxDepth) return fail_syntax("recursion limit exceeded");
            ++p_;
            return array_items([&](std::size_t) { return skip_value(depth + 1); });
        case 't': return read_literal("true");
        case 'f': return read_literal("false");
        case 'n': return read_literal("null");
        default: {
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                return read_number(n, false);
            }
            if (p_ == end_) return eof("a value");
            return fail_syntax("expected value");
        }
    }
}

bool Reader::describe_value(std::string& out) {
    char c = peek();
    switch (c) {
        case '"': {
            std::string s;
            if (!read_string(s)) return false;
            out = fmt::format("string \"{}\"", s);
            return true;
        }
        case '{': out = "map"; return skip_value();
        case '[': out = "sequence"; return skip_value();
        case 't': out = "boolean `true`"; return read_literal("true");
        case 'f': out = "boolean `false`"; return read_literal("false");
        case 'n': out = "null"; return read_literal("null");
        default: {
            Number n;
            if (c == '-' || (c >= '0' && c <= '9')) {
                if (!read_number(n)) return false;
                if (n.kind == Number::Kind::F64) {
                    out = fmt::format("floating point `{}`", n.f);
                } else {
                    out = fmt::format("integer `{}`", n.text);
                }
                return true;
            }
            if (p_ == end_) return eof("a value");
            return fail_syntax("expected value");
        }
    }
}

}  // namespace talvorin::json
