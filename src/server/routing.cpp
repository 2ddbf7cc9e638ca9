// The routing decision and the forwarding rules it applies.
#include "server/routing.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <span>

#include "server/truncate.hpp"
#include "server/ui_trace.hpp"

namespace talvorin {

namespace {

// Headers the proxy sets itself, or that concern only the connection to the proxy.
bool kept_back(std::string_view name) {
    return net::name_in(
               name, {"connection", "keep-alive", "proxy-connection", "proxy-authorization",
                      "proxy-authenticate", "te", "trailer", "transfer-encoding", "upgrade", "host",
                      "content-length", "content-type", "expect", "accept-encoding", "cookie",
                      "origin", "referer", "user-agent", "http2-settings"}) ||
           name.starts_with("x-talvorin-") || name.starts_with(':');
}

bool credential(std::string_view name) {
    return net::name_in(name, {"authorization", "x-api-key", "api-key", "x-goog-api-key"});
}

}  // namespace

ClientContext client_context(const net::Headers& headers, std::string_view target,
                             const std::vector<std::string>& drop) {
    ClientContext c;
    if (auto q = target.find('?'); q != std::string_view::npos) c.query = target.substr(q);
    // Names listed in `connection` are hop-by-hop too.
    std::vector<std::string> hop;
    for (const auto& h : headers) {
        if (h.name != "connection") continue;
        std::string_view v = h.value;
        while (!v.empty()) {
            auto comma = v.find(',');
            std::string_view token = v.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
                token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
                token.remove_suffix(1);
            if (!token.empty()) hop.push_back(ascii::lower(token));
            v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        }
    }
    if (const std::string* route = net::find_header(headers, "x-talvorin-route")) {
        std::string v = ascii::lower(*route);
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t") + 1);
        c.route = v == "local"    ? RouteChoice::Local
                  : v == "remote" ? RouteChoice::Remote
                  : v == "auto"   ? RouteChoice::Auto
                                  : RouteChoice::Invalid;
    }
    for (const auto& h : headers) {
        if (credential(h.name)) {
            // A value that is not visible ASCII cannot be a credential a provider accepts.
            if (ascii::visible(h.value)) c.credentials.push_back(h);
            continue;
        }
        if (kept_back(h.name)) continue;
        if (std::find(hop.begin(), hop.end(), h.name) != hop.end()) continue;
        if (std::find(drop.begin(), drop.end(), h.name) != drop.end()) continue;
        c.forwarded.push_back(h);
    }
    return c;
}

net::Headers upstream_headers(const UpstreamSelection& selection, const ClientContext& client,
                              std::string_view* source) {
    net::Headers h;
    h.reserve(client.forwarded.size() + client.credentials.size() + 2);
    if (selection.api_key) {
        if (selection.auth_header == "x-api-key") {
            h.push_back({"x-api-key", *selection.api_key});
        } else {
            h.push_back({"authorization", fmt::format("Bearer {}", *selection.api_key)});
        }
        if (source) *source = "upstream-config";
    } else {
        h.insert(h.end(), client.credentials.begin(), client.credentials.end());
        if (source) *source = client.credentials.empty() ? "none" : "client-passthrough";
    }
    if (selection.user_agent) h.push_back({"user-agent", *selection.user_agent});
    h.insert(h.end(), client.forwarded.begin(), client.forwarded.end());
    return h;
}

bool json_content_type(const net::Headers& headers) {
    const std::string* ct = net::find_header(headers, "content-type");
    if (!ct) return false;
    std::string_view v = *ct;
    v = v.substr(0, v.find(';'));
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    constexpr std::string_view kApplication = "application/";
    if (!ascii::starts_with_lower(v, kApplication)) return false;
    std::string_view sub = v.substr(kApplication.size());
    return ascii::iequals(sub, "json") ||
           (sub.size() > 5 && ascii::iequals(sub.substr(sub.size() - 5), "+json"));
}

net::Headers local_headers(const LlmConfig& llm) {
    net::Headers h;
    if (llm.api_key) h.push_back({"authorization", fmt::format("Bearer {}", *llm.api_key)});
    return h;
}

std::string with_query(std::string url, std::string_view query) {
    if (query.size() <= 1) return url;
    if (url.find('?') != std::string::npos) {
        url += '&';
        url += query.substr(1);
    } else {
        url += query;
    }
    return url;
}

bool qualifies_for_local(const Config& config, const IntentClassification& classification) {
    const auto& intents = config.routing.fast_local_intents;
    std::string_view name = intent_name(classification.intent);
    bool listed = std::any_of(intents.begin(), intents.end(),
                              [&](const std::string& i) { return ascii::iequals(i, name); });
    return listed && classification.confidence >= config.routing.confidence_threshold;
}

void RoutePlan::meter_route(const Attempt& attempt) const {
    if (!meter) return;
    if (meter->trace) meter->trace->planned(client_model, rule, intent, fallback);
    meter->route(attempt.kind == AttemptKind::Local ? MetricRoute::Local
                 : mode == RelayMode::Bypass        ? MetricRoute::Bypass
                                                    : MetricRoute::Remote);
}

Fallback* RoutePlan::fallback_for(FallbackOn on) {
    for (auto& f : fallbacks) {
        if (f.on == on) return &f;
    }
    return nullptr;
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

Attempt local_attempt(const Config& config, const ClientContext& client, Endpoint endpoint,
                      BodyEdits edits, RelayMode mode) {
    Attempt a;
    a.kind = AttemptKind::Local;
    std::string url = endpoint == Endpoint::Chat
                          ? config.llm.endpoint
                          : config.llm.local_base_url() + std::string(endpoint_path(endpoint));
    a.url = with_query(std::move(url), client.query);
    a.headers = local_headers(config.llm);
    a.edits = std::move(edits);
    a.label = modified_model_name(config.llm.model);
    a.failure = "Failed to call local LLM: ";
    a.limits = limits_for(config, config.llm.timeouts, mode);
    return a;
}

// None when no configured endpoint speaks the protocol for the model (chat always has one).
std::optional<Attempt> remote_attempt(const Config& config, const ClientContext& client,
                                      Endpoint endpoint, std::string_view model, AttemptKind kind,
                                      BodyEdits edits, RelayMode mode) {
    auto selection = endpoint == Endpoint::Chat
                         ? std::optional(config.resolve_upstream(model))
                         : config.resolve_protocol(protocol_of(endpoint), model);
    if (!selection) return std::nullopt;
    Attempt a;
    a.kind = kind;
    a.limits = limits_for(config, selection->timeouts, mode);
    std::string url;
    url.reserve(selection->base_url.size() + 32 + client.query.size());
    url += selection->base_url;
    url += endpoint_path(endpoint);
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
    plan.primary = local_attempt(config, client, plan.endpoint, std::move(edits), plan.mode);
    if (plan.mode != RelayMode::Streamed) return;
    for (FallbackOn on : {FallbackOn::LocalFailure, FallbackOn::ContextOverflow}) {
        auto attempt = remote_attempt(config, client, plan.endpoint, plan.client_model,
                                      AttemptKind::Fallback, received, plan.mode);
        if (!attempt) return;
        attempt->failure = on == FallbackOn::LocalFailure ? "Fallback to remote stream failed: "
                                                          : "Fallback to remote failed: ";
        plan.fallbacks.push_back({on, std::move(*attempt)});
    }
}

// Whether `kept` is every message in its order: the list then goes as sent.
bool keeps_all(std::span<const std::size_t> kept, std::size_t count) {
    if (kept.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (kept[i] != i) return false;
    }
    return true;
}

}  // namespace

RoutePlan plan_route(const Config& config, const ChatCompletionRequest& request,
                     const ClientContext& client, RelayMode mode) {
    RoutePlan plan;
    plan.mode = mode;
    plan.endpoint = request.endpoint;
    plan.client_model = modified_model_name(request.model);
    const Protocol protocol = request.protocol();
    bool streamed = mode == RelayMode::Streamed;
    // Chat and completions report a stream's usage only when asked; the proxy asks.
    bool asks_usage = streamed && (protocol == Protocol::Chat || protocol == Protocol::Completions);
    plan.hide_usage = asks_usage && !request.has_stream_options;
    BodyEdits as_received;
    as_received.request_usage = asks_usage;
    auto remote = [&] {
        auto attempt = remote_attempt(config, client, plan.endpoint, plan.client_model,
                                      AttemptKind::Remote, as_received, mode);
        if (attempt) {
            plan.primary = std::move(*attempt);
        } else {
            plan.unserved = true;
        }
        return std::move(plan);
    };
    if (mode == RelayMode::Bypass || client.route == RouteChoice::Remote) {
        plan.rule = mode == RelayMode::Bypass ? "x-talvorin-bypass" : "x-talvorin-route";
        return remote();
    }
    const bool local_speaks = speaks(config.llm.protocols, protocol);
    if (request.model == config.llm.model && local_speaks) {
        plan.rule = "llm.model";
        go_local(plan, config, client, as_received, as_received);
        return plan;
    }
    // The local server holds no conversation state of the upstream's.
    if (!local_speaks || request.previous_response) {
        plan.rule = local_speaks ? "conversation state" : "llm.protocols";
        return remote();
    }
    std::string_view prefix = streamed ? "Fast routing" : "Fast routing (non-stream)";
    // Why the classifier is not asked, when the client or the configuration decided.
    std::string_view forced = client.route == RouteChoice::Local ? "x-talvorin-route"
                              : matches_any(config.routing.local_models, request.model)
                                  ? "routing.local_models"
                                  : "";
    if (forced.empty() && !classified(plan.endpoint)) {
        plan.rule = "by model";
        return remote();
    }
    // Where the fast route falls back to; none when no upstream serves the protocol (only a
    // forced route goes local then).
    auto fallback = remote_attempt(config, client, plan.endpoint, plan.client_model,
                                   AttemptKind::Remote, as_received, mode);
    auto take_fast_route = [&](BodyEdits edits) {
        go_local(plan, config, client, as_received, std::move(edits));
        // With nowhere to fall back to (a forced route), a local failure is the client's.
        plan.fast = fallback.has_value();
        if (fallback && !streamed) {
            plan.fallbacks.push_back({FallbackOn::LocalFailure, std::move(*fallback)});
        }
        return std::move(plan);
    };
    std::string decision;
    if (!forced.empty()) {
        plan.rule = forced;
        decision = fmt::format("forced by {}", forced);
        // The endpoints routed by model go to the local server unchanged.
        if (!classified(plan.endpoint)) {
            plan.lines.push_back(fmt::format("{}: {} → local LLM", prefix, decision));
            return take_fast_route(as_received);
        }
    } else {
        // With no intent listed the classifier's verdict could not send anything local.
        if (config.routing.fast_local_intents.empty()) return remote();
        auto classification = FastClassifier::classify_fast(request);
        plan.intent = intent_name(classification.intent);
        plan.rule = "classifier";
        if (!qualifies_for_local(config, classification) || !fallback) return remote();
        plan.rule = "routing.fast_local_intents";
        decision = fmt::format("intent={} conf={:.2f}", plan.intent, classification.confidence);
    }
    auto kept =
        truncate_for_local(request.messages, config.llm.max_context * 3 / 4, request.system_bytes);
    // Chat's cut puts its system messages first; the other protocols keep the client's order
    // (instructions may sit between turns).
    if (protocol != Protocol::Chat) std::sort(kept.begin(), kept.end());
    // A cut that dropped every user turn would send the local model a question-less
    // prompt; a request that never had one loses nothing.
    bool loses_question = has_user_message(request.messages)
                              ? !has_user_message(request.messages, kept)
                              : kept.empty();
    if (loses_question && !fallback) {
        // Forced local with nothing else to go to: the whole conversation, renamed.
        plan.lines.push_back(fmt::format("{}: {} → local LLM, messages {}/{} (over the budget)",
                                         prefix, decision, request.messages.size(),
                                         request.messages.size()));
        BodyEdits whole = as_received;
        whole.model = config.llm.model;
        return take_fast_route(std::move(whole));
    }
    if (loses_question) {
        plan.rule = "over local budget";
        plan.lines.push_back(
            fmt::format("{}: {} — all {} messages exceed local budget, falling back{}", prefix,
                        decision, request.messages.size(), streamed ? " to remote" : ""));
        plan.primary = std::move(*fallback);
        return plan;
    }
    plan.lines.push_back(fmt::format("{}: {} → local LLM, messages {}/{}", prefix, decision,
                                     kept.size(), request.messages.size()));
    BodyEdits cut = as_received;
    cut.model = config.llm.model;
    if (protocol == Protocol::Chat || !keeps_all(kept, request.messages.size())) {
        cut.messages = std::move(kept);
    }
    return take_fast_route(std::move(cut));
}

}  // namespace talvorin
