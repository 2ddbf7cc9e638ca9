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

namespace talvorin::guard {

enum class Action : std::uint8_t { Redact, Local, Block, Log, Off };
std::string_view action_name(Action action);
std::optional<Action> action_from_name(std::string_view name);

// How a match becomes a secret.
enum class Check : std::uint8_t {
    Token,        // a token of a fixed shape; the match's last byte ends it
    RandomToken,  // the same, and it must look random (a bearer value, an `sk-` key)
    PrivateKey,   // a PEM or OpenSSH header: the block up to its END line
    UrlPassword,  // scheme://user:password@ : the password
    ConnString,   // Password=…; in a connection string: the value
    Assignment,   // NAME=value, "name": "value" with a secret's name: a random-looking value
    Literal,      // a configured key, as it is
    Whole,        // a user's pattern: the whole match
};

struct BuiltinRule {
    std::string_view name;
    std::string_view regex;
    Check check;
};

std::span<const BuiltinRule> builtin_rules();

// What the checks need from the configuration.
struct CheckSettings {
    double entropy_min = 3.0;  // bits per byte of a value
    std::size_t min_length = 12;
};

// Shannon entropy of the bytes of `s`, in bits per byte.
double entropy(std::string_view s);

// The secret inside a match of `check` over `text` ([from, to) as the matcher reported it),
// as a range of `text`; none when the match is not a secret after all.
struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::optional<Range> extract(Check check, std::string_view text, std::size_t from, std::size_t to,
                             const CheckSettings& settings);

// Whether a value reads like a secret rather than a word, a name, a path or a template.
bool random_enough(std::string_view value, const CheckSettings& settings);

}  // namespace talvorin::guard
