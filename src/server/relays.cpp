// The buffered relay: the reply body is read whole, counted and passed through byte for byte
// with the headers clients read.
#include "server/relays.hpp"

#include <fmt/format.h>

#include "logging.hpp"
#include "server/upstream_call.hpp"
#include "usage.hpp"

namespace talvorin {

namespace {

using logging::kServer;

constexpr std::string_view kJson = "application/json";

// Counts a buffered reply by its route and logs its completion.
void record_reply(const AppState& state, const RoutePlan& plan, const Attempt& attempt,
                  const net::ClientResponse& reply, std::string_view body, float elapsed,
                  net::Response& response) {
    auto usage = usage_from_body(body);
    const auto& label = attempt.label;
    auto& stats = *state.stats;
    if (attempt.kind == AttemptKind::Local) {
        if (usage) stats.record_local(label, usage->first, usage->second);
        logging::info(kServer, "Local LLM complete (model={} elapsed={:.1f}s)", label, elapsed);
        return;
    }
    auto views = header_views(reply.headers());
    if (plan.mode == RelayMode::Bypass) {
        auto [prompt, completion] = usage.value_or(TokenCounts{0, 0});
        stats.record_bypass(label, prompt, completion, views);
        return;
    }
    if (usage) stats.record_remote(label, usage->first, usage->second);
    logging::info(kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})", label,
                  elapsed, status_text(reply.status()));
    if (const std::string* id = net::find_header(reply.headers(), "x-request-id")) {
        response.headers.push_back({"x-talvorin-request-id", *id});
    }
    stats.record_rate_limits(label, views);
}

boost::asio::awaitable<RelayResult> send_buffered(std::shared_ptr<const AppState> state,
                                                  RoutePlan& plan, Attempt& attempt,
                                                  ChatCompletionRequest& request, bool last) {
    auto start = std::chrono::steady_clock::now();
    auto reply = co_await call_upstream(*state, plan, attempt, request, last);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto body = co_await reply->read_all();
    if (!body) {
        std::string_view what = attempt.kind == AttemptKind::Local ? "local LLM" : "upstream";
        co_return std::unexpected(Error::upstream(
            fmt::format("Failed to read {} response: {}", what, body.error().message)));
    }
    auto response = net::Response::text(reply->status(), std::move(*body), kJson);
    copy_reply_headers(reply->headers(), response.headers);
    record_reply(*state, plan, attempt, *reply, response.body, elapsed_since(start), response);
    co_return response;
}

}  // namespace

boost::asio::awaitable<net::Response> relay_buffered(std::shared_ptr<const AppState> state,
                                                     ChatCompletionRequest request,
                                                     RoutePlan plan) {
    for (const auto& line : plan.lines) logging::info(kServer, "{}", line);
    Fallback* fallback = plan.fallback_for(FallbackOn::LocalFailure);
    auto result = co_await send_buffered(state, plan, plan.primary, request, fallback == nullptr);
    if (!result && fallback) {
        logging::warn(
            kServer,
            "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
            result.error().display());
        result = co_await send_buffered(state, plan, fallback->attempt, request, true);
    }
    if (!result) co_return error_response(result.error());
    co_return std::move(*result);
}

}  // namespace talvorin
