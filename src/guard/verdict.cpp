/*
 * Words a verdict as a short header value and keeps the process-wide totals of findings for the
 * metrics page. count_finding adds to one shared map keyed by rule and action, and
 * render_finding_counts writes that map out; both hold its mutex meanwhile. The header is made
 * from the verdict's own fields and touches no shared state.
 */
#include "guard/verdict.hpp"

#include "prometheus_label.hpp"

#include <fmt/format.h>
#include <map>
#include <mutex>

namespace talvorin::guard {

std::string Verdict::header() const {
    switch (action) {
        case Action::Redact: return fmt::format("redacted={}", redacted);
        case Action::Local: return "local";
        case Action::Block: return "blocked";
        default: return fmt::format("logged={}", findings);
    }
}

namespace {

// Rule names come from the configuration only, so the map stays as small as the rule set.
struct Counts {
    std::mutex mutex;
    std::map<std::pair<std::string, Action>, std::uint64_t> by_rule;
};

Counts& counts() {
    static Counts c;
    return c;
}

}  // namespace

void count_finding(std::string_view rule, Action action) {
    auto& c = counts();
    std::lock_guard lock(c.mutex);
    // A pair seen for the first time starts at zero, so rules without findings have no line in the
    // output.
    ++c.by_rule[{std::string(rule), action}];
}

std::string render_finding_counts() {
    std::string out =
        "# HELP talvorin_guard_findings_total Secrets found in requests bound for remote APIs.\n"
        "# TYPE talvorin_guard_findings_total counter\n";
    auto& c = counts();
    std::lock_guard lock(c.mutex);
    for (const auto& [key, n] : c.by_rule) {
        out += "talvorin_guard_findings_total{rule=\"";
        append_label_value(out, key.first);
        out += "\",action=\"";
        out += action_name(key.second);
        out += fmt::format("\"}} {}\n", n);
    }
    return out;
}

}  // namespace talvorin::guard
