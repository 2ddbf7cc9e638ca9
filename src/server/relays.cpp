// The buffered relay: the reply body is passed through byte for byte with the headers clients
// read, whole when it is small, as it arrives when not; its usage is counted on the way.
#include "server/relays.hpp"

#include <fmt/format.h>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "logging.hpp"
#include "server/guard_gate.hpp"
#include "server/local_health.hpp"
#include "server/local_reply.hpp"
#include "server/reply_stream.hpp"
#include "server/ui_trace.hpp"
#include "server/upstream_call.hpp"
#include "usage.hpp"

namespace talvorin {

namespace {

using logging::kServer;

constexpr std::string_view kJson = "application/json";
// Replies up to this size are read whole and go out in one write with the head; larger ones
// are relayed as they arrive.
constexpr std::size_t kWholeReply = 64 * 1024;

// What a relayed reply leaves behind once its body has ended: its counts and its log line.
struct ReplyRecord {
    std::shared_ptr<const AppState> state;
    RelayMode mode;
    AttemptKind kind;
    std::string label;
    std::chrono::steady_clock::time_point start;
    bool counted = true;  // a token count's reply carries no usage
    std::shared_ptr<RequestTrace> trace;
    std::string request_id;

    void finish(const net::ClientResponse& reply, std::optional<TokenCounts> usage) const {
        if (!counted) usage.reset();
        if (trace && usage) trace->usage(usage->first, usage->second);
        float elapsed = elapsed_since(start);
        auto& stats = *state->stats;
        if (kind == AttemptKind::Local) {
            if (usage) stats.record_local(label, usage->first, usage->second);
            logging::info(kServer, "Local LLM complete (model={} elapsed={:.1f}s){}",
                          logging::clip(label), elapsed, logging::RequestId{request_id});
            return;
        }
        if (mode == RelayMode::Bypass) {
            auto [prompt, completion] = usage.value_or(TokenCounts{0, 0});
            stats.record_bypass(label, prompt, completion, header_views(reply.headers()));
            return;
        }
        if (usage) stats.record_remote(label, usage->first, usage->second);
        // The status's parts, not status_text: arguments are built even when the line is not.
        logging::info(kServer, "Non-stream complete (model={} elapsed={:.1f}s status={} {}){}",
                      logging::clip(label), elapsed, reply.status(),
                      net::reason_phrase(reply.status()), logging::RequestId{request_id});
    }

    void failed(std::string_view why, std::uint64_t bytes) const {
        logging::error(
            kServer, "Non-stream reply ended early (model={} elapsed={:.1f}s bytes={}): {}{}",
            logging::clip(label), elapsed_since(start), bytes, why, logging::RequestId{request_id});
        state->stats->count_mid_stream_error(kind == AttemptKind::Local);
    }
};

// A reply too large to hold, as it goes past: its usage read by a scan of the bytes, the
// local server's request kept in flight until the end.
struct ScannedRecord {
    ReplyRecord record;
    UsageScanner scanner;
    LocalEndpoint::Slot slot;

