// The non-streaming relays: to the local model, and to a remote upstream in its routed and
// bypass variants. Replies pass through byte for byte; statistics are taken under short
// write locks, never across a network wait.
#include "server/relays.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <mutex>

#include "logging.hpp"
#include "server/stats.hpp"
#include "server/truncate.hpp"

namespace talvorin {

namespace {

constexpr std::string_view kJson = "application/json";

std::uint64_t token_count(const boost::json::object& usage, std::string_view key) {
    const auto* v = usage.if_contains(key);
    if (!v) return 0;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return 0;
}

// The whole reply body, or "Failed to read {what} response: …".
boost::asio::awaitable<std::expected<std::string, Error>> read_body(net::ClientResponse& reply,
                                                                    std::string_view what) {
    auto body = co_await reply.read_all();
    if (!body) {
        co_return std::unexpected(Error::upstream(
            fmt::format("Failed to read {} response: {}", what, body.error().message)));
    }
    co_return std::move(*body);
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_from_body(std::string_view body) {
    boost::json::parse_options options;
    options.max_depth = 1024;
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec, {}, options);
    if (ec) return std::nullopt;
    std::pair<std::uint64_t, std::uint64_t> counts{0, 0};
    if (const auto* obj = v.if_object()) {
        if (const auto* usage = obj->if_contains("usage"); usage && usage->is_object()) {
            counts.first = token_count(usage->get_object(), "prompt_tokens");
            counts.second = token_count(usage->get_object(), "completion_tokens");
        }
    }
    return counts;
}

net::Headers upstream_headers(const UpstreamSelection& selection,
                              const std::optional<std::string>& authorization,
                              std::string_view* source) {
    net::Headers h;
    if (selection.api_key) {
        h.push_back({"authorization", fmt::format("Bearer {}", *selection.api_key)});
        if (source) *source = "upstream-config";
    } else if (authorization) {
        h.push_back({"authorization", *authorization});
        if (source) *source = "client-passthrough";
    } else if (source) {
        *source = "none";
    }
    if (selection.user_agent) h.push_back({"user-agent", *selection.user_agent});
    return h;
}

void copy_rate_limit_headers(const net::Headers& from, net::Headers& to) {
    for (const auto& h : from) {
        if (is_rate_limit_header(h.name, h.value)) to.push_back(h);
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
    for (const auto& m : request.messages) n += m.content.text_length();
    return n;
}

std::string status_text(int status) {
    return fmt::format("{} {}", status, net::reason_phrase(status));
}

boost::asio::awaitable<RelayResult> local_llm_passthrough(std::shared_ptr<const AppState> state,
                                                          ChatCompletionRequest request) {
    std::string label = modified_model_name(request.model);
    auto start = std::chrono::steady_clock::now();
    std::string url = state->config.llm.endpoint;
    auto reply = co_await state->client->post_json(std::move(url), {}, encode(request));
    if (!reply) {
        const auto& e = reply.error();
        logging::error(logging::kServer,
                       "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", label,
                       elapsed_since(start), e.connect, e.timeout, error_chain(e));
        co_return std::unexpected(Error::upstream("Failed to call local LLM: " + e.message));
    }
    int status = reply->status();
    auto body = co_await read_body(*reply, "local LLM");
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (auto usage = usage_from_body(*body)) {
        std::unique_lock lock(state->stats->lock);
        state->stats->stats.record_llm(label, usage->first, usage->second);
    }
    logging::info(logging::kServer, "Local LLM complete (model={} elapsed={:.1f}s)", label,
                  elapsed_since(start));
    co_return net::Response::text(status, std::move(*body), kJson);
}

boost::asio::awaitable<RelayResult> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> authorization) {
    std::string label = modified_model_name(request.model);
    auto selection = state->config.resolve_upstream(label);
    std::string url = fmt::format("{}/chat/completions", selection.base_url);
    std::size_t size = approximate_size(request);
    auto start = std::chrono::steady_clock::now();
    auto reply = co_await state->client->post_json(
        std::move(url), upstream_headers(selection, authorization), encode(request));
    if (!reply) {
        const auto& e = reply.error();
        logging::error(logging::kServer,
                       "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} "
                       "connect={} timeout={}): {}",
                       label, elapsed_since(start), size, e.connect, e.timeout, error_chain(e));
        co_return std::unexpected(Error::upstream("Failed to call upstream: " + e.message));
    }
    int status = reply->status();
    auto body = co_await read_body(*reply, "upstream");
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (auto usage = usage_from_body(*body)) {
        std::unique_lock lock(state->stats->lock);
        state->stats->stats.record_remote(label, usage->first, usage->second);
    }
    logging::info(logging::kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})",
                  label, elapsed_since(start), status_text(status));
    auto response = net::Response::text(status, std::move(*body), kJson);
    copy_rate_limit_headers(reply->headers(), response.headers);
    if (const std::string* id = net::find_header(reply->headers(), "x-request-id")) {
        response.headers.push_back({"x-talvorin-request-id", *id});
    }
    auto views = header_views(reply->headers());
    {
        std::unique_lock lock(state->stats->lock);
        state->stats->stats.record_rate_limits(label, views);
    }
    co_return response;
}

boost::asio::awaitable<RelayResult> upstream_passthrough(std::shared_ptr<const AppState> state,
                                                         ChatCompletionRequest request,
                                                         std::optional<std::string> authorization) {
    std::string label = modified_model_name(request.model);
    auto selection = state->config.resolve_upstream(label);
    std::string url = fmt::format("{}/chat/completions", selection.base_url);
    auto reply = co_await state->client->post_json(
        std::move(url), upstream_headers(selection, authorization), encode(request));
    if (!reply) {
        co_return std::unexpected(Error::upstream("Failed to call upstream: " + reply.error().message));
    }
    int status = reply->status();
    auto body = co_await read_body(*reply, "upstream");
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto [prompt, completion] = usage_from_body(*body).value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
    auto views = header_views(reply->headers());
    {
        // One section, so a reader sees all four updates or none.
        std::unique_lock lock(state->stats->lock);
        auto& s = state->stats->stats;
        s.record_bypass(label);
        s.remote_input_tokens += prompt;
        s.remote_output_tokens += completion;
        auto& m = s.model(label);
        m.input_tokens += prompt;
        m.output_tokens += completion;
        s.record_rate_limits(label, views);
    }
    auto response = net::Response::text(status, std::move(*body), kJson);
    copy_rate_limit_headers(reply->headers(), response.headers);
    co_return response;
}

}  // namespace talvorin
