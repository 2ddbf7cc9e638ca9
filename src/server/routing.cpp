// The routing decision: the route, its fallbacks, the cut and the decision's log lines.
#include "server/routing.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <limits>
#include <optional>
#include <span>

#include "server/cut_costs.hpp"
#include "server/truncate.hpp"
#include "server/ui_trace.hpp"

namespace talvorin {

bool qualifies_for_local(const Config& config, const IntentClassification& classification) {
    const auto& intents = config.routing.fast_local_intents;
    std::string_view name = intent_name(classification.intent);
    bool listed = std::any_of(intents.begin(), intents.end(),
                              [&](const std::string& i) { return ascii::iequals(i, name); });
    return listed && classification.confidence >= config.routing.confidence_threshold;
}

const Attempt* RoutePlan::fallback_for(FallbackOn on) const {
    if (on == FallbackOn::ContextOverflow) return overflow ? &*overflow : nullptr;
    return fallback ? &fallback->attempt : nullptr;
}

// A stream has no total limit: it runs as long as it keeps sending, bounded by its first
// byte and its pauses. A buffered reply's head comes after the whole generation, so only the
// overall limit bounds it.
net::RequestLimits limits_for(const Config& config, const EndpointTimeouts& t, RelayMode mode) {
    const auto& s = config.server;
    net::RequestLimits l;
    l.connect_secs = t.connect_timeout_secs.value_or(s.upstream_connect_timeout_secs);
    if (mode == RelayMode::Streamed) {
        l.first_byte_secs = t.first_byte_timeout_secs.value_or(s.upstream_first_byte_timeout_secs);
        l.idle_secs = t.idle_timeout_secs.value_or(s.upstream_idle_timeout_secs);
    } else {
        l.total_secs = s.upstream_timeout_secs;
    }
    return l;
}

namespace {

Attempt local_attempt(const Config& config, const ClientContext& client,
                      const EndpointInfo& endpoint, BodyEdits edits, RelayMode mode) {
    Attempt a;
    a.kind = AttemptKind::Local;
    a.url =
        with_query(config.llm.url_for(endpoint.protocol->protocol, endpoint.path), client.query);
    a.headers = local_headers(config.llm);
    a.edits = std::move(edits);
    a.label = modified_model_name(config.llm.model);
    a.failure = "Failed to call local LLM: ";
    a.limits = limits_for(config, config.llm.timeouts, mode);
    return a;
}

// None when no configured endpoint speaks the protocol for the model (chat always has one).
std::optional<Attempt> remote_attempt(const Config& config, const ClientContext& client,
                                      const EndpointInfo& endpoint, std::string_view model,
                                      AttemptKind kind, BodyEdits edits, RelayMode mode) {
    auto selection = config.resolve_protocol(endpoint.protocol->protocol, model);
    if (!selection) return std::nullopt;
    Attempt a;
    a.kind = kind;
    a.limits = limits_for(config, selection->timeouts, mode);
    std::string url;
    url.reserve(selection->base_url.size() + 32 + client.query.size());
    url += selection->base_url;
    url += endpoint.path;
    a.url = with_query(std::move(url), client.query);
    a.headers = upstream_headers(*selection, client, &a.auth_source);
    a.edits = std::move(edits);
    a.label = modified_model_name(model);
    a.base_url = std::move(selection->base_url);
    return a;
}

// The local attempt of a plan. A stream falls back to the client's own request upstream
// when the local model cannot be reached or refuses the context (when an upstream serves it).
void go_local(RoutePlan& plan, const Config& config, const ClientContext& client,
              const BodyEdits& received, BodyEdits edits) {
    plan.primary = local_attempt(config, client, *plan.endpoint, std::move(edits), plan.mode);
    if (plan.mode != RelayMode::Streamed) return;
    auto attempt = remote_attempt(config, client, *plan.endpoint, plan.client_model,
                                  AttemptKind::Fallback, received, plan.mode);
    if (!attempt) return;
    plan.overflow = *attempt;
    plan.overflow->failure = "Fallback to remote failed: ";
    attempt->failure = "Fallback to remote stream failed: ";
    plan.fallback = Fallback{Fallback::Scope::Unreachable, std::move(*attempt)};
    // Its head says nothing yet: the first-byte limit runs until the first event.
    plan.primary.limits.first_byte_in_body = true;
}

// Whether `kept` is every message in its order: the list then goes as sent.
bool keeps_all(std::span<const std::size_t> kept, std::size_t count) {
    if (kept.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (kept[i] != i) return false;
    }
    return true;
}

// One request's decision, step by step: remote unless the local model may take it, and then
// the cut that makes it fit.
class Planner {
public:
    Planner(const Config& config, const ChatCompletionRequest& request, const ClientContext& client,
            RelayMode mode, const PlanInputs& inputs)
        : config_(config),
          request_(request),
          client_(client),
          inputs_(inputs),
          max_context_(inputs.max_context > 0 ? inputs.max_context : config.llm.max_context) {
        plan_.mode = mode;
        plan_.endpoint = &request.endpoint_info();
        plan_.client_model = modified_model_name(request.model);
        bool asks_usage = streamed() && protocol().asks_stream_usage;
        plan_.hide_usage = asks_usage && !request.has_stream_options;
        as_received_.request_usage = asks_usage;
        prefix_ = streamed() ? "Fast routing" : "Fast routing (non-stream)";
    }

