// The pass-through. Nothing of the request is read but its `model` (to choose the upstream)
// and nothing of the reply but its length: bodies go as they are, both ways, under the same
// limits, forwarding rules and cancellation as the model endpoints.
#include "server/passthrough.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "host_port.hpp"
#include "logging.hpp"
#include "server/forwarding.hpp"
#include "server/guard_gate.hpp"
#include "server/intake.hpp"
#include "server/reply_stream.hpp"
#include "server/routing.hpp"
#include "server/upstream_call.hpp"

namespace talvorin {

namespace {

using logging::kServer;

constexpr std::string_view kV1 = "/v1/";
// The trailing slash matters: /v1/messages/batches is in this family, while the bare /v1/messages
// does not match the prefix.
constexpr std::string_view kMessagesFamily = "/v1/messages/";

UpstreamSelection selection_of(const UpstreamConfig& u) {
    return UpstreamSelection{u.url, u.api_key, u.user_agent, u.timeouts, u.auth_header};
}

// An upstream that speaks something besides Messages: the OpenAI-style family's.
bool speaks_openai_family(const UpstreamConfig& u) {
    // One protocol other than "messages" is enough, so an upstream listing both still qualifies;
    // an empty list gives false.
    return std::any_of(u.protocols.begin(), u.protocols.end(),
                       [](const std::string& p) { return p != "messages"; });
}

// The body's top-level `model`, when the body is a JSON object that names one.
std::string body_model(const net::Headers& headers, std::string_view body) {
    if (body.empty() || !json_content_type(headers)) return {};
    boost::json::parse_options options;
    // A body nested deeper than this sets `ec` and is then treated as naming no model; it is not
    // refused for it.
    options.max_depth = 256;
    boost::system::error_code ec;
    // With `ec` passed in, malformed JSON is reported there and nothing is thrown, so a broken
    // body still goes on to be routed without a model.
    auto v = boost::json::parse(body, ec, {}, options);
    if (ec || !v.is_object()) return {};
    const auto* model = v.get_object().if_contains("model");
    return model && model->is_string() ? std::string(model->get_string()) : std::string();
}

// Builds a refusal in the error shape of the path's family, so a client of either family can parse
// it. An empty `id` adds no header.
net::Response refusal(Protocol family, int status, std::string_view code, std::string message,
                      std::string_view id) {
    logging::info(kServer, "Pass-through refused: {} ({}){}", status_text(status), message,
                  logging::RequestId{id});
    auto reply = refusal_reply(protocol_info(family), status, code, message);
    if (!id.empty()) reply.headers.push_back({"x-talvorin-request-id", std::string(id)});
    return reply;
}

// What a relayed reply's end tells the log.
struct PassthroughRecord {
    std::string method;
    std::string path;
    int status = 0;
    std::chrono::steady_clock::time_point start;
    std::string request_id;

