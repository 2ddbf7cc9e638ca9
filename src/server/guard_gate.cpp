// The guard's hooks into the relays. The scan reads the client's body once; a remote attempt
// is scanned again as it goes out, only when the first scan found something to redact.
#include "server/guard_gate.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <map>

#include "guard/json_text.hpp"
#include "guard/redact.hpp"
#include "guard/restore.hpp"
#include "guard/verdict.hpp"
#include "logging.hpp"
#include "server/upstream_call.hpp"

namespace talvorin {

namespace {

using guard::Action;

// Where a finding sits, for the refusal: the message and the offset in it.
std::string where(const ChatCompletionRequest& request, const guard::Finding& f) {
    // Finding and message offsets both count bytes of the same request body. Only the finding's
    // start is tested, against a half-open range: with an element spanning 120 to 180, a finding
    // at 150 is reported at offset 30, and one at 180 belongs to whatever follows.
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        const auto& e = request.messages[i].element;
        if (f.begin >= e.begin && f.begin < e.end) {
            return fmt::format("messages[{}] at offset {}", i, f.begin - e.begin);
        }
    }
    // Reached when the secret sits outside the messages, so the offset is counted from the start
    // of the body.
    return fmt::format("the request body at offset {}", f.begin);
}

// The message must name only the rule and the place, never the matched text, because it goes back
// to the client.
net::Response refusal(const RoutePlan& plan, const std::string& message) {
    auto r = error_reply(plan.protocol(), 403, "SECRET_DETECTED", message);
    r.headers.push_back({"x-talvorin-guard", "blocked"});
    return r;
}

// A local attempt whose failure may not go remote: the client gets it.
void keep_local(RoutePlan& plan) {
    // Either member gives a local plan a way to go remote, so both have to be cleared.
    plan.fallback.reset();
    plan.overflow.reset();
}

// Wraps a reply stream and swaps placeholders for their secrets as chunks pass. The secrets are
// shared, so they live as long as the stream does, whatever becomes of the plan.
class RestoringStream : public net::BodyStream {
public:
    RestoringStream(std::unique_ptr<net::BodyStream> inner,
                    std::shared_ptr<const guard::Secrets> secrets)
        : inner_(std::move(inner)), restorer_(std::move(secrets)) {}

    boost::asio::awaitable<net::StreamItem> next() override {
        if (ending_) co_return std::exchange(ending_, std::nullopt).value();
        // An empty chunk is not passed on; the loop reads again until there is text to give or the
        // inner stream ends or fails.
        for (;;) {
            auto item = co_await inner_->next();
            if (auto* chunk = std::get_if<std::string>(&item)) {
                std::string out = restorer_.feed(*chunk);
                if (out.empty()) continue;  // an event not complete yet, or held
                co_return out;
            }
            // Text the restorer still holds has to go out before the end or the failure. If 12
            // bytes are left, this call returns them, and the ending waits in `ending_` for the
            // next call.
            std::string rest = restorer_.finish();
            if (rest.empty()) co_return item;
            ending_ = std::move(item);
            co_return rest;
        }
    }

private:
    std::unique_ptr<net::BodyStream> inner_;
    guard::SseRestorer restorer_;
    std::optional<net::StreamItem> ending_;
};

}  // namespace

