// The streaming relay. Fallback B reads the local model's refusal whole: the decision between
// relaying a plain 400 and falling back depends on its text.
#include "server/stream_relay.hpp"

#include <boost/asio/this_coro.hpp>
#include "host_port.hpp"

#include "logging.hpp"
#include "server/guard_gate.hpp"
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
    r.stream = guard_stream(
        plan, std::make_unique<SseTapStream>(std::move(reply), state.stats, attempt.label, local,
                                             plan.hide_usage, std::move(slot), plan.protocol()));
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
    if (plan.local()) state->local->report(status_outcome(reply->status()));
    if (plan.local() && reply->status() == 400) {
        std::string text;
        auto refusal = co_await whole_reply(*state, *reply, plan, plan.primary, text);
        logging::error(kServer, "Local LLM 400 (model={}): {}", logging::clip(plan.client_model),
                       logging::clip(text, 1024));
        Fallback* fallback = plan.fallback_for(FallbackOn::ContextOverflow);
        bool overflow = about_context(text);
        if (overflow && fallback) {
            count_fallback(*state, plan, FallbackReason::ContextOverflow);
            co_return co_await overflow_fallback(state, plan, *fallback, request);
        }
        if (!plan.fast) co_return refusal;
        note_fallback(*state, plan, FallbackReason::LocalStatus, status_text(400));
        co_return co_await fall_back(state, plan, *on_failure, request);
    }
    if (!success(reply->status())) {
        if (plan.local() && plan.fast) {
            // The client asked for another model: a local error is the proxy's own business.
            note_fallback(*state, plan, FallbackReason::LocalStatus, status_text(reply->status()));
            co_return co_await fall_back(state, plan, *on_failure, request);
        }
        logging::error(kServer, "Stream upstream returned non-2xx: {} (model={} local={})",
                       status_text(reply->status()), plan.client_model, plan.local());
    }
    co_return streamed(*state, std::move(*reply), plan, plan.primary, std::move(slot));
}

}  // namespace talvorin
