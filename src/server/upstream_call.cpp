// The upstream call shared by every relay. Its failure lines differ by route because the
// operators reading them ask different questions: a local failure is routine, a remote one
// needs the request's size and, for streams, a probe of the upstream's reachability.
#include "server/upstream_call.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "json_out.hpp"
#include "logging.hpp"
#include "net/coro.hpp"
#include "server/guard_gate.hpp"
#include "server/probe.hpp"
#include "server/stats.hpp"

namespace talvorin {

using logging::kServer;

namespace {

void log_failure(const RoutePlan& plan, const Attempt& attempt, const HttpError& e, float elapsed,
                 std::size_t size) {
    bool local = attempt.kind == AttemptKind::Local;
    if (plan.mode == RelayMode::Buffered && local) {
        logging::error(kServer,
                       "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                       attempt.label, elapsed, e.connect, e.timeout, error_chain(e));
    } else if (plan.mode == RelayMode::Buffered && attempt.kind == AttemptKind::Remote) {
        logging::error(kServer,
                       "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} "
                       "connect={} timeout={}): {}",
                       attempt.label, elapsed, size, e.connect, e.timeout, error_chain(e));
    } else if (plan.mode == RelayMode::Streamed && local) {
        logging::error(kServer,
                       "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): "
                       "{} — falling back to remote",
                       plan.client_model, elapsed, e.connect, e.timeout, error_chain(e));
    } else if (plan.mode == RelayMode::Streamed && attempt.kind == AttemptKind::Remote) {
        logging::error(kServer,
                       "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} "
                       "connect={} timeout={} body={} decode={}): {} | debug: {}",
                       attempt.label, elapsed, size, e.connect, e.timeout, e.body, e.decode,
                       error_chain(e), e.debug());
    }
}

}  // namespace

boost::asio::awaitable<std::expected<net::ClientResponse, Error>> call_upstream(
    const AppState& state, const RoutePlan& plan, Attempt& attempt, ChatCompletionRequest& request,
    bool last) {
    std::size_t size = approximate_size(request);
    std::string body =
        last ? take_edited_body(request, attempt.edits) : edited_body(request, attempt.edits);
    if (attempt.kind != AttemptKind::Local) body = guard_body(plan, std::move(body));
    auto start = std::chrono::steady_clock::now();
    plan.meter_route(attempt);
    auto reply = co_await state.client->post_json(
        std::move(attempt.url), std::move(attempt.headers), std::move(body), attempt.limits);
    if (plan.meter) plan.meter->waited(std::chrono::steady_clock::now() - start);
    if (reply) co_return std::move(*reply);
    const HttpError& e = reply.error();
    attempt.timed_out = e.timeout;
    if (attempt.kind == AttemptKind::Local) state.local->report(LocalEndpoint::Outcome::NotServing);
    log_failure(plan, attempt, e, elapsed_since(start), size);
    if (plan.mode == RelayMode::Streamed && attempt.kind == AttemptKind::Remote) {
        auto executor = co_await boost::asio::this_coro::executor;
        probe_upstream(executor, probe_target(attempt.base_url));
    }
    co_return std::unexpected(Error::upstream(fmt::format("{}{}", attempt.failure, e.message)));
}

FallbackReason failure_reason(const Attempt& attempt) {
    return attempt.timed_out ? FallbackReason::LocalTimeout : FallbackReason::LocalUnreachable;
}

LocalEndpoint::Outcome status_outcome(int status) {
    if (status >= 200 && status <= 299) return LocalEndpoint::Outcome::Served;
    if (status >= 500) return LocalEndpoint::Outcome::NotServing;
    return LocalEndpoint::Outcome::Other;
}

bool about_context(std::string_view body) {
    return body.find("exceed") != std::string_view::npos ||
           body.find("context") != std::string_view::npos;
}

void count_fallback(const AppState& state, RoutePlan& plan, FallbackReason reason) {
    state.stats->count_fallback(reason);
    plan.fallback = reason;
}

void add_route_headers(const RoutePlan& plan, const Attempt& attempt, net::Headers& to) {
    to.push_back({"x-talvorin-routed-to", attempt.kind == AttemptKind::Local ? "local" : "remote"});
    if (!plan.intent.empty()) to.push_back({"x-talvorin-intent", std::string(plan.intent)});
    if (plan.fallback)
        to.push_back({"x-talvorin-fallback", std::string(reason_name(*plan.fallback))});
    // What the guard did concerns the remote: a local answer of a redacted request had none.
    if (plan.guard &&
        (attempt.kind != AttemptKind::Local || plan.guard->action == guard::Action::Local)) {
        to.push_back({"x-talvorin-guard", plan.guard->header()});
    }
}

void note_fallback(const AppState& state, RoutePlan& plan, FallbackReason reason,
                   std::string_view detail) {
    count_fallback(state, plan, reason);
    std::string_view prefix =
        plan.mode == RelayMode::Streamed ? "Fast routing" : "Fast routing (non-stream)";
    if (reason == FallbackReason::BreakerOpen || reason == FallbackReason::Busy) {
        // Per request this is routine; the breaker's state changes are logged where they happen.
        logging::debug(kServer, "{}: local LLM skipped (reason={}), going remote", prefix,
                       reason_name(reason));
        return;
    }
    logging::warn(kServer, "{}: local LLM unavailable (reason={}: {}), falling back to remote",
                  prefix, reason_name(reason), detail);
}

namespace {

// The local server's origin (scheme, host and port) with `path`.
std::string origin_with(std::string_view endpoint, std::string_view path) {
    auto scheme = endpoint.find("://");
    auto host_end =
        scheme == std::string_view::npos ? std::string_view::npos : endpoint.find('/', scheme + 3);
    return std::string(endpoint.substr(0, host_end)) + std::string(path);
}

boost::asio::awaitable<void> probe_local(std::shared_ptr<const AppState> state) {
    const auto& llm = state->config.llm;
    net::Headers headers = local_headers(llm);
    net::RequestLimits limits;
    limits.connect_secs = llm.timeouts.connect_timeout_secs.value_or(
        state->config.server.upstream_connect_timeout_secs);
    limits.total_secs = limits.connect_secs + 10;
    auto reply = co_await state->client->get(origin_with(llm.endpoint, llm.health_path),
                                             std::move(headers), limits);
    bool serving = reply && reply->status() >= 200 && reply->status() <= 299;
    if (serving) serving = (co_await reply->read_all(64 * 1024)).has_value();
    logging::debug(kServer, "Local LLM probe: {}",
                   serving ? "serving"
                   : reply ? status_text(reply->status())
                           : "no answer");
    state->local->probe_result(serving);
}

}  // namespace

std::expected<LocalEndpoint::Slot, FallbackReason> admit_local(
    const std::shared_ptr<const AppState>& state, const RoutePlan& plan,
    const boost::asio::any_io_executor& executor) {
    auto admitted = state->local->admit(plan.fast);
    if (admitted) return std::move(*admitted);
    if (admitted.error().probe) net::spawn(executor, probe_local(state), "Local LLM probe");
    return std::unexpected(admitted.error().reason);
}

void copy_reply_headers(const net::Headers& from, net::Headers& to) {
    for (const auto& h : from) {
        const std::string& name = h.name;
        if (is_rate_limit_header(name, h.value) ||
            net::name_in(name, {"x-request-id", "request-id", "retry-after", "retry-after-ms"}) ||
            ascii::starts_with_lower(name, "openai-") ||
            ascii::starts_with_lower(name, "anthropic-")) {
            to.push_back(h);
        }
    }
}

std::vector<HeaderView> header_views(const net::Headers& headers) {
    std::vector<HeaderView> out;
    out.reserve(headers.size());
    for (const auto& h : headers) out.emplace_back(h.name, h.value);
    return out;
}

float elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
}

std::size_t approximate_size(const ChatCompletionRequest& request) {
    std::size_t n = 0;
    for (const auto& m : request.messages) n += m.text_length;
    return n;
}

std::string status_text(int status) {
    return fmt::format("{} {}", status, net::reason_phrase(status));
}

namespace {

std::string_view messages_error_type(int status) {
    switch (status) {
        case 401: return "authentication_error";
        case 403: return "permission_error";
        case 404:
        case 501: return "not_found_error";
        case 413: return "request_too_large";
        case 429: return "rate_limit_error";
        case 503:
        case 529: return "overloaded_error";
        default: return status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
    }
}

}  // namespace

net::Response protocol_error(Protocol protocol, int status, std::string_view code,
                             std::string_view message) {
    std::string body;
    if (protocol == Protocol::Messages) {
        body = R"({"type":"error","error":{"type":)";
        json::append_string(body, messages_error_type(status));
    } else {
        body = R"({"error":{"code":)";
        json::append_string(body, code);
    }
    body += R"(,"message":)";
    json::append_string(body, message);
    body += "}}";
    return net::Response::text(status, std::move(body), "application/json");
}

net::Response error_response(const Error& error, Protocol protocol) {
    if (protocol == Protocol::Messages) {
        return protocol_error(protocol, error.status(), error.code(), error.display());
    }
    return net::Response::text(error.status(), error.body(), "application/json");
}

}  // namespace talvorin
