// The streaming relay. Fallback B reads the local model's refusal whole: the decision between
// relaying a plain 400 and falling back depends on its text.
#include "server/stream_relay.hpp"

#include <boost/asio/this_coro.hpp>
#include "host_port.hpp"

#include "logging.hpp"
#include "server/held_stream.hpp"
#include "server/local_health.hpp"
#include "server/local_reply.hpp"
#include "server/sse_tap.hpp"
#include "server/upstream_call.hpp"
#include "utf8.hpp"

namespace talvorin {

namespace {

using logging::kServer;

net::Response streamed(const AppState& state, net::ClientResponse reply, const RoutePlan& plan,
                       const Attempt& attempt, LocalEndpoint::Slot slot = {}) {
    bool local = attempt.kind == AttemptKind::Local;
    if (!local) {
        auto views = header_views(reply.headers());
        state.stats->record_rate_limits(attempt.label, views);
    }
    net::Response r;
    r.status = reply.status();
    // An error the other protocols' upstreams answer instead of a stream keeps its own type
    // (their clients read it as JSON); chat's relay has always said event stream.
    const std::string* type = net::find_header(reply.headers(), "content-type");
    bool events =
        (r.status >= 200 && r.status <= 299) || plan.protocol() == Protocol::Chat || !type;
    r.headers = {{"content-type", events ? std::string("text/event-stream") : *type},
                 {"cache-control", "no-cache"},
                 {"x-accel-buffering", "no"}};
    copy_reply_headers(reply.headers(), r.headers);
    add_route_headers(plan, attempt, r.headers);
    r.stream = std::make_unique<SseTapStream>(std::move(reply), state.stats, attempt.label, local,
                                              plan.hide_usage, std::move(slot), plan.protocol());
    return r;
}

bool success(int status) {
    return status >= 200 && status <= 299;
}

// A reply that is not relayed as a stream: its body whole, with the headers clients read.
boost::asio::awaitable<net::Response> whole_reply(const AppState& state, net::ClientResponse& reply,
                                                  const RoutePlan& plan, const Attempt& attempt,
                                                  std::string& text) {
    auto body = co_await reply.read_all(state.config.server.max_reply_bytes);
    std::string bytes = body ? std::move(*body) : std::string();
    text = utf8::lossy(bytes);
    auto response = net::Response::text(reply.status(), std::move(bytes), "application/json");
    copy_reply_headers(reply.headers(), response.headers);
    add_route_headers(plan, attempt, response.headers);
    co_return response;
}

// Fallback B: the local model refused the request as too long; the upstream gets the
// client's own request.
boost::asio::awaitable<net::Response> overflow_fallback(std::shared_ptr<const AppState> state,
                                                        RoutePlan& plan, Fallback& fallback,
                                                        ChatCompletionRequest& request) {
    Attempt& attempt = fallback.attempt;
    logging::error(kServer, "Context overflow — falling back to remote for model={}",
                   plan.client_model);
    logging::error(kServer, "Fallback request: url={} model={} auth_source={}",
                   redact_userinfo(attempt.url), plan.client_model, attempt.auth_source);
    auto reply = co_await call_upstream(*state, plan, attempt, request, true);
    if (!reply) co_return error_response(reply.error(), plan.protocol());
    if (success(reply->status())) {
        logging::error(kServer, "Fallback to remote succeeded: status={}",
                       status_text(reply->status()));
        co_return streamed(*state, std::move(*reply), plan, attempt);
    }
    std::string text;
    auto response = co_await whole_reply(*state, *reply, plan, attempt, text);
    logging::error(kServer, "Fallback to remote failed: status={} body={}",
                   status_text(response.status), logging::clip(text, 1024));
    co_return response;
}

// Fallback A and the fast route's other fallbacks: the upstream gets the client's own request.
boost::asio::awaitable<net::Response> fall_back(std::shared_ptr<const AppState> state,
                                                RoutePlan& plan, Fallback& fallback,
                                                ChatCompletionRequest& request) {
    auto retry = co_await call_upstream(*state, plan, fallback.attempt, request, true);
    if (!retry) co_return error_response(retry.error(), plan.protocol());
    co_return streamed(*state, std::move(*retry), plan, fallback.attempt);
}

// A local 400 or 5xx: one about the context goes to fallback B; on the fast route any other
// goes remote too; otherwise the client gets it (a 400 as JSON, a 5xx as the stream it was).
boost::asio::awaitable<net::Response> local_error(std::shared_ptr<const AppState> state,
                                                  RoutePlan& plan, ChatCompletionRequest& request,
                                                  net::ClientResponse reply) {
    const int status = reply.status();
    std::string text;
    auto whole = co_await whole_reply(*state, reply, plan, plan.primary, text);
    logging::error(kServer, "Local LLM {} (model={}): {}", status, logging::clip(plan.client_model),
                   logging::clip(text, 1024));
    auto refusal = local_refusal(status, text);
    Fallback* overflow = plan.fallback_for(FallbackOn::ContextOverflow);
    if (refusal.reason == FallbackReason::ContextOverflow && overflow) {
        count_fallback(*state, plan, FallbackReason::ContextOverflow);
        co_return co_await overflow_fallback(state, plan, *overflow, request);
    }
    if (plan.fast) {
        note_fallback(*state, plan, FallbackReason::LocalStatus, refusal.detail);
        co_return co_await fall_back(state, plan, *plan.fallback_for(FallbackOn::LocalFailure),
                                     request);
    }
    if (status == 400) co_return whole;
    logging::error(kServer, "Stream upstream returned non-2xx: {} (model={} local=true)",
                   status_text(status), plan.client_model);
    auto bytes = std::move(whole.body);
    co_return streamed(*state, with_held(std::move(reply), std::move(bytes)), plan, plan.primary);
}

// A local stream whose head came: nothing reaches the client until its first event says
// whether it is content (relayed from its first byte) or a refusal (answered remotely).
boost::asio::awaitable<net::Response> relay_held(std::shared_ptr<const AppState> state,
                                                 RoutePlan& plan, ChatCompletionRequest& request,
                                                 net::ClientResponse reply,
                                                 LocalEndpoint::Slot slot) {
    auto held = co_await hold_until_first_event(reply);
    Fallback* on_failure = plan.fallback_for(FallbackOn::LocalFailure);
    if (held.failure) {
        state->local->report(LocalEndpoint::Outcome::NotServing);
        plan.primary.timed_out = held.failure->timeout;
        std::string why = error_chain(*held.failure);
        logging::error(kServer,
                       "Local LLM stream failed before its first event (model={} timeout={}): {} "
                       "— falling back to remote",
                       plan.client_model, held.failure->timeout, why);
        if (plan.fast) {
            note_fallback(*state, plan, failure_reason(plan.primary), why);
        } else {
            count_fallback(*state, plan, failure_reason(plan.primary));
        }
        co_return co_await fall_back(state, plan, *on_failure, request);
    }
    const auto kind = held.opening.kind;
    state->local->report(kind == StreamOpening::Kind::Error ? LocalEndpoint::Outcome::Other
                                                            : LocalEndpoint::Outcome::Served);
    if (kind == StreamOpening::Kind::Error) {
        logging::error(kServer, "Local LLM stream error (model={}): {}",
                       logging::clip(plan.client_model), logging::clip(held.opening.message, 1024));
        auto refusal = event_refusal(held.opening.message);
        Fallback* overflow = plan.fallback_for(FallbackOn::ContextOverflow);
        if (refusal.reason == FallbackReason::ContextOverflow && overflow) {
            count_fallback(*state, plan, FallbackReason::ContextOverflow);
            co_return co_await overflow_fallback(state, plan, *overflow, request);
        }
        if (plan.fast) {
            note_fallback(*state, plan, FallbackReason::LocalStatus, refusal.detail);
            co_return co_await fall_back(state, plan, *on_failure, request);
        }
    } else if (kind == StreamOpening::Kind::Empty && plan.fast) {
        note_fallback(*state, plan, FallbackReason::LocalStatus, "the stream ended without events");
        co_return co_await fall_back(state, plan, *on_failure, request);
    }
    co_return streamed(*state, with_held(std::move(reply), std::move(held.bytes)), plan,
                       plan.primary, std::move(slot));
}

}  // namespace

boost::asio::awaitable<net::Response> relay_streamed(std::shared_ptr<const AppState> state,
                                                     ChatCompletionRequest request,
                                                     RoutePlan plan) {
    for (const auto& line : plan.lines) logging::info(kServer, "{}", line);
    state->stats->record_stream(plan.primary.label, plan.local());
    Fallback* on_failure = plan.fallback_for(FallbackOn::LocalFailure);
    LocalEndpoint::Slot slot;
    if (plan.local()) {
        auto admitted = admit_local(state, plan, co_await boost::asio::this_coro::executor);
        if (!admitted) {
            note_fallback(*state, plan, admitted.error(), "");
            co_return co_await fall_back(state, plan, *on_failure, request);
        }
        slot = std::move(*admitted);
    }
    auto reply =
        co_await call_upstream(*state, plan, plan.primary, request, plan.fallbacks.empty());
    if (!reply) {
        // Fallback A: the local model could not be reached.
        if (!on_failure) co_return error_response(reply.error(), plan.protocol());
        if (plan.fast) {
            note_fallback(*state, plan, failure_reason(plan.primary), reply.error().display());
        } else {
            count_fallback(*state, plan, failure_reason(plan.primary));
        }
        co_return co_await fall_back(state, plan, *on_failure, request);
    }
    const int status = reply->status();
    // A local stream that may still fall back is judged by its first event, not its head.
    const bool held = plan.local() && !plan.fallbacks.empty() && success(status);
    if (plan.local() && !held) {
        auto executor = co_await boost::asio::this_coro::executor;
        report_local_status(state, executor, status);
    }
    if (plan.local() && (status == 400 || status >= 500)) {
        co_return co_await local_error(state, plan, request, std::move(*reply));
    }
    if (!success(status)) {
        logging::error(kServer, "Stream upstream returned non-2xx: {} (model={} local={})",
                       status_text(status), plan.client_model, plan.local());
    }
    if (held) {
        co_return co_await relay_held(state, plan, request, std::move(*reply), std::move(slot));
    }
    co_return streamed(*state, std::move(*reply), plan, plan.primary, std::move(slot));
}

}  // namespace talvorin
