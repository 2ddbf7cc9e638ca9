// The rule set, declared once: every built-in rule with its pattern over raw JSON bytes and
// the check that turns a match into the secret's bytes. Patterns accept the escapes a JSON
// body carries in place of line breaks and slashes (`\n`, `\/`); a pattern of a token ends
// with the byte after it, so each token is reported once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "guard/value_checks.hpp"

namespace talvorin::guard {

enum class Action : std::uint8_t { Redact, Local, Block, Log, Off };
std::string_view action_name(Action action);
std::optional<Action> action_from_name(std::string_view name);

// How a match becomes a secret. A built-in rule's pattern is only the trigger of a format
// (its fixed beginning); the check reads on from where the trigger ends.
enum class Check : std::uint8_t {
    Token,        // the trigger, then a run of the rule's alphabet of a length in [min, max]
    RandomToken,  // the same, and the token must look random (an `sk-` key)
    Bearer,       // after "Bearer ": a random-looking token
    Jwt,          // header.payload.signature
    PrivateKey,   // a PEM or OpenSSH header: the block up to its END line
    UrlPassword,  // scheme://user:password@ : the password
    ConnString,   // Password=…; in a connection string: the value
    Assignment,   // NAME=value, "name": "value" with a secret's name: a random-looking value
    Literal,      // a configured key, as it is
    Whole,        // a user's pattern: the whole match
};

// The bytes a token's run may hold.
enum class Alphabet : std::uint8_t { None, UpperDigits, Alnum, Word, UrlSafe, Letters, Path };

struct RuleShape {
    Check check = Check::Whole;
    Alphabet alphabet = Alphabet::None;
    std::uint16_t min = 0;
    std::uint16_t max = 0;
};

struct BuiltinRule {
    std::string_view name;
    std::string_view trigger;
    bool leftmost;  // the trigger's start is needed (the token begins there)
    RuleShape shape;
};

std::span<const BuiltinRule> builtin_rules();

// The secret inside a match of `check` over `text` ([from, to) as the matcher reported it),
// as a range of `text`; none when the match is not a secret after all.
struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::optional<Range> extract(const RuleShape& shape, std::string_view text, std::size_t from,
                             std::size_t to, const CheckSettings& settings);

}  // namespace talvorin::guard
