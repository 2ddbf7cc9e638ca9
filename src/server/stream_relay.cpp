// The streaming relay. A local refusal is read whole: the decision between relaying a plain
// 400 and falling back depends on its text.
#include "server/stream_relay.hpp"

#include <boost/asio/this_coro.hpp>

#include "host_port.hpp"
#include "logging.hpp"
#include "server/guard_gate.hpp"
#include "server/held_stream.hpp"
#include "server/local_health.hpp"
#include "server/local_reply.hpp"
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
    copy_reply_headers(reply.headers(), r.headers, state.config.server.drop_reply_headers);
    add_route_headers(plan, attempt, walk.progress, r.headers);
    add_request_id(walk.progress, reply.headers(), r.headers);
    (void)reply.take_headers();  // not kept while the stream lasts
    auto tap = std::make_unique<SseTapStream>(std::move(reply), state.stats, attempt.label, local,
                                              plan.hide_usage, std::move(slot), plan.protocol());
    if (walk.progress.meter) tap->trace(walk.progress.meter->trace);
    tap->request_id(walk.progress.line.request_id);
    r.stream = guard_stream(plan, std::move(tap));
    return r;
}

// A reply that is not relayed as a stream: its body whole, with the headers clients read.
boost::asio::awaitable<net::Response> whole_reply(StreamWalk& walk, net::ClientResponse& reply,
                                                  const Attempt& attempt, std::string& text) {
    auto body = co_await reply.read_all(walk.state->config.server.max_reply_bytes);
    std::string bytes = body ? std::move(*body) : std::string();
    text = utf8::lossy(bytes);
    auto response = net::Response::text(reply.status(), std::move(bytes), "application/json");
    copy_reply_headers(reply.headers(), response.headers,
                       walk.state->config.server.drop_reply_headers);
    add_route_headers(walk.plan, attempt, walk.progress, response.headers);
    add_request_id(walk.progress, reply.headers(), response.headers);
    co_return response;
}

// The local model refused the request as too long; the upstream gets the client's own
// request.
boost::asio::awaitable<net::Response> overflow_fallback(StreamWalk& walk, const Attempt& attempt) {
    const auto& plan = walk.plan;
    const auto id = request_id_of(walk.progress);
    logging::error(kServer, "Context overflow — falling back to remote for model={}{}",
                   logging::clip(plan.client_model), id);
    logging::error(kServer, "Fallback request: url={} model={} auth_source={}{}",
                   redact_userinfo(attempt.url), logging::clip(plan.client_model),
                   attempt.auth_source, id);
    auto reply =
        co_await call_upstream(*walk.state, plan, attempt, walk.request, true, walk.progress);
    if (!reply) co_return error_reply(plan.protocol(), reply.error().error);
    if (net::success(reply->status())) {
        logging::error(kServer, "Fallback to remote succeeded: status={}{}",
                       status_text(reply->status()), id);
        co_return streamed(walk, std::move(*reply), attempt);
    }
    std::string text;
    auto response = co_await whole_reply(walk, *reply, attempt, text);
    logging::error(kServer, "Fallback to remote failed: status={} body={}{}",
                   status_text(response.status), logging::clip(text, 1024), id);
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
    note_fallback(*walk.state, walk.plan, walk.progress, reason, detail);
    if (&attempt == walk.plan.fallback_for(FallbackOn::ContextOverflow)) {
        co_return co_await overflow_fallback(walk, attempt);
    }
    co_return co_await fall_back(walk, attempt);
}

// A local reply outside 2xx: relayed, or answered by the fallback the one rule names. A 400
// or 5xx is read whole for the server's words; the client that gets one gets a 400 as JSON,
// a 5xx as the stream it was.
boost::asio::awaitable<net::Response> local_refusal(StreamWalk& walk, net::ClientResponse reply,
                                                    LocalEndpoint::Slot slot) {
    const auto& plan = walk.plan;
    const int status = reply.status();
    std::string text;
    std::optional<net::Response> whole;
    if (status == 400 || status >= 500) {
        whole = co_await whole_reply(walk, reply, plan.primary, text);
        logging::error(kServer, "Local LLM {} (model={}): {}{}", status,
                       logging::clip(plan.client_model), logging::clip(text, 1024),
                       request_id_of(walk.progress));
    }
    auto refusal = classify_local_reply(status, text).value_or(LocalRefusal{});
    if (const Attempt* fallback = fallback_answering(plan, refusal.reason)) {
        slot.release();
        co_return co_await answer_failure(walk, *fallback, refusal.reason, refusal.detail);
    }
    if (status == 400) co_return std::move(*whole);
    logging::error(kServer, "Stream upstream returned non-2xx: {} (model={} local=true){}",
                   status_text(status), plan.client_model, request_id_of(walk.progress));
    if (whole) reply = with_held(std::move(reply), std::move(whole->body));
    co_return streamed(walk, std::move(reply), plan.primary, std::move(slot));
}

