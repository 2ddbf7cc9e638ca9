// The upstream call shared by every relay. Its failure lines differ by route because the
// operators reading them ask different questions: a local failure is routine, a remote one
// needs the request's size and, for streams, a probe of the upstream's reachability.
#include "server/upstream_call.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "host_port.hpp"
#include "logging.hpp"
#include "net/coro.hpp"
#include "server/guard_gate.hpp"
#include "server/local_health.hpp"
#include "server/probe.hpp"
#include "server/stats.hpp"
#include "server/ui_trace.hpp"

namespace talvorin {

using logging::kServer;

namespace {

// Carries out the steps of a relay walking its plan: announcing the request, taking the local
// slot, calling an endpoint, choosing the attempt that follows a failure, and telling the client
// which way the request went. The steps share RelayProgress, which holds the meter, the request
// line and the latest fallback reason. That reason has to be stored before the next call_upstream,
// which copies it into the trace, and before add_route_headers, which reports it. A call without a
// reply comes back as an AttemptFailure value, whose reason fallback_answering maps to another
// attempt or to none.
void log_failure(const RoutePlan& plan, const Attempt& attempt, const HttpError& e, float elapsed,
                 std::size_t size, logging::RequestId id) {
    bool local = attempt.kind == AttemptKind::Local;
    // Each branch asks for both a mode and a kind, so a failed call under a bypass plan matches
    // none of them and writes no line here.
    if (plan.mode == RelayMode::Buffered && local) {
        logging::error(
            kServer, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}{}",
            logging::clip(plan.client_model), elapsed, e.connect, e.timeout, error_chain(e), id);
    } else if (plan.mode == RelayMode::Buffered && attempt.kind == AttemptKind::Remote) {
        // The size counts message text only, hence the tilde. Remote lines name the attempt's
        // label, where local ones name the client's model.
        logging::error(kServer,
                       "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} "
                       "connect={} timeout={}): {}{}",
                       logging::clip(attempt.label), elapsed, size, e.connect, e.timeout,
                       error_chain(e), id);
    } else if (plan.mode == RelayMode::Streamed && local) {
        logging::error(kServer,
                       "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): "
                       "{} — falling back to remote{}",
                       logging::clip(plan.client_model), elapsed, e.connect, e.timeout,
                       error_chain(e), id);
    } else if (plan.mode == RelayMode::Streamed && attempt.kind == AttemptKind::Remote) {
        logging::error(kServer,
                       "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} "
                       "connect={} timeout={} body={} decode={}): {} | debug: {}{}",
                       logging::clip(attempt.label), elapsed, size, e.connect, e.timeout, e.body,
                       e.decode, error_chain(e), e.debug(), id);
    }
}

}  // namespace

boost::asio::awaitable<AttemptOutcome> call_upstream(const AppState& state, const RoutePlan& plan,
                                                     const Attempt& attempt,
                                                     ChatCompletionRequest& request, bool last,
                                                     RelayProgress& progress) {
    // Measured before the body is built, because the last attempt takes the request's contents and
    // would leave nothing reliable to measure.
    std::size_t size = approximate_size(request);
    std::string body =
        last ? take_edited_body(request, attempt.edits) : edited_body(request, attempt.edits);
    // The guard works on the body after the attempt's edits, and only when it leaves for something
    // other than the local server, which gets its body without this step.
    if (attempt.kind != AttemptKind::Local) body = guard_body(plan, std::move(body));
    auto start = std::chrono::steady_clock::now();
    if (progress.meter) {
        // Runs for each attempt, so after a fallback the ledger shows the reason that led to the
        // attempt made last.
        if (auto& trace = progress.meter->trace) {
            trace->planned(plan.client_model, plan.rule, plan.intent, progress.fallback);
        }
        // The attempt's kind is tested first, the plan's mode only for attempts that are not
        // local.
        progress.meter->route(attempt.kind == AttemptKind::Local ? MetricRoute::Local
                              : plan.mode == RelayMode::Bypass   ? MetricRoute::Bypass
                                                                 : MetricRoute::Remote);
    }
    auto reply = co_await state.client->post_json(attempt.url, attempt.headers, std::move(body),
                                                  attempt.limits);
    // Placed before the result is examined so that the wait for a failed call is measured as well.
    if (progress.meter) progress.meter->waited(std::chrono::steady_clock::now() - start);
    if (reply) co_return std::move(*reply);
    const HttpError& e = reply.error();
    // Reached only when no reply came at all. A reply with an error status has already been
    // returned above, so it does not count as "not serving" here.
    if (attempt.kind == AttemptKind::Local) {
        (void)state.local->report(LocalEndpoint::Outcome::NotServing);
    }
    log_failure(plan, attempt, e, elapsed_since(start), size, request_id_of(progress));
    // The probe is started without being awaited, so the caller gets its failure without waiting
    // for the outcome.
    if (plan.mode == RelayMode::Streamed && attempt.kind == AttemptKind::Remote) {
        auto executor = co_await boost::asio::this_coro::executor;
        probe_upstream(executor, probe_target(attempt.base_url));
    }
    auto error = Error::upstream(fmt::format("{}{}", attempt.failure, e.message));
    // Taken while the error is still whole, since the next statement moves it into the failure.
    std::string detail = error.display();
    // The reason separates timeouts from everything else and is set in local terms for a remote
    // attempt too, so it is meaningful only after a local one.
    co_return std::unexpected(
        AttemptFailure{std::move(error),
                       e.timeout ? FallbackReason::LocalTimeout : FallbackReason::LocalUnreachable,
                       std::move(detail)});
}

