// The `guard` section of the configuration: whether requests bound for a remote API are
// scanned for secrets, what is done with what is found, the user's own patterns and
// exemptions, and the thresholds of the value checks. The rule set is compiled when the file
// is loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvorin::guard {

class Scanner;

struct GuardPattern {
    std::string name;
    std::optional<std::string> regex;   // none: `action` applies to the built-in rule `name`
    std::optional<std::string> action;  // none: guard.action
    std::size_t line = 0;               // where the entry starts in the file

    bool operator==(const GuardPattern&) const = default;
};

struct GuardConfig {
    bool enabled = true;
    std::string action = "redact";
    bool restore = true;
    std::vector<GuardPattern> patterns;
    // Values never taken for secrets (exact, or glob patterns with `*` and `?`), and request
    // paths never scanned, written `$.member.member` (`*` for any one step).
    std::vector<std::string> allow;
    float entropy_min = 3.0f;
    std::uint64_t min_length = 12;

    std::shared_ptr<const Scanner> scanner;  // built by Config's validation

    // The settings; the scanner is what they compile to.
    bool operator==(const GuardConfig& o) const {
        return enabled == o.enabled && action == o.action && restore == o.restore &&
               patterns == o.patterns && allow == o.allow && entropy_min == o.entropy_min &&
               min_length == o.min_length;
    }
};

}  // namespace talvorin::guard