    RoutePlan run() {
        if (plan_.mode == RelayMode::Bypass || client_.route == RouteChoice::Remote) {
            plan_.rule = plan_.mode == RelayMode::Bypass ? "bypass" : "override";
            return remote();
        }
        const bool local_speaks = speaks(config_.llm.protocols, protocol().protocol);
        if (request_.model == config_.llm.model && local_speaks) {
            plan_.rule = "override";
            go_local(plan_, config_, client_, as_received_, as_received_);
            return std::move(plan_);
        }
        // The local server holds no conversation state of the upstream's.
        if (!local_speaks || request_.previous_response) return remote();
        // Where the fast route falls back to; none when no upstream serves the protocol (only
        // a forced route goes local then).
        fallback_ = remote_attempt(AttemptKind::Remote);
        fallback_known_ = true;
        // The local server said lately that it does not serve the protocol.
        if (inputs_.local_unserved && fallback_) return remote();
        // An endpoint routed by model alone (a token count) is not steered local.
        if (!plan_.endpoint->steerable) return remote();
        if (client_.route == RouteChoice::Local) {
            plan_.rule = "override";
            return forced_local("forced by x-talvorin-route");
        }
        if (matches_any(config_.routing.local_models, request_.model)) {
            plan_.rule = "local_models";
            return forced_local("forced by routing.local_models");
        }
        if (inputs_.affinity_remote) {
            plan_.rule = "affinity";
            return remote();
        }
        for (const auto& rule : config_.routing.rules) {
            if (!holds(rule.when)) continue;
            plan_.rule = rule.name;
            if (rule.route == RuleRoute::Remote) {
                plan_.sticky = true;
                return remote();
            }
            if (rule.route == RuleRoute::Local) {
                return forced_local(fmt::format("rule {}", rule.name));
            }
            return classify();
        }
        return classify();
    }

private:
    // Local as the client, the configuration or a rule asked: the endpoints routed by model go
    // to the local server unchanged, the others cut to its budget.
    RoutePlan forced_local(const std::string& decision) {
        forced_ = true;
        if (plan_.endpoint->classified) return cut_for_local(decision);
        plan_.lines.push_back(fmt::format("{}: {} → local LLM", prefix_, decision));
        return fast_route(as_received_);
    }

    const IntentClassification& classification() {
        if (!classification_) classification_ = FastClassifier::classify_fast(request_);
        return *classification_;
    }