    // CappedReplyStream calls this for each chunk; nothing is kept, because the stream counts the
    // bytes itself and no usage is read here.
    void seen(std::string_view) const {}
    // The stream calls this form, with the reply; the one below also serves replies that have no
    // body and so never get a stream.
    void finish(const net::ClientResponse&, std::uint64_t bytes) const { finish(bytes); }
    void finish(std::uint64_t bytes) const {
        logging::info(kServer, "Pass-through complete ({} {} elapsed={:.1f}s status={} bytes={}){}",
                      method, path, elapsed_since(start), status_text(status), bytes,
                      logging::RequestId{request_id});
    }
    // `bytes` counts what was relayed before the end: a chunk that crosses the limit is not
    // included.
    void failed(std::string_view why, std::uint64_t bytes) const {
        logging::error(
            kServer, "Pass-through reply ended early ({} {} elapsed={:.1f}s bytes={}): {}{}",
            method, path, elapsed_since(start), bytes, why, logging::RequestId{request_id});
    }
};

// The comparison is case-sensitive and the list is closed: HEAD and OPTIONS, for instance, are
// answered with 405 by passthrough().
bool relayed_method(std::string_view m) {
    return m == "GET" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

}  // namespace

bool passthrough_path(std::string_view path) {
    if (!path.starts_with(kV1) || path.size() == kV1.size()) return false;
    // Both tests are needed: a lone prefix test on "/v1/models" would also claim a path such as
    // /v1/modelsets.
    if (path == "/v1/models" || path.starts_with("/v1/models/")) return false;
    return endpoint_for_path(path) == nullptr;
}

PassthroughTarget passthrough_target(const Config& config, std::string_view path,
                                     std::string_view model) {
    PassthroughTarget t;
    if (path.starts_with(kMessagesFamily)) {
        t.family = Protocol::Messages;
        // Once in the Messages family a path never falls through to server.upstream_url below;
        // with no Messages upstream the result stays empty and passthrough() answers 404.
        if (const auto* u = config.upstream_for(model, Protocol::Messages)) {
            t.upstream = selection_of(*u);
            return t;
        }
        // Batches and the like name no model: the first upstream that speaks Messages.
        for (const auto& u : config.upstreams) {
            if (speaks(u.protocols, Protocol::Messages)) {
                t.upstream = selection_of(u);
                break;
            }
        }
        return t;
    }
    if (!model.empty()) {
        // A model whose upstream speaks only Messages is not used for this family; the request
        // then goes to the default below, if one is set.
        if (const auto* u = config.upstream_for(model, std::nullopt);
            u && speaks_openai_family(*u)) {
            t.upstream = selection_of(*u);
            return t;
        }
    }
    if (!config.server.upstream_url.empty()) {
        // The default upstream has only a URL: no key or user agent of its own, and default
        // timeouts.
        t.upstream = UpstreamSelection{
            config.server.upstream_url, std::nullopt, std::nullopt, {}, "authorization"};
    }
    return t;
}

// `state` and `req` are taken by value so that they live in the coroutine across its suspensions;
// `meter` is a bare pointer and must outlive the call. The path must already have passed
// passthrough_path().
boost::asio::awaitable<net::Response> passthrough(std::shared_ptr<const AppState> state,
                                                  net::Request req, RequestMeter* meter) {
    const auto& config = state->config;
    std::string_view target = req.target;
    std::string path(target.substr(0, target.find('?')));
    // Chosen before any check, since every refusal below needs the family for its error shape.
    auto where = passthrough_target(config, path, body_model(req.headers, req.body));
    const Protocol family = where.family;
    const std::string id =
        config.logging.include_request_id ? request_id_for(req.headers) : std::string();
    if (!relayed_method(req.method)) {
        co_return refusal(
            family, 405, "METHOD_NOT_ALLOWED",
            fmt::format("{} is not relayed to upstreams", logging::clip(req.method, 16)), id);
    }
    if (req.body_too_large) {
        co_return refusal(family, 413, "PAYLOAD_TOO_LARGE",
                          "Failed to buffer the request body: length limit exceeded", id);
    }
    if (!where.upstream) {
        co_return refusal(family, 404, "NOT_FOUND",
                          fmt::format("No upstream serves {}", logging::clip(path)), id);
    }
    const auto& upstream = *where.upstream;
    // Counted only past the three refusals above; a request the guard blocks next is still
    // counted.
    state->stats->count_request(Endpoint::Other);
    // What leaves for a remote API is scanned as every model request is (a batch carries
    // whole conversations, an upload whole files); a placeholder keeps a body's framing.
    std::string guard_header;
    // Must run before the body is moved into send(). A returned reply is the client's answer and
    // nothing is sent upstream; otherwise `guard_header` may be filled for the reply's head.
    if (auto blocked = guard_passthrough(config, family, req.body, guard_header)) {
        co_return std::move(*blocked);
    }
    auto client = client_context(req.headers, req.target, config.server.drop_request_headers);
    net::Headers headers = upstream_headers(upstream, client);
    // The body goes as it came, so its type does too (multipart uploads among them).
    if (const std::string* type = net::find_header(req.headers, "content-type")) {
        headers.push_back({"content-type", *type});
    }
    // The upstream's base URL ends in /v1 as the path begins with it.
    std::string url = with_query(upstream.base_url + path.substr(3), client.query);
    const logging::RequestId tag{id};
    logging::info(kServer, "Pass-through request: {} {} → {}{}", req.method, logging::clip(path),
                  redact_userinfo(upstream.base_url), tag);
    auto limits = limits_for(config, upstream.timeouts, RelayMode::Buffered);
    auto start = std::chrono::steady_clock::now();
    if (meter) meter->route(MetricRoute::Remote);
    // The body is moved away here, so nothing after this may read `req.body`; the method and path
    // stay usable for the logs.
    auto reply =
        co_await state->client->send(req.method, url, headers, std::move(req.body), limits);
    // Told before the result is checked, so the wait of a failed call counts too.
    if (meter) meter->waited(std::chrono::steady_clock::now() - start);
    if (!reply) {
        const auto& e = reply.error();
        logging::error(kServer,
                       "Pass-through failed ({} {} elapsed={:.1f}s connect={} timeout={}): {}{}",
                       req.method, logging::clip(path), elapsed_since(start), e.connect, e.timeout,
                       error_chain(e), tag);
        // The client gets the short message; the full error chain goes only to the log above.
        auto error = Error::upstream(fmt::format("Failed to call upstream: {}", e.message));
        co_return error_reply(protocol_info(family), error);
    }
    const int status = reply->status();
    // Only logged: an upstream's error status and body are still relayed to the client as they
    // are.
    if (!net::success(status)) {
        logging::error(kServer, "Pass-through upstream returned non-2xx: {} ({} {}){}",
                       status_text(status), req.method, logging::clip(path), tag);
    }
    net::Response response;
    response.status = status;
    copy_reply_headers(reply->headers(), response.headers, config.server.drop_reply_headers, true);
    if (!guard_header.empty()) response.headers.push_back({"x-talvorin-guard", guard_header});
    // The proxy's own id is added only when the upstream sent no x-request-id.
    if (!id.empty() && !net::find_header(reply->headers(), "x-request-id")) {
        response.headers.push_back({"x-talvorin-request-id", id});
    }
    if (status == 204 || status == 304) {
        // No body may follow these heads.
        PassthroughRecord{req.method, logging::clip(path), status, start, id}.finish(0);
        co_return response;
    }
    const auto limit = static_cast<std::size_t>(config.server.max_reply_bytes);
    // A length above the limit is not announced, since the stream would be cut before reaching it:
    // with a limit of 100 and 150 announced, the reply goes out without a length.
    if (auto length = announced_length(reply->headers()); length && *length <= limit) {
        response.length = *length;
    }
    PassthroughRecord record{req.method, logging::clip(path), status, start, id};
    // The stream takes over the reply and the record, so the closing log line is written when the
    // body ends, after this coroutine has returned. The empty string means no bytes were read
    // beforehand.
    response.stream = std::make_unique<CappedReplyStream<PassthroughRecord>>(
        std::move(*reply), std::string(), std::move(record), limit);
    co_return response;
}

}  // namespace talvorin
