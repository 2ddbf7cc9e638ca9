// The non-streaming relays: to the local model, and to a remote upstream in its routed and
// bypass variants. Replies pass through byte for byte; statistics are taken under short
// write locks, never across a network wait.
#include "server/relays.hpp"

#include <boost/json/parse.hpp>
#include <algorithm>
#include <fmt/format.h>
#include <mutex>

#include "ascii.hpp"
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

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Headers the proxy sets itself, or that concern only the connection to the proxy.
bool kept_back(std::string_view name) {
    return one_of(name, {"connection", "keep-alive", "proxy-connection", "proxy-authorization",
                         "proxy-authenticate", "te", "trailer", "transfer-encoding", "upgrade",
                         "host", "content-length", "content-type", "expect", "accept-encoding",
                         "cookie", "origin", "referer", "user-agent", "http2-settings"}) ||
           name.starts_with("x-talvorin-") || name.starts_with(':');
}

bool credential(std::string_view name) {
    return one_of(name, {"authorization", "x-api-key", "api-key", "x-goog-api-key"});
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
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            if (!token.empty()) hop.push_back(ascii::lower(token));
            v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        }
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
        h.push_back({"authorization", fmt::format("Bearer {}", *selection.api_key)});
        if (source) *source = "upstream-config";
    } else {
        h.insert(h.end(), client.credentials.begin(), client.credentials.end());
        if (source) *source = client.credentials.empty() ? "none" : "client-passthrough";
    }
    if (selection.user_agent) h.push_back({"user-agent", *selection.user_agent});
    h.insert(h.end(), client.forwarded.begin(), client.forwarded.end());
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

void copy_reply_headers(const net::Headers& from, net::Headers& to) {
    for (const auto& h : from) {
        std::string name = ascii::lower(h.name);
        if (is_rate_limit_header(h.name, h.value) ||
            one_of(name, {"x-request-id", "request-id", "retry-after", "retry-after-ms"}) ||
            name.starts_with("openai-") || name.starts_with("anthropic-")) {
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

boost::asio::awaitable<RelayResult> local_llm_passthrough(std::shared_ptr<const AppState> state,
                                                          std::string body, std::string query) {
    std::string label = modified_model_name(state->config.llm.model);
    auto start = std::chrono::steady_clock::now();
    std::string url = with_query(state->config.llm.endpoint, query);
    auto reply = co_await state->client->post_json(std::move(url), {}, std::move(body));
    if (!reply) {
        const auto& e = reply.error();
        logging::error(logging::kServer,
                       "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", label,
                       elapsed_since(start), e.connect, e.timeout, error_chain(e));
        co_return std::unexpected(Error::upstream("Failed to call local LLM: " + e.message));
    }
    int status = reply->status();
    auto reply_body = co_await read_body(*reply, "local LLM");
    if (!reply_body) co_return std::unexpected(std::move(reply_body.error()));
    if (auto usage = usage_from_body(*reply_body)) {
        std::unique_lock lock(state->stats->lock);
        state->stats->stats.record_llm(label, usage->first, usage->second);
    }
    logging::info(logging::kServer, "Local LLM complete (model={} elapsed={:.1f}s)", label,
                  elapsed_since(start));
    auto response = net::Response::text(status, std::move(*reply_body), kJson);
    copy_reply_headers(reply->headers(), response.headers);
    co_return response;
}

boost::asio::awaitable<RelayResult> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, std::string body, std::string model,
    std::size_t text_bytes, ClientContext client) {
    std::string label = modified_model_name(model);
    auto selection = state->config.resolve_upstream(label);
    std::string url = with_query(fmt::format("{}/chat/completions", selection.base_url), client.query);
    std::size_t size = text_bytes;
    auto start = std::chrono::steady_clock::now();
    auto reply = co_await state->client->post_json(
        std::move(url), upstream_headers(selection, client), std::move(body));
    if (!reply) {
        const auto& e = reply.error();
        logging::error(logging::kServer,
                       "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} "
                       "connect={} timeout={}): {}",
                       label, elapsed_since(start), size, e.connect, e.timeout, error_chain(e));
        co_return std::unexpected(Error::upstream("Failed to call upstream: " + e.message));
    }
    int status = reply->status();
    auto reply_body = co_await read_body(*reply, "upstream");
    if (!reply_body) co_return std::unexpected(std::move(reply_body.error()));
    if (auto usage = usage_from_body(*reply_body)) {
        std::unique_lock lock(state->stats->lock);
        state->stats->stats.record_remote(label, usage->first, usage->second);
    }
    logging::info(logging::kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})",
                  label, elapsed_since(start), status_text(status));
    auto response = net::Response::text(status, std::move(*reply_body), kJson);
    copy_reply_headers(reply->headers(), response.headers);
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
                                                         std::string body, std::string model,
                                                         ClientContext client) {
    std::string label = modified_model_name(model);
    auto selection = state->config.resolve_upstream(label);
    std::string url = with_query(fmt::format("{}/chat/completions", selection.base_url), client.query);
    auto reply = co_await state->client->post_json(
        std::move(url), upstream_headers(selection, client), std::move(body));
    if (!reply) {
        co_return std::unexpected(Error::upstream("Failed to call upstream: " + reply.error().message));
    }
    int status = reply->status();
    auto reply_body = co_await read_body(*reply, "upstream");
    if (!reply_body) co_return std::unexpected(std::move(reply_body.error()));
    auto [prompt, completion] = usage_from_body(*reply_body).value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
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
    auto response = net::Response::text(status, std::move(*reply_body), kJson);
    copy_reply_headers(reply->headers(), response.headers);
    co_return response;
}

}  // namespace talvorin
