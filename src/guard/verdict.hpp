// What the guard decided for one request, carried by its routing plan: the strongest action
// its findings call for, how many there were, and whether the reply's placeholders are
// restored. The findings themselves are not kept: a remote-bound body is scanned again as it
// is sent, so the redaction fits the very bytes that go out.
#pragma once

#include <memory>
#include <string>

#include "guard/rules.hpp"
#include "guard/scanner.hpp"
#include "guard/vault.hpp"

namespace talvorin::guard {

struct Verdict {
    Action action = Action::Log;
    std::size_t findings = 0;
    std::size_t redacted = 0;  // findings whose rule redacts
    bool restore = false;
    std::shared_ptr<const Scanner> scanner;
    std::shared_ptr<const Secrets> secrets;  // what a reply may have restored

    bool redacts() const { return redacted > 0; }
    // The value of `x-talvorin-guard`: redacted=N, logged=N, local or blocked.
    std::string header() const;
};

// Findings by rule and action since the process started, for `/metrics`.
void count_finding(std::string_view rule, Action action);
// The `talvorin_guard_findings_total` family in the Prometheus text format.
std::string render_finding_counts();

}  // namespace talvorin::guard