    // The classifier's verdict with the routing's intents and threshold.
    RoutePlan classify() {
        // With no intent listed the classifier's verdict could not send anything local.
        if (!plan_.endpoint->classified || config_.routing.fast_local_intents.empty()) {
            return remote();
        }
        const auto& verdict = classification();
        plan_.intent = intent_name(verdict.intent);
        if (!qualifies_for_local(config_, verdict) || !fallback_) return remote();
        return cut_for_local(
            fmt::format("intent={} conf={:.2f}", plan_.intent, verdict.confidence));
    }

    bool holds(const RuleConditions& when) {
        RuleFacts facts{
            request_.model,
            header_value("user-agent"),
            plan_.endpoint->name,
            request_.signals,
            request_.input_tokens_estimate(),
            when.header_name.empty() ? std::string_view() : header_value(when.header_name)};
        if (!holds_without_intent(when, facts)) return false;
        if (when.intents.empty()) return true;
        // The classifier reads only the rules that ask it.
        const auto& verdict = classification();
        float threshold = when.intent_threshold.value_or(config_.routing.confidence_threshold);
        if (verdict.confidence < threshold) return false;
        return std::find(when.intents.begin(), when.intents.end(), intent_name(verdict.intent)) !=
               when.intents.end();
    }

    std::string_view header_value(std::string_view name) const {
        if (!inputs_.headers) return {};
        const std::string* v = net::find_header(*inputs_.headers, name);
        return v ? std::string_view(*v) : std::string_view();
    }

    bool streamed() const { return plan_.mode == RelayMode::Streamed; }
    const ProtocolSpec& protocol() const { return *plan_.endpoint->protocol; }

    std::optional<Attempt> remote_attempt(AttemptKind kind) const {
        return talvorin::remote_attempt(config_, client_, *plan_.endpoint, plan_.client_model, kind,
                                        as_received_, plan_.mode);
    }

    RoutePlan remote() {
        // The fallback, once known, is this very attempt.
        auto attempt = fallback_known_ ? std::move(fallback_) : remote_attempt(AttemptKind::Remote);
        if (attempt) {
            plan_.primary = std::move(*attempt);
        } else {
            plan_.unserved = true;
        }
        return std::move(plan_);
    }

    RoutePlan fast_route(BodyEdits edits) {
        go_local(plan_, config_, client_, as_received_, std::move(edits));
        // With nowhere to fall back to (a forced route), a local failure is the client's.
        if (fallback_ && !streamed()) {
            plan_.fallback = Fallback{Fallback::Scope::AnyFailure, std::move(*fallback_)};
        } else if (plan_.fallback) {
            plan_.fallback->scope = Fallback::Scope::AnyFailure;
        }
        return std::move(plan_);
    }

    // The conversation cut to the local budget, or remote when the cut loses the question.
    RoutePlan cut_for_local(const std::string& decision) {
        const auto& messages = request_.messages;
        const std::uint64_t budget = max_context_ * 3 / 4;
        const std::uint64_t newest = newest_turn_units();
        // Past the margin on the newest turn's text alone (a pasted megabyte): not weighed.
        if (fallback_ && newest > 2 * kCountMargin * budget) {
            return lost_question(decision, newest, budget);
        }
        auto costs = cut_costs(request_);
        const std::uint64_t cut_budget = weighed_budget(budget, costs);
        if (fallback_ && newest > 2 * cut_budget) return lost_question(decision, newest, budget);
        auto kept = truncate_for_local(messages, costs.messages, cut_budget, costs.fixed);
        if (protocol().cut_by_element) std::sort(kept.begin(), kept.end());
        // A cut that dropped every user turn would send the local model a question-less
        // prompt; a request that never had one loses nothing.
        bool loses_question =
            has_user_message(messages) ? !has_user_message(messages, kept) : kept.empty();
        BodyEdits edits = as_received_;
        edits.model = config_.llm.model;
        if (loses_question && !fallback_) {
            // Forced local with nothing else to go to: the whole conversation, renamed.
            plan_.lines.push_back(
                fmt::format("{}: {} → local LLM, messages {}/{} (over the budget)", prefix_,
                            decision, messages.size(), messages.size()));
            return fast_route(std::move(edits));
        }
        if (loses_question) return lost_question(decision, costs.total(), budget);
        plan_.lines.push_back(fmt::format("{}: {} → local LLM, messages {}/{}", prefix_, decision,
                                          kept.size(), messages.size()));
        if (!protocol().cut_by_element || !keeps_all(kept, messages.size())) {
            edits.messages = std::move(kept);
        }
        return fast_route(std::move(edits));
    }