// The result points into the plan and is valid only as long as the plan is. An overflow attempt
// wins for ContextOverflow on any route. Otherwise a plan that is not fast gets null for
// LocalStatus, so the client sees the local reply, but gets the fallback for LocalTimeout or
// BreakerOpen.
const Attempt* fallback_answering(const RoutePlan& plan, FallbackReason reason) {
    if (reason == FallbackReason::ContextOverflow && plan.overflow) return &*plan.overflow;
    if (!plan.fallback) return nullptr;
    // A reply the local server gave is the client's unless the proxy chose the local model;
    // a server that could not be reached is answered remotely either way.
    bool answered =
        reason == FallbackReason::ContextOverflow || reason == FallbackReason::LocalStatus;
    return answered && !plan.fast() ? nullptr : &plan.fallback->attempt;
}

// The route printed is the first destination, before any fallback, and a bypassed request is
// printed as "remote" with bypass=true beside it.
void log_request_line(const RequestLine& l, const RoutePlan& plan, bool goes_local) {
    logging::info(kServer,
                  "{} request: model={}, messages={}, stream={}, bypass={}, route={}, rule={}{}",
                  l.name, logging::clip(l.model), l.messages, l.stream, l.bypass,
                  goes_local ? "local" : "remote", logging::clip(plan.rule),
                  logging::RequestId{l.request_id});
}

// Needs the outcome of the local admission, so it comes after that and before the first call.
// Calling it twice would repeat the lines and could count the same fallback again.
void begin_walk(const AppState& state, const RoutePlan& plan, RelayProgress& progress,
                bool goes_local) {
    const auto id = request_id_of(progress);
    log_request_line(progress.line, plan, goes_local);
    // A decision for the local server that it was kept from (breaker, in-flight limit) did not
    // happen: told for debugging only, beside the WARN that says where the request went.
    const bool skipped = plan.local() && !goes_local;
    for (const auto& line : plan.lines) {
        logging::log(skipped ? logging::Level::Debug : logging::Level::Info, kServer, "{}{}", line,
                     id);
    }
    for (const auto& line : plan.debug_lines) logging::debug(kServer, "{}{}", line, id);
    // Counted without the WARN line of note_fallback, as no local attempt was made that could have
    // failed.
    if (plan.too_large) count_fallback(state, progress, FallbackReason::TooLarge);
}

// The statistics add up every fallback, while the progress keeps only the latest: two in one
// request count twice, but the reply's header names the second.
void count_fallback(const AppState& state, RelayProgress& progress, FallbackReason reason) {
    state.stats->count_fallback(reason);
    progress.fallback = reason;
}

