// The compiled rule set and the scan of a request body: one pass of the multi-pattern matcher
// over the raw bytes, each match checked by its rule, findings exempted by `guard.allow`
// dropped and overlapping ones merged. Strings whose printable characters are written as
// `\u00XX` escapes are decoded and scanned again.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard_config.hpp"
#include "guard/rules.hpp"

struct hs_database;

namespace talvorin::guard {

struct RuleInfo {
    std::string name;
    Action action = Action::Redact;
    bool builtin = true;
};

struct Finding {
    std::uint32_t rule = 0;
    std::size_t begin = 0;  // the secret's raw bytes in the body
    std::size_t end = 0;
};

// Whether the multi-pattern matcher can run on this processor (it needs SSSE3).
bool platform_supported();

class Scanner {
public:
    // Compiles the built-in rules with the user's patterns and actions, and `keys` (the keys
    // of this proxy's own configuration) as literal rules. The error names the pattern and
    // its line in the file.
    static std::expected<std::shared_ptr<const Scanner>, std::string> build(
        const GuardConfig& config, const std::vector<std::string>& keys);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // The findings in `body`, ordered by offset, not overlapping.
    std::vector<Finding> scan(std::string_view body) const;

    std::span<const RuleInfo> rules() const { return rules_; }
    const RuleInfo& rule(const Finding& f) const { return rules_[f.rule]; }
    Action action(const Finding& f) const { return rules_[f.rule].action; }

private:
    Scanner() = default;
    friend struct ScanRun;
    friend struct ScanBuilder;
    struct Pattern {
        std::uint32_t rule;
        RuleShape shape;
    };
    void scan_escaped(std::string_view body, std::vector<Finding>& out) const;
    bool allowed(std::string_view body, const Finding& f) const;

    hs_database* db_ = nullptr;
    std::uint64_t id_ = 0;  // unique per build, for the per-thread scratch
    std::vector<RuleInfo> rules_;
    std::vector<Pattern> patterns_;  // by matcher id
    unsigned marker_id_ = 0;         // `\u00XX` of a printable character
    CheckSettings settings_;
    std::vector<std::string> allow_values_;
    std::vector<std::string> allow_paths_;  // as "member/member"
};

// How strongly an action keeps a secret back: block, then local, redact and log.
int severity(Action action);

}  // namespace talvorin::guard