// A local stream whose head came: nothing reaches the client until its first event says
// whether it is content (relayed from its first byte) or a refusal (answered remotely).
boost::asio::awaitable<net::Response> relay_held(StreamWalk& walk, net::ClientResponse reply,
                                                 LocalEndpoint::Slot slot) {
    const auto& plan = walk.plan;
    auto& local = *walk.state->local;
    auto held = co_await hold_until_first_event(reply);
    if (held.failure) {
        (void)local.report(LocalEndpoint::Outcome::NotServing);
        std::string why = error_chain(*held.failure);
        logging::error(kServer,
                       "Local LLM stream failed before its first event (model={} timeout={}): {} "
                       "— falling back to remote{}",
                       plan.client_model, held.failure->timeout, why, request_id_of(walk.progress));
        auto reason =
            held.failure->timeout ? FallbackReason::LocalTimeout : FallbackReason::LocalUnreachable;
        slot.release();
        co_return co_await answer_failure(walk, plan.fallback->attempt, reason, why);
    }
    const auto kind = held.opening.kind;
    report_local_outcome(walk.state, co_await boost::asio::this_coro::executor,
                         kind == StreamOpening::Kind::Error ? LocalEndpoint::Outcome::Other
                                                            : LocalEndpoint::Outcome::Served);
    std::optional<LocalRefusal> refusal;
    if (kind == StreamOpening::Kind::Error) {
        logging::error(kServer, "Local LLM stream error (model={}): {}{}",
                       logging::clip(plan.client_model), logging::clip(held.opening.message, 1024),
                       request_id_of(walk.progress));
        refusal = event_refusal(held.opening.message);
    } else if (kind == StreamOpening::Kind::Empty) {
        refusal = LocalRefusal{FallbackReason::LocalStatus, "the stream ended without events"};
    }
    if (refusal) {
        if (const Attempt* fallback = fallback_answering(plan, refusal->reason)) {
            slot.release();
            co_return co_await answer_failure(walk, *fallback, refusal->reason, refusal->detail);
        }
    }
    co_return streamed(walk, with_held(std::move(reply), std::move(held.bytes)), plan.primary,
                       std::move(slot));
}

// What follows a reply that is not simply relayed: a failure, a refusal, or a local stream
// judged by its first event. Kept apart so that the common path's frame stays small.
boost::asio::awaitable<net::Response> settle(StreamWalk& walk, AttemptOutcome& reply,
                                             LocalEndpoint::Slot slot, bool last) {
    const RoutePlan& plan = walk.plan;
    if (!reply) {
        const auto& failure = reply.error();
        const Attempt* fallback = plan.local() ? fallback_answering(plan, failure.reason) : nullptr;
        if (!fallback) co_return error_reply(plan.protocol(), failure.error);
        co_return co_await answer_failure(walk, *fallback, failure.reason, failure.detail);
    }
    const int status = reply->status();
    // A local stream that may still fall back is judged by its first event, not its head.
    const bool held = plan.local() && !last && net::success(status);
    if (plan.local() && !held) {
        auto executor = co_await boost::asio::this_coro::executor;
        report_local_status(walk.state, executor, status, plan.protocol().protocol);
    }
    if (!net::success(status)) {
        if (plan.local())
            co_return co_await local_refusal(walk, std::move(*reply), std::move(slot));
        logging::error(kServer, "Stream upstream returned non-2xx: {} (model={} local={}){}",
                       status_text(status), logging::clip(plan.client_model), plan.local(),
                       request_id_of(walk.progress));
    }
    if (held) co_return co_await relay_held(walk, std::move(*reply), std::move(slot));
    co_return streamed(walk, std::move(*reply), plan.primary, std::move(slot));
}

// A stream that waits for its local slot's admission refused: the remote upstream answers.
boost::asio::awaitable<net::Response> not_admitted(StreamWalk& walk, FallbackReason reason) {
    const RoutePlan& plan = walk.plan;
    // Never sent to the local server: counted where it goes.
    begin_walk(*walk.state, plan, walk.progress, false);
    const Attempt& remote = plan.fallback->attempt;
    walk.state->stats->record_stream(remote.label, false);
    note_fallback(*walk.state, plan, walk.progress, reason, "");
    co_return co_await fall_back(walk, remote);
}

}  // namespace

// The frame of this coroutine lives while the upstream's head is awaited, for every stream
// in that wait at once: the rarer paths are coroutines of their own.
boost::asio::awaitable<net::Response> relay_streamed(std::shared_ptr<const AppState> state,
                                                     ChatCompletionRequest request,
                                                     RoutePlan planned, RequestMeter* meter,
                                                     RequestLine line) {
    StreamWalk walk{std::move(state), planned, request,
                    RelayProgress{meter, std::nullopt, std::move(line)}};
    const RoutePlan& plan = walk.plan;
    LocalEndpoint::Slot slot;
    if (plan.local()) {
        auto admitted = admit_local(walk.state, plan, co_await boost::asio::this_coro::executor);
        if (!admitted) co_return co_await not_admitted(walk, admitted.error());
        slot = std::move(*admitted);
    }
    begin_walk(*walk.state, plan, walk.progress, plan.local());
    walk.state->stats->record_stream(plan.primary.label, plan.local());
    const bool last = !plan.fallback && !plan.overflow;
    auto reply =
        co_await call_upstream(*walk.state, plan, plan.primary, request, last, walk.progress);
    if (reply && net::success(reply->status()) && !plan.local()) {
        co_return streamed(walk, std::move(*reply), plan.primary, std::move(slot));
    }
    co_return co_await settle(walk, reply, std::move(slot), last);
}

}  // namespace talvorin
