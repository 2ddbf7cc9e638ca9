// Reading token usage out of reply bodies: a scanner that validates the whole document as
// strict JSON (UTF-8 checked, nesting at most 1024 deep) and keeps only the counts directly
// under a top-level "usage" object. String bodies are skipped 16 or 64 bytes at a time.
#include "usage.hpp"

#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utf8.hpp"

namespace talvorin {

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

using Step = UsageScanner::Step;
using Num = UsageScanner::Num;
using Slot = UsageScanner::Slot;
using State = UsageScanner::State;

constexpr std::uint8_t kNoMatch = UsageScanner::kKeyRoom + 1;

constexpr bool whitespace(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

const char* skip_whitespace(const char* p, const char* end) {
    while (p != end && whitespace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Bytes a string may hold as they stand: not '"', '\', a control character or non-ASCII.
constexpr bool plain(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

#if defined(__SSE2__)
// The bytes of the 16 at `p` that are not plain, as a bit mask.
inline int special_bytes(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison with ' ' takes the control characters and every byte past 0x7F.
    const __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(v, _mm_set1_epi8(' ')));
    return _mm_movemask_epi8(m);
}

inline bool any_special_64(const char* p) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(' ');
    __m128i m = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        m = _mm_or_si128(
            m, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                            _mm_cmplt_epi8(v, space)));
    }
    return _mm_movemask_epi8(m) != 0;
}
#endif

// The first byte at or after `p` that is not plain, or `end`.
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
        // Most strings are short: one block first, then long strides.
        if (int bits = special_bytes(p)) return p + __builtin_ctz(static_cast<unsigned>(bits));
        p += 16;
        while (end - p >= 64 && !any_special_64(p)) p += 64;
        while (end - p >= 16) {
            if (int bits = special_bytes(p)) return p + __builtin_ctz(static_cast<unsigned>(bits));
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

// The scan of one piece over the state the pieces before it left.
class Reader {
public:
    explicit Reader(State& s) : s_(s) {}

    void run(const char* p, const char* end);
    // The end of the body: a number at the top level ends here.
    void finish();

private:
    State& s_;

    const char* fail() {
        s_.step = Step::Failed;
        return nullptr;
    }
    void value_done() { s_.step = s_.depth == 0 ? Step::Done : Step::After; }
    bool in_array() const {
        unsigned level = s_.depth - 1u;
        return (s_.arrays[level / 64] >> (level % 64)) & 1u;
    }
    void set_count(std::uint64_t value) {
        switch (s_.pending) {
            case Slot::Prompt: s_.prompt = value; break;
            case Slot::CacheCreation: s_.cache_creation = value; break;
            case Slot::CacheRead: s_.cache_read = value; break;
            case Slot::Completion: s_.completion = value; break;
            default: break;
        }
        s_.pending = Slot::None;
    }
    void reset_counts() { s_.prompt = s_.completion = s_.cache_creation = s_.cache_read = 0; }
    void keep(const char* p, std::size_t n) {
        if (s_.key_size + n > UsageScanner::kKeyRoom) {
            s_.key_size = kNoMatch;
            return;
        }
        std::memcpy(s_.key + s_.key_size, p, n);
        s_.key_size = static_cast<std::uint8_t>(s_.key_size + n);
    }
    void keep_code(std::uint32_t cp) {
        if (!s_.keep_key || s_.key_size == kNoMatch) return;
        // The names that count are ASCII: a key with anything else matches none.
        if (cp >= 0x80) {
            s_.key_size = kNoMatch;
            return;
        }
        char c = static_cast<char>(cp);
        keep(&c, 1);
    }

    const char* value(const char* p, const char* end);
    const char* open(const char* p, bool array);
    const char* close(const char* p, char c);
    const char* after(const char* p, const char* end);
    const char* key(const char* p, const char* end);
    void key_done();
    const char* string(const char* p, const char* end);
    const char* escape(const char* p, const char* end);
    const char* utf8(const char* p, const char* end);
    const char* utf8_rest(const char* p, const char* end);
    const char* literal(const char* p, const char* end);
    const char* number(const char* p, const char* end);
    const char* number_digits(const char* p, const char* end);
    const char* number_end(const char* p);
};

void Reader::run(const char* p, const char* end) {
    while (p != end) {
        switch (s_.step) {
            case Step::Value: p = value(p, end); break;
            case Step::ArrayFirst:
                p = skip_whitespace(p, end);
                if (p == end) return;
                if (*p == ']') {
                    p = close(p, ']');
                    break;
                }
                s_.step = Step::Value;
                p = value(p, end);
                break;
            case Step::ObjectFirst:
            case Step::Key: p = key(p, end); break;
            case Step::Colon:
                p = skip_whitespace(p, end);
                if (p == end) return;
                if (*p != ':') return void(fail());
                s_.step = Step::Value;
                p = value(p + 1, end);
                break;
            case Step::After: p = after(p, end); break;
            case Step::Done:
                if (skip_whitespace(p, end) != end) fail();
                return;
            case Step::String: p = string(p, end); break;
            case Step::Escape:
            case Step::Hex:
            case Step::LowBackslash:
            case Step::LowU: p = escape(p, end); break;
            case Step::Utf8: p = utf8_rest(p, end); break;
            case Step::Literal: p = literal(p, end); break;
            case Step::Number: p = number(p, end); break;
            case Step::Failed: return;
        }
        if (!p) return;
    }
}

const char* Reader::value(const char* p, const char* end) {
    p = skip_whitespace(p, end);
    if (p == end) return p;
    switch (*p) {
        case '{': s_.step = Step::ObjectFirst; return open(p, false);
        case '[': s_.step = Step::ArrayFirst; return open(p, true);
        case '"':
            set_count(0);
            s_.in_key = s_.keep_key = false;
            s_.step = Step::String;
            return string(p + 1, end);
        case 't': s_.literal = "true"; break;
        case 'f': s_.literal = "false"; break;
        case 'n': s_.literal = "null"; break;
        case '-':
            s_.negative = true;
            s_.num = Num::Minus;
            s_.step = Step::Number;
            return number(p + 1, end);
        default:
            if (*p < '0' || *p > '9') return fail();
            s_.negative = false;
            s_.num = Num::Minus;  // the first digit is due
            s_.step = Step::Number;
            return number(p, end);
    }
    set_count(0);
    s_.step = Step::Literal;
    return literal(p, end);
}

const char* Reader::open(const char* p, bool array) {
    if (s_.depth == UsageScanner::kMaxDepth) return fail();
    if (!array && s_.pending == Slot::Usage) {
        // A later "usage" replaces an earlier one.
        reset_counts();
        s_.in_usage = true;
    }
    set_count(0);
    std::uint64_t bit = std::uint64_t{1} << (s_.depth % 64);
    auto& word = s_.arrays[s_.depth / 64];
    word = array ? word | bit : word & ~bit;
    ++s_.depth;
    return p + 1;
}

const char* Reader::close(const char* p, char c) {
    if (c != (in_array() ? ']' : '}')) return fail();
    --s_.depth;
    if (c == '}' && s_.depth == 1) s_.in_usage = false;
    value_done();
    return p + 1;
}

const char* Reader::after(const char* p, const char* end) {
    p = skip_whitespace(p, end);
    if (p == end) return p;
    if (*p != ',') return close(p, *p);
    if (in_array()) {
        s_.step = Step::Value;
        return value(p + 1, end);
    }
    s_.step = Step::Key;
    return key(p + 1, end);
}

// A key is due (or, after '{', the object's end): its name is kept while it may still count.
const char* Reader::key(const char* p, const char* end) {
    p = skip_whitespace(p, end);
    if (p == end) return p;
    if (*p != '"') {
        if (s_.step == Step::ObjectFirst && *p == '}') return close(p, '}');
        return fail();
    }
    s_.in_key = true;
    s_.keep_key = s_.depth == 1 || (s_.depth == 2 && s_.in_usage);
    s_.key_size = 0;
    s_.step = Step::String;
    return string(p + 1, end);
}

void Reader::key_done() {
    Slot slot = Slot::None;
    if (s_.keep_key && s_.key_size != kNoMatch) {
        std::string_view k(s_.key, s_.key_size);
        if (s_.depth == 1) {
            if (k == "usage") {
                // A "usage" that turns out not to be an object reads as no counts.
                reset_counts();
                slot = Slot::Usage;
            }
        } else if (s_.io_names) {
            if (k == "input_tokens") slot = Slot::Prompt;
            if (k == "output_tokens") slot = Slot::Completion;
            if (k == "cache_creation_input_tokens") slot = Slot::CacheCreation;
            if (k == "cache_read_input_tokens") slot = Slot::CacheRead;
        } else {
            if (k == "prompt_tokens") slot = Slot::Prompt;
            if (k == "completion_tokens") slot = Slot::Completion;
        }
    }
    s_.pending = slot;
    s_.step = Step::Colon;
}

// Inside a string: plain runs are skipped whole, the rest is checked one sequence at a time.
const char* Reader::string(const char* p, const char* end) {
    for (;;) {
        const char* q = skip_plain(p, end);
        if (s_.keep_key && s_.key_size != kNoMatch && q != p) {
            keep(p, static_cast<std::size_t>(q - p));
        }
        if (q == end) return q;
        auto c = static_cast<unsigned char>(*q);
        if (c == '"') {
            if (s_.in_key) {
                key_done();
            } else {
                value_done();
            }
            return q + 1;
        }
        if (c == '\\') {
            s_.step = Step::Escape;
            p = escape(q + 1, end);
        } else if (c < 0x20) {
            return fail();
        } else {
            if (s_.keep_key) s_.key_size = kNoMatch;
            p = utf8(q, end);
        }
        if (s_.step != Step::String) return p;
    }
}

// After a backslash: the escape, one byte at a time, until the string goes on.
const char* Reader::escape(const char* p, const char* end) {
    while (p != end) {
        auto c = static_cast<unsigned char>(*p++);
        switch (s_.step) {
            case Step::Escape: {
                static constexpr char kFrom[] = "\"\\/bfnrt";
                static constexpr char kTo[] = "\"\\/\b\f\n\r\t";
                if (c == 'u') {
                    s_.step = Step::Hex;
                    s_.hex_left = 4;
                    s_.code = 0;
                    break;
                }
                const char* at = c ? std::strchr(kFrom, c) : nullptr;
                if (!at) return fail();
                keep_code(static_cast<unsigned char>(kTo[at - kFrom]));
                s_.step = Step::String;
                return p;
            }
            case Step::Hex: {
                int digit = utf8::hex_value(static_cast<char>(c));
                if (digit < 0) return fail();
                s_.code = (s_.code << 4) | static_cast<std::uint32_t>(digit);
                if (--s_.hex_left) break;
                std::uint32_t code = s_.code;
                if (s_.high) {
                    if (code < 0xDC00 || code > 0xDFFF) return fail();
                    code = ((s_.high - 0xD800) << 10) + (code - 0xDC00) + 0x10000;
                    s_.high = 0;
                } else if (code >= 0xD800 && code <= 0xDBFF) {
                    s_.high = code;
                    s_.step = Step::LowBackslash;
                    break;
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return fail();
                }
                keep_code(code);
                s_.step = Step::String;
                return p;
            }
            case Step::LowBackslash:
                if (c != '\\') return fail();
                s_.step = Step::LowU;
                break;
            default:  // Step::LowU
                if (c != 'u') return fail();
                s_.step = Step::Hex;
                s_.hex_left = 4;
                s_.code = 0;
                break;
        }
    }
    return p;
}

// At a byte past 0x7F: one whole UTF-8 sequence, or the start of one the next piece ends.
const char* Reader::utf8(const char* p, const char* end) {
    Lead lead = lead_of(static_cast<unsigned char>(*p));
    if (!lead.follow) return fail();
    if (end - p > lead.follow) {
        auto second = static_cast<unsigned char>(p[1]);
        if (second < lead.lo || second > lead.hi) return fail();
        for (int i = 2; i <= lead.follow; ++i) {
            if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return fail();
        }
        return p + 1 + lead.follow;
    }
    s_.utf8_left = lead.follow;
    s_.utf8_lo = lead.lo;
    s_.utf8_hi = lead.hi;
    s_.step = Step::Utf8;
    return utf8_rest(p + 1, end);
}

const char* Reader::utf8_rest(const char* p, const char* end) {
    for (; p != end && s_.utf8_left; ++p, --s_.utf8_left) {
        auto c = static_cast<unsigned char>(*p);
        if (c < s_.utf8_lo || c > s_.utf8_hi) return fail();
        s_.utf8_lo = 0x80;
        s_.utf8_hi = 0xBF;
    }
    if (!s_.utf8_left) s_.step = Step::String;
    return p;
}

const char* Reader::literal(const char* p, const char* end) {
    const char* want = s_.literal;
    while (*want && p != end) {
        if (*p++ != *want++) return fail();
    }
    s_.literal = want;
    if (!*want) value_done();
    return p;
}

// Numbers are checked as the general parser reads them, whose limits decide what is JSON:
// an exponent past INT_MAX, or one that with the digits' shift leaves an int, is refused.
const char* Reader::number(const char* p, const char* end) {
    while (p != end) {
        auto d = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
        char c = *p;
        switch (s_.num) {
            case Num::Minus:
                if (d > 9) return fail();
                s_.mant = d;
                s_.bias = 0;
                s_.exp = 0;
                s_.exp_negative = false;
                s_.num = d ? Num::Int : Num::Zero;
                ++p;
                break;
            case Num::Int:
                if (d <= 9) {
                    p = number_digits(p, end);
                    break;
                }
                [[fallthrough]];
            case Num::Zero:
                if (c == '.') {
                    s_.num = Num::Dot;
                } else if ((c | 32) == 'e') {
                    s_.num = Num::ExpSign;
                } else {
                    return number_end(p);
                }
                ++p;
                break;
            case Num::IntBig:
                if (d <= 9) {
                    ++s_.bias;
                } else if (c == '.') {
                    s_.num = Num::BigDot;
                } else if ((c | 32) == 'e') {
                    s_.num = Num::ExpSign;
                } else {
                    return number_end(p);
                }
                ++p;
                break;
            case Num::BigDot:
            case Num::Dot:
                if (d > 9) return fail();
                s_.num = s_.num == Num::Dot ? Num::Frac : Num::BigFrac;
                break;  // the digit is read as a fraction digit
            case Num::Frac:
                if (d <= 9 && s_.mant <= 9007199254740991u) {  // 2^53 - 1
                    --s_.bias;
                    s_.mant = s_.mant * 10 + d;
                    ++p;
                    break;
                }
                if (d <= 9) s_.num = Num::BigFrac;
                [[fallthrough]];
            case Num::BigFrac:
                if (d <= 9) {
                    ++p;
                    break;
                }
                if ((c | 32) != 'e') return number_end(p);
                s_.num = Num::ExpSign;
                ++p;
                break;
            case Num::ExpSign:
                s_.num = Num::ExpFirst;
                if (c == '+' || c == '-') {
                    s_.exp_negative = c == '-';
                    ++p;
                }
                break;
            case Num::ExpFirst:
                if (d > 9) return fail();
                s_.exp = static_cast<std::int32_t>(d);
                s_.num = Num::Exp;
                ++p;
                break;
            case Num::Exp:
                if (d > 9) return number_end(p);
                if (s_.exp > INT_MAX / 10 || (s_.exp == INT_MAX / 10 && d > INT_MAX % 10)) {
                    return fail();
                }
                s_.exp = s_.exp * 10 + static_cast<std::int32_t>(d);
                ++p;
                break;
        }
    }
    return p;
}

// Integer digits while they fit: 64 bits, or 63 and the sign.
const char* Reader::number_digits(const char* p, const char* end) {
    const std::uint64_t limit = s_.negative ? 922337203685477580u : 1844674407370955161u;
    const unsigned last = s_.negative ? 8 : 5;
    std::uint64_t mant = s_.mant;
    for (; p != end; ++p) {
        auto d = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
        if (d > 9) break;
        if (mant > limit || (mant == limit && d > last)) {
            ++s_.bias;
            s_.num = Num::IntBig;
            ++p;
            break;
        }
        mant = mant * 10 + d;
    }
    s_.mant = mant;
    return p;
}

const char* Reader::number_end(const char* p) {
    switch (s_.num) {
        case Num::Minus:
        case Num::BigDot:
        case Num::Dot:
        case Num::ExpSign:
        case Num::ExpFirst: return fail();
        case Num::Exp:
            if (s_.exp_negative ? s_.bias < std::int64_t{INT_MIN} + s_.exp
                                : s_.bias > std::int64_t{INT_MAX} - s_.exp) {
                return fail();
            }
            break;
        default: break;
    }
    // A count is a non-negative integer; any other number reads as 0.
    bool integer = s_.num == Num::Int || s_.num == Num::Zero;
    set_count(integer && !s_.negative ? s_.mant : 0);
    value_done();
    return p;
}

void Reader::finish() {
    if (s_.step == Step::Number) number_end(nullptr);
}

}  // namespace

UsageScanner::UsageScanner(bool input_output_names) {
    s_.io_names = input_output_names;
}

void UsageScanner::feed(std::string_view piece) {
    if (piece.empty()) return;
    Reader(s_).run(piece.data(), piece.data() + piece.size());
}

std::optional<TokenCounts> UsageScanner::finish() {
    Reader(s_).finish();
    if (s_.step != Step::Done) return std::nullopt;
    return TokenCounts{s_.prompt + s_.cache_creation + s_.cache_read, s_.completion};
}

}  // namespace talvorin
