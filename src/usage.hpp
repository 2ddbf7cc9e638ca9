// Token usage as replies report it: the non-negative integer counts of a `usage` object.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace talvorin {

using TokenCounts = std::pair<std::uint64_t, std::uint64_t>;  // prompt, completion

// `key` of a usage object when it is a non-negative integer.
std::optional<std::uint64_t> token_count(const boost::json::object& usage, std::string_view key);

// A whole reply body's usage: "prompt_tokens" and "completion_tokens" under "usage" when the
// body is JSON, each 0 unless a non-negative integer; empty when the body is not JSON. With
// `input_output_names` the figures are "input_tokens" and "output_tokens" as Messages and
// Responses name them (Messages adds its cache-creation and cache-read input).
std::optional<TokenCounts> usage_from_reply(std::string_view body, bool input_output_names);

// The same reading over a body that arrives in pieces, without holding it: each piece is
// validated and scanned as it comes, in memory that does not grow with the body (nor is taken
// from the heap). Pieces may be cut anywhere, even inside a number, a key or an escape.
class UsageScanner {
public:
    // `input_output_names`: the figures are "input_tokens" (plus Messages' cache-creation and
    // cache-read input) and "output_tokens", as Messages and Responses name them.
    explicit UsageScanner(bool input_output_names = false);

    void feed(std::string_view piece);
    // After the last piece: what `usage_from_reply` gives for the whole body.
    std::optional<TokenCounts> finish();

    // Where the scan stands between pieces (the scanner's own; only usage.cpp reads it).
    enum class Step : std::uint8_t {
        Value,         // a value is due
        ArrayFirst,    // after '[': a value or ']'
        ObjectFirst,   // after '{': a key or '}'
        Key,           // after ',' in an object: a key
        Colon,         // after a key
        After,         // after a value: ',' or the end of its container
        Done,          // the document is whole: only whitespace may follow
        String,        // inside a string or key
        Escape,        // after a backslash
        Hex,           // inside the four hex digits of a u escape
        LowBackslash,  // after a high surrogate: the backslash of its low half is due
        LowU,          // ... and its 'u'
        Utf8,          // inside a multi-byte UTF-8 sequence
        Literal,       // inside true, false or null
        Number,        // inside a number (`Num` tells where)
        Failed,        // not JSON
    };
    enum class Num : std::uint8_t {
        Minus,     // after '-': a digit is due
        Zero,      // a leading zero
        Int,       // integer digits that fit the mantissa
        IntBig,    // integer digits past it
        BigDot,    // after such a number's '.': a digit is due
        BigFrac,   // fraction digits past the mantissa
        Dot,       // after '.': a digit is due
        Frac,      // fraction digits
        ExpSign,   // after 'e': a sign or a digit
        ExpFirst,  // a digit is due
        Exp,       // exponent digits
    };
    // What the next value is by its key.
    enum class Slot : std::uint8_t { None, Usage, Prompt, CacheCreation, CacheRead, Completion };
    static constexpr std::size_t kMaxDepth = 1024;
    static constexpr std::uint8_t kKeyRoom = 28;  // longer than any name that counts

    struct State {
        std::uint64_t prompt = 0, completion = 0, cache_creation = 0, cache_read = 0;
        std::uint64_t arrays[kMaxDepth / 64] = {};  // per level: an array, not an object
        std::uint64_t mant = 0;                     // the number's leading digits
        std::int64_t bias = 0;                      // its decimal point's shift
        std::int32_t exp = 0;
        std::uint32_t code = 0;         // the u escape's value so far
        std::uint32_t high = 0;         // a high surrogate waiting for its low half
        const char* literal = nullptr;  // what is left of true, false or null
        std::uint16_t depth = 0;
        Step step = Step::Value;
        Num num = Num::Minus;
        Slot pending = Slot::None;
        std::uint8_t hex_left = 0;
        std::uint8_t utf8_left = 0;
        std::uint8_t utf8_lo = 0, utf8_hi = 0;  // the next continuation byte's range
        std::uint8_t key_size = 0;              // kept key bytes, or kKeyRoom + 1: no match
        bool io_names = false;
        bool in_usage = false;  // inside the top-level "usage" object
        bool in_key = false;
        bool keep_key = false;  // the key may name something that counts
        bool negative = false;
        bool exp_negative = false;
        char key[kKeyRoom] = {};
    };

private:
    State s_;
};

}  // namespace talvorin