// Appends without looking for existing headers, so it should run once per reply, with the attempt
// that really answered. Every kind other than Local is reported as "remote", bypassed requests
// included.
void add_route_headers(const RoutePlan& plan, const Attempt& attempt, const RelayProgress& progress,
                       net::Headers& to) {
    to.push_back({"x-talvorin-routed-to", attempt.kind == AttemptKind::Local ? "local" : "remote"});
    if (!plan.intent.empty()) to.push_back({"x-talvorin-intent", std::string(plan.intent)});
    to.push_back({"x-talvorin-route-rule", std::string(plan.rule)});
    if (progress.fallback)
        to.push_back({"x-talvorin-fallback", std::string(reason_name(*progress.fallback))});
    // What the guard did concerns the remote: a local answer of a redacted request had none.
    if (plan.guard &&
        (attempt.kind != AttemptKind::Local || plan.guard->action == guard::Action::Local)) {
        to.push_back({"x-talvorin-guard", plan.guard->header()});
    }
}

// Adds nothing when the id is empty, when the upstream sent its own x-request-id, or when the
// reply already carries the proxy's header, so a repeated call does no harm.
void add_request_id(const RelayProgress& progress, const net::Headers& upstream, net::Headers& to) {
    const auto& id = progress.line.request_id;
    if (id.empty() || net::find_header(upstream, "x-request-id") ||
        net::find_header(to, "x-talvorin-request-id"))
        return;
    to.push_back({"x-talvorin-request-id", id});
}

void note_fallback(const AppState& state, const RoutePlan& plan, RelayProgress& progress,
                   FallbackReason reason, std::string_view detail) {
    count_fallback(state, progress, reason);
    // Tests the route first and the mode second: a plan that is not fast reads "Local route"
    // whether it streams or not.
    std::string_view prefix = !plan.fast()                       ? "Local route"
                              : plan.mode == RelayMode::Streamed ? "Fast routing"
                                                                 : "Fast routing (non-stream)";
    // For these two reasons the local server was never called, so there is no error to quote and
    // the detail is left unused.
    if (reason == FallbackReason::BreakerOpen || reason == FallbackReason::Busy) {
        logging::warn(kServer, "{}: local LLM skipped (reason={}), going remote{}", prefix,
                      reason_name(reason), request_id_of(progress));
        return;
    }
    logging::warn(kServer, "{}: local LLM unavailable (reason={}: {}), falling back to remote{}",
                  prefix, reason_name(reason), detail, request_id_of(progress));
}

// On success the slot is moved out and belongs to the caller. A refusal returns its reason at
// once, even when it also starts a probe.
std::expected<LocalEndpoint::Slot, FallbackReason> admit_local(
    const std::shared_ptr<const AppState>& state, const RoutePlan& plan,
    const boost::asio::any_io_executor& executor) {
    auto admitted = state->local->admit(plan.fast());
    if (admitted) return std::move(*admitted);
    // The refusal itself says whether a probe is due, so refused requests do not each start one.
    // The shared state is handed on because the probe is separate from this request.
    if (admitted.error().probe) start_local_probe(state, executor, LocalProbe::Cooldown);
    return std::unexpected(admitted.error().reason);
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

// Adds up the messages' text lengths and leaves out everything else in the request, such as the
// JSON around them. Messages of 1200 and 300 bytes give 1500, and no messages give 0.
std::size_t approximate_size(const ChatCompletionRequest& request) {
    std::size_t n = 0;
    for (const auto& m : request.messages) n += m.text_length;
    return n;
}

// Joins code and phrase, so 404 reads "404 Not Found".
std::string status_text(int status) {
    return fmt::format("{} {}", status, net::reason_phrase(status));
}

namespace {

net::Response as_response(ErrorReply reply) {
    return net::Response::text(reply.status, std::move(reply.body), reply.content_type);
}

}  // namespace

// Uses the protocol's refusal shape, where both error_reply overloads use its relay_error shape.
// The two may differ within one protocol, so they are not interchangeable.
net::Response refusal_reply(const ProtocolSpec& protocol, int status, std::string_view code,
                            std::string_view message) {
    return as_response(protocol.refusal(status, code, message));
}

net::Response error_reply(const ProtocolSpec& protocol, int status, std::string_view code,
                          std::string_view message) {
    return as_response(protocol.relay_error(status, code, message));
}

// Takes status, code and message from the error itself, so the client reads the same display text
// that call_upstream keeps as the failure's detail.
net::Response error_reply(const ProtocolSpec& protocol, const Error& error) {
    return as_response(protocol.relay_error(error.status(), error.code(), error.display()));
}

}  // namespace talvorin
