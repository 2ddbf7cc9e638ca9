#include "server/endpoints.hpp"

#include <fmt/format.h>

#include "json_out.hpp"
#include "json_reader.hpp"
#include "logging.hpp"
#include "server/routing.hpp"
#include "server/sse_tap.hpp"
#include "server/truncate.hpp"
#include "server/upstream_call.hpp"
#include "usage.hpp"

namespace talvorin {

namespace {

using logging::kServer;

constexpr std::string_view kJson = "application/json";

// An error in the endpoint's own shape: Messages clients read Anthropic's, the others the
// proxy's JSON error body.
net::Response error_reply(Protocol protocol, int status, std::string_view type,
                          std::string_view code, std::string_view message) {
    std::string body;
    if (protocol == Protocol::Messages) {
        body = R"({"type":"error","error":{"type":)";
        json::append_string(body, type);
        body += R"(,"message":)";
        json::append_string(body, message);
        body += "}}";
    } else {
        body = R"({"error":{"code":)";
        json::append_string(body, code);
        body += R"(,"message":)";
        json::append_string(body, message);
        body += "}}";
    }
    return net::Response::text(status, std::move(body), kJson);
}

struct Head {
    std::string model;
    bool stream = false;
    bool has_stream_options = false;
    std::size_t object_end = 0;  // the offset of the body's closing brace
};

struct Refusal {
    int status;
    std::string message;
};

// The body's model and stream flag; the whole body is validated as one JSON object.
std::expected<Head, Refusal> read_head(std::string_view body) {
    json::Reader r(body);
    Head head;
    bool has_model = false;
    bool ok = r.consume('{', "an object", "expected a JSON object");
    if (ok) {
        ok = r.object_members([&](const std::string& key) {
            if (key == "model" && r.peek() == '"') {
                has_model = true;
                return r.read_string(head.model);
            }
            if (key == "stream" && (r.peek() == 't' || r.peek() == 'f'))
                head.stream = r.peek() == 't';
            if (key == "stream_options") head.has_stream_options = true;
            return r.skip_value();
        });
        head.object_end = static_cast<std::size_t>(r.position() - body.data()) - 1;
    }
    if (ok && r.peek() != '\0') ok = r.fail_syntax("trailing characters");
    if (!ok) {
        return std::unexpected(
            Refusal{400, "Failed to parse the request body as JSON: " + r.message()});
    }
    if (!has_model) {
        return std::unexpected(Refusal{422, "The request body needs a `model` given as a string"});
    }
    return head;
}

Endpoint endpoint_of(Protocol protocol, bool count_tokens) {
    switch (protocol) {
        case Protocol::Messages: return count_tokens ? Endpoint::CountTokens : Endpoint::Messages;
        case Protocol::Responses: return Endpoint::Responses;
        case Protocol::Completions: return Endpoint::Completions;
        case Protocol::Embeddings: return Endpoint::Embeddings;
        case Protocol::Chat: break;
    }
    return Endpoint::Chat;
}

}  // namespace

boost::asio::awaitable<net::Response> protocol_handler(std::shared_ptr<const AppState> state,
                                                       Protocol protocol, bool count_tokens,
                                                       net::Request req) {
    const auto& config = state->config;
    if (!json_content_type(req.headers)) {
        co_return error_reply(protocol, 415, "invalid_request_error", "UNSUPPORTED_MEDIA_TYPE",
                              "Expected request with `Content-Type: application/json`");
    }
    if (req.body_too_large) {
        co_return error_reply(protocol, 413, "request_too_large", "PAYLOAD_TOO_LARGE",
                              "Failed to buffer the request body: length limit exceeded");
    }
    auto head = read_head(req.body);
    if (!head) {
        co_return error_reply(protocol, head.error().status, "invalid_request_error",
                              "INVALID_REQUEST", head.error().message);
    }
    state->stats->count_request(endpoint_of(protocol, count_tokens));
    auto client = client_context(req.headers, req.target, config.server.drop_request_headers);
    std::string path(protocol_path(protocol));
    if (count_tokens) path += "/count_tokens";
    const bool stream = head->stream && !count_tokens;
    const bool local = head->model == config.llm.model && speaks(config.llm.protocols, protocol);
    // A streamed completion is asked for its usage, as chat is; the report that answers is
    // read and not relayed.
    const bool hide_usage =
        stream && protocol == Protocol::Completions && !head->has_stream_options;
    if (hide_usage) {
        req.body.insert(head->object_end, R"(,"stream_options":{"include_usage":true})");
    }
    std::string name(protocol_name(protocol));
    std::string label = modified_model_name(head->model);
    std::string url;
    net::Headers headers;
    EndpointTimeouts timeouts;
    if (local) {
        url = with_query(config.llm.local_base_url() + path, client.query);
        headers = local_headers(config.llm);
        timeouts = config.llm.timeouts;
    } else {
        auto selection = config.resolve_protocol(protocol, head->model);
        if (!selection) {
            co_return error_reply(
                protocol, 501, "not_found_error", "PROTOCOL_NOT_SERVED",
                fmt::format("No configured endpoint speaks the {} protocol", name));
        }
        url = with_query(selection->base_url + path, client.query);
        headers = upstream_headers(*selection, client);
        timeouts = selection->timeouts;
    }
    logging::info(kServer, "{} request: model={}, stream={}, route={}",
                  count_tokens ? "count_tokens" : name, logging::clip(head->model), stream,
                  local ? "local" : "remote");
    auto limits = limits_for(config, timeouts, stream ? RelayMode::Streamed : RelayMode::Buffered);
    LocalEndpoint::Slot slot;
    if (local) {
        if (auto admitted = state->local->admit(false)) slot = std::move(*admitted);
    }
    auto start = std::chrono::steady_clock::now();
    auto reply = co_await state->client->post_json(std::move(url), std::move(headers),
                                                   std::move(req.body), limits);
    if (!reply) {
        if (local) state->local->report(LocalEndpoint::Outcome::NotServing);
        logging::error(kServer, "{} request failed (model={} local={} elapsed={:.1f}s): {}", name,
                       label, local, elapsed_since(start), error_chain(reply.error()));
        co_return error_reply(protocol, 502, "api_error", "UPSTREAM_ERROR",
                              "Upstream error: " + reply.error().message);
    }
    if (local) state->local->report(status_outcome(reply->status()));
    net::Response response;
    response.status = reply->status();
    const std::string* type = net::find_header(reply->headers(), "content-type");
    response.headers.push_back(
        {"content-type", type ? *type : std::string(stream ? "text/event-stream" : kJson)});
    copy_reply_headers(reply->headers(), response.headers);
    if (!local) state->stats->record_rate_limits(label, header_views(reply->headers()));
    if (stream) {
        state->stats->record_stream(label, local);
        response.headers.push_back({"cache-control", "no-cache"});
        response.stream = std::make_unique<SseTapStream>(
            std::move(*reply), state->stats, label, local, hide_usage, std::move(slot), protocol);
        co_return response;
    }
    auto body = co_await reply->read_all(config.server.max_reply_bytes);
    if (!body) {
        logging::error(kServer, "{} reply failed (model={} local={}): {}", name, label, local,
                       error_chain(body.error()));
        co_return error_reply(protocol, 502, "api_error", "UPSTREAM_ERROR",
                              "Upstream error: " + body.error().message);
    }
    if (!count_tokens) {
        bool io_names = protocol == Protocol::Messages || protocol == Protocol::Responses;
        if (auto usage = usage_from_reply(*body, io_names)) {
            if (local) {
                state->stats->record_local(label, usage->first, usage->second);
            } else {
                state->stats->record_remote(label, usage->first, usage->second);
            }
        }
    }
    logging::info(kServer, "{} complete (model={} local={} elapsed={:.1f}s status={})", name, label,
                  local, elapsed_since(start), status_text(response.status));
    response.body = std::move(*body);
    co_return response;
}

}  // namespace talvorin
