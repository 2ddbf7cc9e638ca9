// Routing by exact path for every method and the cross-origin policy around it; the model
// endpoints' paths come from the protocol registry.
#include "server/routes.hpp"

#include <fmt/format.h>
#include <unordered_set>
#include <utility>

#include "ascii.hpp"
#include "guard/verdict.hpp"
#include "json_out.hpp"
#include "net/coro.hpp"
#include "server/cors.hpp"
#include "server/intake.hpp"
#include "server/passthrough.hpp"
#include "server/ui_page.hpp"
#include "server/ui_trace.hpp"

namespace talvorin {
namespace {

using net::Request;
using net::Response;

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";

// The status is fixed text: it says "healthy" whatever the local endpoint's snapshot holds, so a
// caller who cares about the local model must read `local_endpoint`.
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
    // The finding counts are rendered apart from the registry and appended, so both parts have to
    // be in the same text exposition format.
    body += guard::render_finding_counts();
    return Response::text(200, std::move(body), "text/plain; version=0.0.4; charset=utf-8");
}

// The switch has no default, so a compiler can warn when a `MetricRoute` is added without a
// counterpart here; the last return only covers values outside the enumeration.
DecisionRoute decision_route(MetricRoute route) {
    switch (route) {
        case MetricRoute::None: return DecisionRoute::None;
        case MetricRoute::Local: return DecisionRoute::Local;
        case MetricRoute::Remote: return DecisionRoute::Remote;
        case MetricRoute::Bypass: return DecisionRoute::Bypass;
    }
    return DecisionRoute::None;
}

// The head is ready: the trace takes its route, status and the proxy's own time, and goes with
// a streamed body to its end.
void trace_head(RequestMeter& meter, Response& response) {
    // Without the UI no trace was made in `route`, and there is nothing to record.
    if (!meter.trace) return;
    MetricRoute route = meter.current_route();
    meter.trace->route(decision_route(route));
    // A request that took no route has no own time to show, so it stays empty rather than 0; a
    // negative reading is raised to 0.
    std::optional<double> own;
    if (route != MetricRoute::None) own = std::max(0.0, meter.own_seconds());
    meter.trace->headed(response.status, own);
    // The trace is handed over here, so this comes last: `meter.trace` must not be used
    // afterwards.
    trace_stream(response, std::move(meter.trace));
}

Response ui_page() {
    auto response = Response::text(200, std::string(ui_page_html()), "text/html; charset=utf-8");
    for (auto [name, value] : kUiPageHeaders) {
        response.headers.push_back({std::string(name), std::string(value)});
    }
    return response;
}

Response ui_data(const AppState& state) {
    // Wall-clock time in milliseconds since the epoch, against which the view is built.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto snapshot = state.stats->snapshot();
    auto body =
        render_ui_data(state.ui->view(now), {snapshot, state.config, state.local->snapshot()});
    auto response = Response::text(200, std::move(body), kJson);
    // The data changes from one request to the next, so no cache may keep a copy.
    response.headers.push_back({"cache-control", "no-store"});
    return response;
}

// Appends without looking for existing headers, so it must run once per response or the headers
// are doubled.
void add_cors(Response& r) {
    r.headers.push_back({"access-control-allow-origin", "*"});
    r.headers.push_back({"vary", std::string(kVary)});
}

}  // namespace

