// The streaming relay. A local refusal is read whole: the decision between relaying a plain
// 400 and falling back depends on its text.
#include "server/stream_relay.hpp"

#include <boost/asio/this_coro.hpp>

#include "host_port.hpp"
#include "logging.hpp"
#include "server/sse_tap.hpp"
#include "server/upstream_call.hpp"
#include "utf8.hpp"

namespace talvorin {

namespace {

using logging::kServer;

// The walk of one plan: the client's request, the plan and what the walk has done so far.
struct StreamWalk {
    std::shared_ptr<const AppState> state;
    const RoutePlan& plan;
    ChatCompletionRequest& request;
    RelayProgress progress;
};

net::Response streamed(StreamWalk& walk, net::ClientResponse reply, const Attempt& attempt,
                       LocalEndpoint::Slot slot = {}) {
    const auto& state = *walk.state;
    const auto& plan = walk.plan;
    bool local = attempt.kind == AttemptKind::Local;
    if (!local) state.stats->record_rate_limits(attempt.label, header_views(reply.headers()));
    net::Response r;
    r.status = reply.status();
    // An error answered instead of a stream keeps its own type where the protocol's clients
    // read it as JSON.
    const std::string* type = net::find_header(reply.headers(), "content-type");
    bool events = net::success(r.status) || plan.protocol().stream_errors_as_events || !type;
    r.headers = {{"content-type", events ? std::string("text/event-stream") : *type},
                 {"cache-control", "no-cache"},
                 {"x-accel-buffering", "no"}};
    copy_reply_headers(reply.headers(), r.headers);
    add_route_headers(plan, attempt, walk.progress, r.headers);
    r.stream = std::make_unique<SseTapStream>(std::move(reply), state.stats, attempt.label, local,
                                              plan.hide_usage, std::move(slot), plan.protocol());
    return r;
}

// A reply that is not relayed as a stream: its body whole, with the headers clients read.
boost::asio::awaitable<net::Response> whole_reply(StreamWalk& walk, net::ClientResponse& reply,
                                                  const Attempt& attempt, std::string& text) {
    auto body = co_await reply.read_all(walk.state->config.server.max_reply_bytes);
    std::string bytes = body ? std::move(*body) : std::string();
    text = utf8::lossy(bytes);
    auto response = net::Response::text(reply.status(), std::move(bytes), "application/json");
    copy_reply_headers(reply.headers(), response.headers);
    add_route_headers(walk.plan, attempt, walk.progress, response.headers);
    co_return response;
}

// The local model refused the request as too long; the upstream gets the client's own
// request.
boost::asio::awaitable<net::Response> overflow_fallback(StreamWalk& walk, const Attempt& attempt) {
    const auto& plan = walk.plan;
    logging::error(kServer, "Context overflow — falling back to remote for model={}",
                   plan.client_model);
    logging::error(kServer, "Fallback request: url={} model={} auth_source={}",
                   redact_userinfo(attempt.url), plan.client_model, attempt.auth_source);
    auto reply =
        co_await call_upstream(*walk.state, plan, attempt, walk.request, true, walk.progress);
    if (!reply) co_return error_reply(plan.protocol(), reply.error().error);
    if (net::success(reply->status())) {
        logging::error(kServer, "Fallback to remote succeeded: status={}",
                       status_text(reply->status()));
        co_return streamed(walk, std::move(*reply), attempt);
    }
    std::string text;
    auto response = co_await whole_reply(walk, *reply, attempt, text);
    logging::error(kServer, "Fallback to remote failed: status={} body={}",
                   status_text(response.status), logging::clip(text, 1024));
    co_return response;
}

// Any other fallback: the upstream gets the client's own request.
boost::asio::awaitable<net::Response> fall_back(StreamWalk& walk, const Attempt& attempt) {
    auto retry =
        co_await call_upstream(*walk.state, walk.plan, attempt, walk.request, true, walk.progress);
    if (!retry) co_return error_reply(walk.plan.protocol(), retry.error().error);
    co_return streamed(walk, std::move(*retry), attempt);
}

// The fallback for a local failure of `reason`, counted and logged by the route's rule; the
// overflow fallback tells its own lines.
boost::asio::awaitable<net::Response> answer_failure(StreamWalk& walk, const Attempt& attempt,
                                                     FallbackReason reason,
                                                     std::string_view detail) {
    if (&attempt == walk.plan.fallback_for(FallbackOn::ContextOverflow)) {
        count_fallback(*walk.state, walk.progress, reason);
        co_return co_await overflow_fallback(walk, attempt);
    }
    if (walk.plan.fast()) {
        note_fallback(*walk.state, walk.plan, walk.progress, reason, detail);
    } else {
        count_fallback(*walk.state, walk.progress, reason);
    }
    co_return co_await fall_back(walk, attempt);
}

// A local reply outside 2xx: relayed, or answered by the fallback the one rule names.
boost::asio::awaitable<net::Response> local_refusal(StreamWalk& walk, net::ClientResponse reply,
                                                    LocalEndpoint::Slot slot) {
    const auto& plan = walk.plan;
    const int status = reply.status();
    std::string text;
    std::optional<net::Response> refusal;
    if (status == 400) {
        refusal = co_await whole_reply(walk, reply, plan.primary, text);
        logging::error(kServer, "Local LLM 400 (model={}): {}", logging::clip(plan.client_model),
                       logging::clip(text, 1024));
    }
    auto reason = classify_local_reply(status, text).value_or(FallbackReason::LocalStatus);
    if (const Attempt* fallback = fallback_answering(plan, reason)) {
        slot.release();
        co_return co_await answer_failure(walk, *fallback, reason, status_text(status));
    }
    if (refusal) co_return std::move(*refusal);
    logging::error(kServer, "Stream upstream returned non-2xx: {} (model={} local={})",
                   status_text(status), plan.client_model, plan.local());
    co_return streamed(walk, std::move(reply), plan.primary, std::move(slot));
}

}  // namespace

boost::asio::awaitable<net::Response> relay_streamed(std::shared_ptr<const AppState> state,
                                                     ChatCompletionRequest request,
                                                     RoutePlan planned, RequestMeter* meter) {
    StreamWalk walk{std::move(state), planned, request, RelayProgress{meter, std::nullopt}};
    const RoutePlan& plan = walk.plan;
    for (const auto& line : plan.lines) logging::info(kServer, "{}", line);
    walk.state->stats->record_stream(plan.primary.label, plan.local());
    LocalEndpoint::Slot slot;
    if (plan.local()) {
        auto admitted = admit_local(walk.state, plan, co_await boost::asio::this_coro::executor);
        if (!admitted) {
            note_fallback(*walk.state, plan, walk.progress, admitted.error(), "");
            co_return co_await fall_back(walk, plan.fallback->attempt);
        }
        slot = std::move(*admitted);
    }
    const bool last = !plan.fallback && !plan.overflow;
    auto reply =
        co_await call_upstream(*walk.state, plan, plan.primary, request, last, walk.progress);
    if (!reply) {
        const auto& failure = reply.error();
        const Attempt* fallback = plan.local() ? fallback_answering(plan, failure.reason) : nullptr;
        if (!fallback) co_return error_reply(plan.protocol(), failure.error);
        co_return co_await answer_failure(walk, *fallback, failure.reason, failure.detail);
    }
    if (plan.local()) walk.state->local->report(status_outcome(reply->status()));
    if (!net::success(reply->status())) {
        if (plan.local())
            co_return co_await local_refusal(walk, std::move(*reply), std::move(slot));
        logging::error(kServer, "Stream upstream returned non-2xx: {} (model={} local={})",
                       status_text(reply->status()), plan.client_model, plan.local());
    }
    co_return streamed(walk, std::move(*reply), plan.primary, std::move(slot));
}

}  // namespace talvorin
