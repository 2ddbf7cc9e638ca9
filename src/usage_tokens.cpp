// The byte-at-a-time reading of the tokens the scanner's fast path leaves to it.
#include "usage_tokens.hpp"

#include <climits>
#include <cstring>

#include "utf8.hpp"

namespace talvorin::usage_scan {

// Reads JSON strings, literals and numbers a byte at a time, for tokens that a piece's end cuts or
// that have a rarer form. All progress is kept in the scanner's shared state, so a token can stop
// at any byte and resume picks its reader by the step. Readers return where they stopped, or null
// once the text is refused. A finished key becomes the pending slot, which decides where the next
// number is stored. finish has to run after the last piece, because only the end of input can end
// a top-level number.
Slot name_slot(std::string_view name, unsigned depth, bool io_names) {
    if (depth == 1) return name == "usage" ? Slot::Usage : Slot::None;
    if (io_names) {
        if (name == "input_tokens") return Slot::Prompt;
        if (name == "output_tokens") return Slot::Completion;
        if (name == "cache_creation_input_tokens") return Slot::CacheCreation;
        if (name == "cache_read_input_tokens") return Slot::CacheRead;
        return Slot::None;
    }
    if (name == "prompt_tokens") return Slot::Prompt;
    if (name == "completion_tokens") return Slot::Completion;
    return Slot::None;
}

const char* Tokens::resume(const char* p, const char* end) {
    switch (s_.step) {
        case Step::String: return string(p, end);
        case Step::Escape:
        case Step::Hex:
        case Step::LowBackslash:
        case Step::LowU: p = escape(p, end); break;
        case Step::Utf8: p = utf8_rest(p, end); break;
        case Step::Literal: return literal(p, end);
        case Step::Number: return number_rest(p, end);
        default: return p;
    }
    // An escape or UTF-8 sequence that is now complete leaves the step at String, so the rest of
    // the string is read in the same call; otherwise the piece ran out or the text was refused.
    return p && s_.step == Step::String ? string(p, end) : p;
}

void Tokens::set_count(std::uint64_t value) {
    switch (s_.pending) {
        case Slot::Prompt: s_.prompt = value; break;
        case Slot::CacheCreation: s_.cache_creation = value; break;
        case Slot::CacheRead: s_.cache_read = value; break;
        case Slot::Completion: s_.completion = value; break;
        default: break;
    }
    // Cleared even when nothing was stored, so a key's slot applies to one value only.
    s_.pending = Slot::None;
}

// Once a key is marked kNoMatch, later bytes cannot revive it. With 20 bytes kept, a run of 9
// would make 29, past the room of 28, so the key is given up instead of cut short, which could
// make it match wrongly.
void Tokens::keep(const char* p, std::size_t n) {
    if (s_.key_size == kNoMatch) return;
    if (s_.key_size + n > UsageScanner::kKeyRoom) {
        s_.key_size = kNoMatch;
        return;
    }
    std::memcpy(s_.key + s_.key_size, p, n);
    s_.key_size = static_cast<std::uint8_t>(s_.key_size + n);
}

void Tokens::keep_code(std::uint32_t cp) {
    if (!s_.keep_key) return;
    // The names that count are ASCII: a key with anything else matches none.
    if (cp >= 0x80) {
        s_.key_size = kNoMatch;
        return;
    }
    char c = static_cast<char>(cp);
    keep(&c, 1);
}

void Tokens::key_done() {
    Slot slot = Slot::None;
    if (s_.keep_key && s_.key_size != kNoMatch) {
        // Depth takes part in the match: "usage" counts only at depth 1, the figures' names only
        // below it.
        slot = name_slot(std::string_view(s_.key, s_.key_size), s_.depth, s_.io_names);
    }
    if (slot == Slot::Usage) {
        // A "usage" that turns out not to be an object reads as no counts.
        s_.prompt = s_.completion = s_.cache_creation = s_.cache_read = 0;
    }
    s_.pending = slot;
    s_.step = Step::Colon;
}

// The scan sends here whatever starts no other value, so a stray letter is refused in number_rest,
// where the first digit is due.
const char* Tokens::number(const char* p, const char* end) {
    s_.negative = *p == '-';
    s_.num = Num::Minus;  // a digit is due
    s_.step = Step::Number;
    return number_rest(s_.negative ? p + 1 : p, end);
}

// Inside a string: plain runs are skipped whole, the rest is checked one sequence at a time.
const char* Tokens::string(const char* p, const char* end) {
    for (;;) {
        const char* q = skip_plain(p, end);
        // The run is kept before the test for the piece's end, since a cut key goes on in the next
        // piece and needs its first part.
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
        // Any step but String means the piece ended inside the escape or sequence, or the text was
        // refused; the step already tells resume where to go on.
        if (s_.step != Step::String) return p;
    }
}

// After a backslash: the escape, one byte at a time, until the string goes on.
const char* Tokens::escape(const char* p, const char* end) {
    while (p != end) {
        auto c = static_cast<unsigned char>(*p++);
        switch (s_.step) {
            case Step::Escape: {
                // The two tables pair by index: n is at 5 in kFrom, and the line feed is at 5 in
                // kTo.
                static constexpr char kFrom[] = "\"\\/bfnrt";
                static constexpr char kTo[] = "\"\\/\b\f\n\r\t";
                if (c == 'u') {
                    s_.step = Step::Hex;
                    s_.hex_left = 4;
                    s_.code = 0;
                    break;
                }
                // strchr would also find the terminating zero, so a zero byte must be turned away
                // first.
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
                // A non-zero high means this is the second half of a pair. D83D then DE00 gives
                // (3D << 10) + 200 + 10000 = 1F600, all in hex.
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
const char* Tokens::utf8(const char* p, const char* end) {
    Lead lead = lead_of(static_cast<unsigned char>(*p));
    if (!lead.follow) return fail();
    // The sequence is the lead and its follow bytes, so a lead with two to follow needs three
    // bytes in the piece.
    if (end - p > lead.follow) {
        auto second = static_cast<unsigned char>(p[1]);
        // The second byte has a range of its own because UTF-8 narrows it after some leads, to
        // shut out overlong forms and surrogates.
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

const char* Tokens::utf8_rest(const char* p, const char* end) {
    for (; p != end && s_.utf8_left; ++p, --s_.utf8_left) {
        auto c = static_cast<unsigned char>(*p);
        if (c < s_.utf8_lo || c > s_.utf8_hi) return fail();
        // Only the first continuation byte can have the narrowed range; the others take the full
        // one.
        s_.utf8_lo = 0x80;
        s_.utf8_hi = 0xBF;
    }
    if (!s_.utf8_left) s_.step = Step::String;
    return p;
}

const char* Tokens::literal(const char* p, const char* end) {
    const char* want = s_.literal;
    while (*want && p != end) {
        if (*p++ != *want++) return fail();
    }
    // What is left of the word is saved: a piece ending in "tr" leaves "ue" to be matched by the
    // next one.
    s_.literal = want;
    if (!*want) value_done();
    return p;
}

// Numbers are checked as the general parser reads them, whose limits decide what is JSON:
// an exponent past INT_MAX, or one that with the digits' shift leaves an int, is refused.
const char* Tokens::number_rest(const char* p, const char* end) {
    while (p != end) {
        // The subtraction is unsigned, so bytes below '0' wrap to large values and d > 9 covers
        // every non-digit.
        auto d = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
        char c = *p;
        switch (s_.num) {
            case Num::Minus:
                if (d > 9) return fail();
                s_.mant = d;
                s_.bias = 0;
                s_.exp = 0;
                s_.exp_negative = false;
                // Zero takes no further digit: in "01" the number ends before the 1, which the
                // scan then refuses as it expects a comma or a container's end.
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
                    // The digit is dropped from mant, and bias records the power of ten lost.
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
                    // Each kept fraction digit moves the point by one: 1.25 ends with mant 125 and
                    // bias -2.
                    --s_.bias;
                    s_.mant = s_.mant * 10 + d;
                    ++p;
                    break;
                }
                // From here on digits are checked but change neither mant nor bias.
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
                // Without a sign the byte is not consumed, and ExpFirst reads it on the next turn.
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
                // Tested before multiplying, so exp cannot overflow: after 214748364 a 7 is
                // accepted and an 8 refused.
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
const char* Tokens::number_digits(const char* p, const char* end) {
    // limit and last are the largest value split before its final digit. For 18446744073709551616
    // the final 6 exceeds 5, so the number turns IntBig with bias 1 and will read as 0.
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
    // Written back because the next piece may bring more digits.
    s_.mant = mant;
    return p;
}

const char* Tokens::number_end(const char* p) {
    switch (s_.num) {
        // A digit is still due in these states. number_rest refuses a non-digit there itself, so
        // this serves finish, when the input ends as in "1." or "2e".
        case Num::Minus:
        case Num::BigDot:
        case Num::Dot:
        case Num::ExpSign:
        case Num::ExpFirst: return fail();
        case Num::Exp:
            // Compared in 64 bits, with exp moved across so the sum is never formed in an int. For
            // 1.25e-2147483647 the bias of -2 is below INT_MIN + 2147483647 = -1, so it is
            // refused.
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

// Any other unfinished token keeps its step, so UsageScanner::finish does not find Done and
// reports nothing.
void Tokens::finish() {
    if (s_.step == Step::Number) number_end(nullptr);
}

}  // namespace talvorin::usage_scan