    // The budget the cut weighs the estimate against. Without a count it is the budget, and a
    // request whose estimate lies near it asks for one. With the server's count: a request
    // that fits goes whole; one that does not is cut against the budget scaled by how far the
    // estimate was off (in eighths, rounded down, so that the start of the cut holds still
    // from turn to turn and errs on keeping less).
    std::uint64_t weighed_budget(std::uint64_t budget, const CutCosts& costs) {
        std::uint64_t estimate = costs.total();  // in the cut's unit, half a token
        for (const auto& m : request_.messages) {
            if (m.role != MessageRole::System) estimate += kPerMessageUnits;
        }
        if (!inputs_.exact_tokens) {
            plan_.count_wanted =
                estimate >= 2 * budget / kCountMargin && estimate <= 2 * budget * kCountMargin;
            return budget;
        }
        const std::uint64_t exact = std::max<std::uint64_t>(*inputs_.exact_tokens, 1);
        const bool fits = exact <= budget;
        plan_.debug_lines.push_back(
            fmt::format("{}: the local server counts {} tokens (estimated ~{}) against a budget "
                        "of {}: {}",
                        prefix_, exact, (estimate + 1) / 2, budget, fits ? "fits" : "cut"));
        if (fits) return (estimate + 1) / 2;
        const std::uint64_t eighths = std::clamp<std::uint64_t>(estimate * 4 / exact, 1, 64);
        if (budget > std::numeric_limits<std::uint64_t>::max() / 64) return budget;
        return budget * eighths / 8;
    }

    // What the newest user turn costs the cut at the least (a unit a byte of its text): past
    // the budget alone, a pasted megabyte need not be weighed exactly.
    std::uint64_t newest_turn_units() const {
        const auto& messages = request_.messages;
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->role == MessageRole::User) return it->text_length;
        }
        return 0;
    }

    // The cut cannot keep the question: remote, told at DEBUG when the local route was asked for.
    RoutePlan lost_question(const std::string& decision, std::uint64_t units,
                            std::uint64_t budget) {
        if (forced_) {
            plan_.too_large = true;
            plan_.debug_lines.push_back(
                fmt::format("{}: {} but over the local budget (~{} tokens for {}), going remote",
                            prefix_, decision, (units + 1) / 2, budget));
        }
        return over_budget(decision);
    }

    RoutePlan over_budget(const std::string& decision) {
        const auto& messages = request_.messages;
        plan_.lines.push_back(
            fmt::format("{}: {} — all {} messages exceed local budget, falling back{}", prefix_,
                        decision, messages.size(), streamed() ? " to remote" : ""));
        plan_.primary = std::move(*fallback_);
        return std::move(plan_);
    }

    const Config& config_;
    const ChatCompletionRequest& request_;
    const ClientContext& client_;
    const PlanInputs& inputs_;
    const std::uint64_t max_context_;
    std::optional<IntentClassification> classification_;
    RoutePlan plan_;
    BodyEdits as_received_;
    std::optional<Attempt> fallback_;
    bool fallback_known_ = false;
    std::string_view prefix_;
    bool forced_ = false;  // the client, the configuration or a rule asked for the local route
};

}  // namespace

RoutePlan plan_route(const Config& config, const ChatCompletionRequest& request,
                     const ClientContext& client, RelayMode mode, const PlanInputs& inputs) {
    return Planner(config, request, client, mode, inputs).run();
}

}  // namespace talvorin