namespace {

// Counts the findings, logs them, and gathers what the reply may restore.
std::shared_ptr<guard::Verdict> judge(const Config& config, const ChatCompletionRequest& request,
                                      const RoutePlan& plan,
                                      const std::vector<guard::Finding>& findings) {
    const auto& scanner = *config.guard.scanner;
    auto verdict = std::make_shared<guard::Verdict>();
    verdict->scanner = config.guard.scanner;
    verdict->findings = findings.size();
    auto secrets = std::make_shared<guard::Secrets>();
    // The keys are views, so the rule names must outlive the map. Its sorted order also lists the
    // rules in the log by name.
    std::map<std::string_view, std::size_t> by_rule;
    int strongest = 0;
    for (const auto& f : findings) {
        // The strongest action decides for the whole request, yet each finding is still counted
        // under its own. One Log and one Redact finding give a Redact verdict with `redacted` at
        // 1.
        Action a = scanner.action(f);
        strongest = std::max(strongest, guard::severity(a));
        if (a == Action::Redact) {
            ++verdict->redacted;
            // A finding marks raw bytes of the JSON body; the vault is given the decoded text
            // instead.
            std::string secret = guard::decode_content(
                std::string_view(request.body).substr(f.begin, f.end - f.begin));
            // The placeholder is taken before the secret is moved into the table on the next line.
            auto placeholder = guard::Vault::process().placeholder(secret);
            secrets->emplace(std::move(placeholder), std::move(secret));
        }
        ++by_rule[scanner.rule(f).name];
        guard::count_finding(scanner.rule(f).name, a);
    }
    // Turns the highest severity back into its action.
    for (Action a : {Action::Block, Action::Local, Action::Redact, Action::Log}) {
        if (guard::severity(a) == strongest) {
            verdict->action = a;
            break;
        }
    }
    // Set only after the loop and the choice of action, when the verdict's count and action are
    // final.
    verdict->restore = config.guard.restore && verdict->redacts();
    verdict->secrets = std::move(secrets);
    std::string rules;
    for (const auto& [name, n] : by_rule) {
        rules += fmt::format("{}{}={}", rules.empty() ? "" : ", ", name, n);
    }
    logging::warn(logging::kServer,
                  "Guard: secrets in a request bound for a remote API (model={} findings={} "
                  "action={}): {}",
                  logging::clip(plan.client_model), findings.size(),
                  guard::action_name(verdict->action), rules);
    return verdict;
}

// The first finding whose rule takes the verdict's action: the one a refusal names.
const guard::Finding& deciding(const guard::Scanner& scanner,
                               const std::vector<guard::Finding>& findings, Action action) {
    // Needs at least one finding, since the fallback reads the front; both callers return early
    // when the scan finds nothing.
    for (const auto& f : findings) {
        if (scanner.action(f) == action) return f;
    }
    return findings.front();
}

}  // namespace

// An empty result means go on with `plan`, which may have been trimmed or replaced here. A
// response means the request stops.
std::optional<net::Response> guard_request(const Config& config,
                                           const ChatCompletionRequest& request,
                                           const ClientContext& client, RoutePlan& plan) {
    const auto& g = config.guard;
    if (!g.enabled || !g.scanner || plan.unserved) return std::nullopt;
    // The local model is inside the boundary: only what may go remote is scanned.
    if (plan.local() && !plan.fallback && !plan.overflow) return std::nullopt;
    auto findings = g.scanner->scan(request.body);
    if (findings.empty()) return std::nullopt;
    auto verdict = judge(config, request, plan, findings);
    const Action action = verdict->action;
    // Redact and Log skip this branch and only attach the verdict to the plan.
    if (action == Action::Block || action == Action::Local) {
        const auto& f = deciding(*g.scanner, findings, action);
        std::string rule = g.scanner->rule(f).name;
        // The first attempt is already local, so even a Block rule does not refuse: the ways out
        // to a remote are removed and the verdict is recorded as Local.
        if (plan.local()) {
            keep_local(plan);
            verdict->action = Action::Local;
        } else if (action == Action::Block) {
            return refusal(plan, fmt::format("The request holds a secret (rule {}) in {}; it was "
                                             "not sent",
                                             rule, where(request, f)));
        } else {
            // A remote plan is made again from a copy of the client with its route forced to
            // Local, leaving the caller's client as it was. Bypass mode is planned as Buffered.
            ClientContext local_client = client;
            local_client.route = RouteChoice::Local;
            RelayMode mode = plan.mode == RelayMode::Bypass ? RelayMode::Buffered : plan.mode;
            auto local = plan_route(config, request, local_client, mode);
            // Asking for the local route does not guarantee one, so the new plan is checked before
            // it replaces the old.
            if (!local.local() || local.unserved) {
                return refusal(plan, fmt::format("The request holds a secret (rule {}) in {} and "
                                                 "must stay local, but the local model cannot "
                                                 "take it",
                                                 rule, where(request, f)));
            }
            // The new plan may carry its own fallback or overflow, which would let the secret out
            // after all.
            keep_local(local);
            local.rule = "guard";
            plan = std::move(local);
        }
    }
    // Attached last, because the move above replaces the entire plan, including its `guard`
    // member.
    plan.guard = std::move(verdict);
    return std::nullopt;
}