namespace {

// Id and owner come from the configuration and go through the JSON writer, which adds the quotes;
// `created` is the same constant for each model.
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
    // The views point into `config`, which outlives this call, so no id is copied.
    std::unordered_set<std::string_view> seen;
    auto entry = [&](std::string_view id, std::string_view owner) {
        // The first entry for an id wins: a model that is both local and listed by an upstream is
        // shown once, as "talvorin-local".
        if (seen.insert(id).second) f(id, owner);
    };
    entry(config.llm.model, "talvorin-local");
    for (const auto& u : config.upstreams) {
        for (const auto& m : u.models) {
            // A pattern stands for many models and is no id a client could ask for, so it is left
            // out.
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
        // Both digits must lie inside the string: "%2" at the end is copied as it is, while "%2F"
        // gives 2 * 16 + 15 = 47, a slash.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            // Skips the two digits, and the loop steps past the percent sign. Decoded text is not
            // read again, so "%252F" becomes "%2F".
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Decoded before the lookup, so that an id with a slash matches whether the client escaped it or
// not.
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
        // `exchange` returns true only for the first model, so commas stand between entries and
        // none leads.
        if (!std::exchange(first, false)) out += ',';
        append_model(out, id, owner);
    });
    out += R"(],"object":"list"})";
    return out;
}

// The id must match exactly, case included. A model that only a pattern covers is not listed, and
// yields nullopt.
std::optional<std::string> build_model(const Config& config, std::string_view id) {
    std::optional<std::string> found;
    for_each_model(config, [&](std::string_view m, std::string_view owner) {
        if (!found && m == id) append_model(found.emplace(), m, owner);
    });
    return found;
}

// State and request are taken by value so that they live in the coroutine's frame across each
// suspension.
boost::asio::awaitable<Response> route(std::shared_ptr<const AppState> state, Request req) {
    const auto& server = state->config.server;
    const std::string* host = net::find_header(req.headers, "host");
    // A missing Host header is checked as an empty name, not waved through.
    if (!host_allowed(host ? *host : "", state->bind_loopback, state->bind_host, server)) {
        co_return Response::text(403, "Host not allowed", kPlain);
    }
    // Only a request that carries an Origin is checked here. Both refusals return before
    // `add_cors`, so they go without the cross-origin headers.
    if (const std::string* origin = net::find_header(req.headers, "origin");
        origin && !origin_allowed(*origin, server)) {
        co_return Response::text(403, "Origin not allowed", kPlain);
    }
    Response response;
    // A preflight is answered for any path, known or not, and never reaches the endpoints.
    if (req.method == "OPTIONS") {
        response.status = 200;
        add_cors(response);
        response.headers.push_back({"access-control-allow-methods", "GET,POST,OPTIONS"});
        response.headers.push_back({"access-control-allow-headers", "*"});
        co_return response;
    }
    // `path` views into `req`, so it must not be read once `req` has been moved into a handler.
    // Only the query is cut: "/stats?x=1" routes as "/stats".
    std::string_view path = req.target;
    path = path.substr(0, path.find('?'));
    if (const EndpointInfo* endpoint = endpoint_for_path(path)) {
        // The meter stays in this frame while `intake` works through the pointer. The trace must
        // be attached before that call, and `trace_head` needs the response it returns.
        RequestMeter meter(state->metrics, endpoint->endpoint);
        if (server.ui) meter.trace = std::make_shared<RequestTrace>(state->ui, endpoint->endpoint);
        response = co_await intake(state, *endpoint, std::move(req), &meter);
        trace_head(meter, response);
        meter.finish(response);
    } else if (server.passthrough && passthrough_path(path)) {
        RequestMeter meter(state->metrics, Endpoint::Other);
        response = co_await passthrough(state, std::move(req), &meter);
        meter.finish(response);
    } else if (path == "/metrics") {
        response = metrics(*state);
    } else if (path == "/v1/models") {
        response = Response::text(200, build_models_list(state->config), kJson);
    } else if (path.starts_with("/v1/models/") && path.size() > 11) {
        // 11 is the length of "/v1/models/"; with nothing after the slash, the path ends in the
        // 404 below.
        response = model_object(state->config, path.substr(11));
    } else if (path == "/health") {
        response = health(*state);
    } else if (path == "/stats") {
        response = stats(*state);
    } else if (server.ui && path == "/ui") {
        response = ui_page();
    } else if (server.ui && path == "/ui/data") {
        response = ui_data(*state);
    } else {
        response.status = 404;
    }
    add_cors(response);
    co_return response;
}

}  // namespace talvorin