    void seen(std::string_view chunk) { scanner.feed(chunk); }
    void finish(const net::ClientResponse& reply, std::uint64_t) {
        record.finish(reply, scanner.finish());
    }
    void failed(std::string_view why, std::uint64_t bytes) const { record.failed(why, bytes); }
};

// The head of a relayed reply: its status and the headers clients read.
net::Response reply_head(const AppState& state, const RoutePlan& plan, const Attempt& attempt,
                         const RelayProgress& progress, const net::ClientResponse& reply) {
    net::Response response;
    response.status = reply.status();
    // A relayed error is told as a stream's is, whichever relay carries it.
    if (!net::success(response.status)) {
        logging::error(kServer, "Non-stream upstream returned non-2xx: {} (model={} local={}){}",
                       status_text(response.status), plan.client_model,
                       attempt.kind == AttemptKind::Local, request_id_of(progress));
    }
    // Room for what may be copied and added (routing, request id, CORS): one allocation.
    response.headers.reserve(reply.headers().size() + 8);
    response.headers.push_back({"content-type", std::string(kJson)});
    copy_reply_headers(reply.headers(), response.headers, state.config.server.drop_reply_headers);
    add_route_headers(plan, attempt, progress, response.headers);
    if (attempt.kind == AttemptKind::Remote && plan.mode != RelayMode::Bypass) {
        if (const std::string* id = net::find_header(reply.headers(), "x-request-id")) {
            response.headers.push_back({"x-talvorin-request-id", *id});
        }
        state.stats->record_rate_limits(attempt.label, header_views(reply.headers()));
    }
    add_request_id(progress, reply.headers(), response.headers);
    return response;
}

// Sends one attempt. When a failure of the local attempt has somewhere to go (the fast
// route), a local reply outside 2xx is a failure too, decided on its head (and a 400's small
// body) before any byte goes to the client.
boost::asio::awaitable<std::expected<net::Response, AttemptFailure>> send_buffered(
    std::shared_ptr<const AppState> state, const RoutePlan& plan, const Attempt& attempt,
    ChatCompletionRequest& request, bool last, RelayProgress& progress, LocalEndpoint::Slot slot) {
    ReplyRecord record{state,
                       plan.mode,
                       attempt.kind,
                       attempt.label,
                       std::chrono::steady_clock::now(),
                       plan.endpoint->counts_usage,
                       progress.meter ? progress.meter->trace : nullptr,
                       progress.line.request_id};
    auto reply = co_await call_upstream(*state, plan, attempt, request, last, progress);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const bool local = attempt.kind == AttemptKind::Local;
    if (local) {
        auto executor = co_await boost::asio::this_coro::executor;
        report_local_status(state, executor, reply->status(), plan.protocol().protocol);
    }
    if (local && plan.fast() && !net::success(reply->status())) {
        auto text = co_await reply->read_all(kWholeReply);
        auto refusal = classify_local_reply(reply->status(), text ? *text : std::string_view());
        co_return std::unexpected(AttemptFailure{Error::upstream("local LLM refused the request"),
                                                 refusal->reason, std::move(refusal->detail)});
    }
    const auto limit = static_cast<std::size_t>(state->config.server.max_reply_bytes);
    net::Response response = reply_head(*state, plan, attempt, progress, *reply);
    // Until the first bytes go out a failure may still fall back: read what fits whole.
    std::string body;
    UsageScanner scanner(plan.protocol().io_usage_names);
    // Placeholders are restored in the whole body, so a reply to restore is read whole.
    const std::size_t whole = plan.guard && plan.guard->restore ? limit + 1 : kWholeReply;
    while (body.size() < whole) {
        auto item = co_await reply->next();
        if (auto* chunk = std::get_if<std::string>(&item)) {
            body += *chunk;
            scanner.feed(*chunk);
            if (body.size() > limit) break;
            continue;
        }
        if (std::holds_alternative<net::StreamEnd>(item)) {
            guard_reply(plan, body);
            response.body = std::move(body);
            record.finish(*reply, scanner.finish());
            co_return response;
        }
        std::string_view what = local ? "local LLM" : "upstream";
        const auto& e = std::get<HttpError>(item);
        co_return std::unexpected(AttemptFailure{
            Error::upstream(fmt::format("Failed to read {} response: {}", what, e.message)),
            e.timeout ? FallbackReason::LocalTimeout : FallbackReason::LocalUnreachable,
            e.message});
    }
    if (body.size() > limit) {
        record.failed(fmt::format("longer than server.max_reply_bytes ({})", limit), 0);
        co_return std::unexpected(AttemptFailure{
            Error::upstream(fmt::format("Upstream response larger than {} bytes", limit)),
            FallbackReason::LocalStatus, "reply too large"});
    }
    if (auto length = announced_length(reply->headers()); length && *length <= limit) {
        response.length = *length;
    }
    response.stream = std::make_unique<CappedReplyStream<ScannedRecord>>(
        std::move(*reply), std::move(body),
        ScannedRecord{std::move(record), scanner, std::move(slot)}, limit);
    co_return response;
}

}  // namespace

boost::asio::awaitable<net::Response> relay_buffered(std::shared_ptr<const AppState> state,
                                                     ChatCompletionRequest request,
                                                     RoutePlan planned, RequestMeter* meter,
                                                     RequestLine line) {
    const RoutePlan& plan = planned;
    RelayProgress progress{meter, std::nullopt, std::move(line)};
    std::optional<FallbackReason> reason;
    std::string detail;
    LocalEndpoint::Slot slot;
    if (plan.local()) {
        auto admitted = admit_local(state, plan, co_await boost::asio::this_coro::executor);
        if (admitted) {
            slot = std::move(*admitted);
        } else {
            reason = admitted.error();
        }
    }
    begin_walk(*state, plan, progress, plan.local() && !reason);
    if (!reason) {
        auto result = co_await send_buffered(state, plan, plan.primary, request, !plan.fallback,
                                             progress, std::move(slot));
        if (result) co_return std::move(*result);
        if (!fallback_answering(plan, result.error().reason)) {
            co_return error_reply(plan.protocol(), result.error().error);
        }
        reason = result.error().reason;
        detail = std::move(result.error().detail);
    }
    const Attempt* fallback = fallback_answering(plan, *reason);
    note_fallback(*state, plan, progress, *reason, detail);
    auto result = co_await send_buffered(state, plan, *fallback, request, true, progress, {});
    if (!result) co_return error_reply(plan.protocol(), result.error().error);
    co_return std::move(*result);
}

}  // namespace talvorin