// `body` and `header` are written only when the request may go on; on a refusal both stay as they
// came.
std::optional<net::Response> guard_passthrough(const Config& config, Protocol family,
                                               std::string& body, std::string& header) {
    const auto& g = config.guard;
    if (!g.enabled || !g.scanner || body.empty()) return std::nullopt;
    const auto& scanner = *g.scanner;
    auto findings = scanner.scan(body);
    if (findings.empty()) return std::nullopt;
    std::map<std::string_view, std::size_t> by_rule;
    int strongest = 0;
    std::size_t redacting = 0;
    for (const auto& f : findings) {
        Action a = scanner.action(f);
        strongest = std::max(strongest, guard::severity(a));
        if (a == Action::Redact) ++redacting;
        ++by_rule[scanner.rule(f).name];
        guard::count_finding(scanner.rule(f).name, a);
    }
    std::string rules;
    for (const auto& [name, n] : by_rule) {
        rules += fmt::format("{}{}={}", rules.empty() ? "" : ", ", name, n);
    }
    // Local is the threshold, so both Local and Block refuse here.
    const bool refuse = strongest >= guard::severity(Action::Local);
    logging::warn(logging::kServer,
                  "Guard: secrets in a passed-through request (findings={} action={}): {}",
                  findings.size(),
                  refuse      ? "block"
                  : redacting ? "redact"
                              : "log",
                  rules);
    if (refuse) {
        // The refusal names a finding of the strongest action, not merely the first one found.
        const auto& f =
            deciding(scanner, findings,
                     strongest == guard::severity(Action::Block) ? Action::Block : Action::Local);
        auto r = error_reply(protocol_info(family), 403, "SECRET_DETECTED",
                             fmt::format("The request holds a secret (rule {}) at offset {}; "
                                         "it was not sent",
                                         scanner.rule(f).name, f.begin));
        r.headers.push_back({"x-talvorin-guard", "blocked"});
        return r;
    }
    // Two Redact findings and one Log finding give `redacted=2`; three Log findings give
    // `logged=3` and an unchanged body.
    if (redacting > 0) {
        body = guard::redact(body, findings, scanner, guard::Vault::process()).body;
        header = fmt::format("redacted={}", redacting);
    } else {
        header = fmt::format("logged={}", findings.size());
    }
    return std::nullopt;
}

// Scans anew because findings are offsets into the body they came from, and the body sent may
// differ from the client's. The verdict's own scanner applies the same rules, and the vault is the
// one `judge` took its placeholders from, which restoring depends on.
std::string guard_body(const RoutePlan& plan, std::string body) {
    if (!plan.guard || !plan.guard->redacts()) return body;
    const auto& scanner = *plan.guard->scanner;
    auto findings = scanner.scan(body);
    if (findings.empty()) return body;
    return guard::redact(body, findings, scanner, guard::Vault::process()).body;
}

void guard_reply(const RoutePlan& plan, std::string& body) {
    if (!plan.guard || !plan.guard->restore) return;
    // When the restorer yields nothing, the body stays as received.
    if (auto restored = guard::restore_json(body, *plan.guard->secrets)) {
        body = std::move(*restored);
    }
}

std::unique_ptr<net::BodyStream> guard_stream(const RoutePlan& plan,
                                              std::unique_ptr<net::BodyStream> body) {
    // Without restoring, the stream is handed back unwrapped.
    if (!plan.guard || !plan.guard->restore) return body;
    return std::make_unique<RestoringStream>(std::move(body), plan.guard->secrets);
}

}  // namespace talvorin
