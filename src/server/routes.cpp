// Routing by exact path for every method, the cross-origin policy around it, and the
// chat intake's plain-text rejections.
#include "server/routes.hpp"

#include <fmt/format.h>
#include <unordered_set>
#include <utility>

#include "ascii.hpp"
#include "guard/verdict.hpp"
#include "json_out.hpp"
#include "net/coro.hpp"
#include "request_reader.hpp"
#include "server/chat.hpp"
#include "server/cors.hpp"
#include "server/endpoints.hpp"
#include "server/routing.hpp"

namespace talvorin {
namespace {

using net::Request;
using net::Response;

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";

Response health(const AppState& state) {
    std::string body = R"({"local_endpoint":)";
    render_local_endpoint(body, state.local->snapshot());
    body += R"(,"service":"talvorin","status":"healthy","version":"0.1.0"})";
    return Response::text(200, std::move(body), kJson);
}

Response stats(const AppState& state) {
    StatsExtras extras{net::cancelled_requests(), state.local->snapshot()};
    return Response::text(200, render_stats(state.stats->snapshot(), state.config, extras), kJson);
}

Response metrics(const AppState& state) {
    auto snapshot = state.stats->snapshot();
    std::string body = state.metrics->render({snapshot, state.config, state.local->snapshot(),
                                              net::client_timeouts(), net::cancelled_requests()});
    body += guard::render_finding_counts();
    return Response::text(200, std::move(body), "text/plain; version=0.0.4; charset=utf-8");
}

// Not a coroutine: the intake's checks need no waiting, and the handler's awaitable is handed
// over rather than awaited in a frame of its own.
boost::asio::awaitable<Response> chat(std::shared_ptr<const AppState> state, Request req,
                                      RequestMeter& meter) {
    if (!json_content_type(req.headers)) {
        return net::ready(
            Response::text(415, "Expected request with `Content-Type: application/json`", kPlain));
    }
    if (req.body_too_large) {
        return net::ready(Response::text(
            413, "Failed to buffer the request body: length limit exceeded", kPlain));
    }
    auto decoded = decode_request(std::move(req.body));
    if (!decoded) {
        if (decoded.error().syntax) {
            return net::ready(Response::text(
                400, "Failed to parse the request body as JSON: " + decoded.error().message,
                kPlain));
        }
        return net::ready(Response::text(
            422,
            "Failed to deserialize the JSON body into the target type: " + decoded.error().message,
            kPlain));
    }
    return chat_completions_handler(std::move(state), std::move(req.headers), std::move(req.target),
                                    std::move(*decoded), &meter);
}

void add_cors(Response& r) {
    r.headers.push_back({"access-control-allow-origin", "*"});
    r.headers.push_back({"vary", std::string(kVary)});
}

}  // namespace

namespace {

void append_model(std::string& out, std::string_view id, std::string_view owner) {
    out += R"({"created":1700000000,"id":)";
    json::append_string(out, id);
    out += R"(,"object":"model","owned_by":)";
    json::append_string(out, owner);
    out += '}';
}

// Calls `f(id, owner)` for the local model, then each upstream model once.
template <class F>
void for_each_model(const Config& config, F&& f) {
    std::unordered_set<std::string_view> seen;
    auto entry = [&](std::string_view id, std::string_view owner) {
        if (seen.insert(id).second) f(id, owner);
    };
    entry(config.llm.model, "talvorin-local");
    for (const auto& u : config.upstreams) {
        for (const auto& m : u.models) {
            if (!is_model_pattern(m)) entry(m, u.name);
        }
    }
}

// "%2F" and friends in a path segment; a malformed escape stays as written.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

Response model_object(const Config& config, std::string_view encoded_id) {
    std::string id = percent_decode(encoded_id);
    if (auto body = build_model(config, id)) return Response::text(200, std::move(*body), kJson);
    std::string body = R"({"error":{"code":"model_not_found","message":)";
    json::append_string(body, fmt::format("The model `{}` does not exist", id));
    body += "}}";
    return Response::text(404, std::move(body), kJson);
}

}  // namespace

std::string build_models_list(const Config& config) {
    std::string out = R"({"data":[)";
    bool first = true;
    for_each_model(config, [&](std::string_view id, std::string_view owner) {
        if (!std::exchange(first, false)) out += ',';
        append_model(out, id, owner);
    });
    out += R"(],"object":"list"})";
    return out;
}

std::optional<std::string> build_model(const Config& config, std::string_view id) {
    std::optional<std::string> found;
    for_each_model(config, [&](std::string_view m, std::string_view owner) {
        if (!found && m == id) append_model(found.emplace(), m, owner);
    });
    return found;
}

boost::asio::awaitable<Response> route(std::shared_ptr<const AppState> state, Request req) {
    const auto& server = state->config.server;
    const std::string* host = net::find_header(req.headers, "host");
    if (!host_allowed(host ? *host : "", state->bind_loopback, state->bind_host, server)) {
        co_return Response::text(403, "Host not allowed", kPlain);
    }
    if (const std::string* origin = net::find_header(req.headers, "origin");
        origin && !origin_allowed(*origin, server)) {
        co_return Response::text(403, "Origin not allowed", kPlain);
    }
    Response response;
    if (req.method == "OPTIONS") {
        response.status = 200;
        add_cors(response);
        response.headers.push_back({"access-control-allow-methods", "GET,POST,OPTIONS"});
        response.headers.push_back({"access-control-allow-headers", "*"});
        co_return response;
    }
    std::string_view path = req.target;
    path = path.substr(0, path.find('?'));
    struct Other {
        std::string_view path;
        Endpoint endpoint;
    };
    static constexpr Other kOthers[] = {
        {"/v1/messages", Endpoint::Messages},
        {"/v1/messages/count_tokens", Endpoint::CountTokens},
        {"/v1/responses", Endpoint::Responses},
        {"/v1/completions", Endpoint::Completions},
        {"/v1/embeddings", Endpoint::Embeddings},
    };
    const Other* other = nullptr;
    for (const auto& o : kOthers) {
        if (path == o.path) other = &o;
    }
    if (path == "/v1/chat/completions" || other) {
        RequestMeter meter(state->metrics, other ? other->endpoint : Endpoint::Chat);
        if (other) {
            response = co_await endpoint_handler(state, other->endpoint, std::move(req), &meter);
        } else {
            response = co_await chat(state, std::move(req), meter);
        }
        meter.finish(response);
    } else if (path == "/metrics") {
        response = metrics(*state);
    } else if (path == "/v1/models") {
        response = Response::text(200, build_models_list(state->config), kJson);
    } else if (path.starts_with("/v1/models/") && path.size() > 11) {
        response = model_object(state->config, path.substr(11));
    } else if (path == "/health") {
        response = health(*state);
    } else if (path == "/stats") {
        response = stats(*state);
    } else {
        response.status = 404;
    }
    add_cors(response);
    co_return response;
}

}  // namespace talvorin
