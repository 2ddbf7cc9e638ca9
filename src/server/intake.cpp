// One order of checks for every model endpoint; the refusal texts are declared once here and
// shaped by the protocol.
#include "server/intake.hpp"

#include <fmt/format.h>
#include <chrono>
#include <random>

#include "ascii.hpp"
#include "logging.hpp"
#include "net/coro.hpp"
#include "protocols/reader.hpp"
#include "server/guard_gate.hpp"
#include "server/relays.hpp"
#include "server/routing.hpp"
#include "server/stream_relay.hpp"
#include "server/token_count.hpp"
#include "server/upstream_call.hpp"

namespace talvorin {

namespace {

struct RefusalText {
    int status;
    std::string_view code;
    std::string_view text;  // followed by the detail, or formatted with it
};

constexpr RefusalText text_of(Refusal refusal) {
    switch (refusal) {
        case Refusal::ContentType:
            return {415, "UNSUPPORTED_MEDIA_TYPE",
                    "Expected request with `Content-Type: application/json`"};
        case Refusal::TooLarge:
            return {413, "PAYLOAD_TOO_LARGE",
                    "Failed to buffer the request body: length limit exceeded"};
        case Refusal::Malformed:
            return {400, "INVALID_REQUEST", "Failed to parse the request body as JSON: "};
        case Refusal::Shape:
            return {422, "INVALID_REQUEST",
                    "Failed to deserialize the JSON body into the target type: "};
        case Refusal::InvalidRoute: return {400, "INVALID_REQUEST", kInvalidRoute};
        case Refusal::NotServed:
            return {501, "PROTOCOL_NOT_SERVED", "No configured endpoint speaks the {} protocol"};
    }
    return {500, "INTERNAL", ""};
}

// The credential a conversation is known by: the first the client sent.
std::string_view credential_of(const ClientContext& client) {
    return client.credentials.empty() ? std::string_view() : client.credentials.front().value;
}

std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

bool bypass_requested(const net::Headers& headers) {
    const std::string* value = net::find_header(headers, "x-talvorin-bypass");
    return value && ascii::visible(*value) && ascii::iequals(*value, "true");
}

}  // namespace

// The client's own id when it sent a usable one, else a fresh one.
std::string request_id_for(const net::Headers& headers) {
    const std::string* sent = net::find_header(headers, "x-request-id");
    if (sent && !sent->empty() && sent->size() <= 128 && ascii::visible(*sent)) return *sent;
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t bits = random();
    std::string id(16, '0');
    for (auto it = id.rbegin(); it != id.rend(); ++it, bits >>= 4)
        it[0] = "0123456789abcdef"[bits & 15];
    return id;
}

std::string refusal_text(Refusal refusal, std::string_view detail) {
    const RefusalText t = text_of(refusal);
    return refusal == Refusal::NotServed ? fmt::format(fmt::runtime(t.text), detail)
                                         : fmt::format("{}{}", t.text, detail);
}

net::Response refuse(const EndpointInfo& endpoint, Refusal refusal, std::string_view detail,
                     std::string_view request_id) {
    const RefusalText t = text_of(refusal);
    logging::info(logging::kServer, "Request refused: status={} {} reason={} endpoint={}{}",
                  t.status, net::reason_phrase(t.status), t.code, endpoint.name,
                  logging::RequestId{request_id});
    auto reply = refusal_reply(*endpoint.protocol, t.status, t.code, refusal_text(refusal, detail));
    if (!request_id.empty())
        reply.headers.push_back({"x-talvorin-request-id", std::string(request_id)});
    return reply;
}

namespace {

// A request that passed its checks, with what its plan and relay read besides the plan.
struct Admitted {
    std::shared_ptr<const AppState> state;
    const EndpointInfo* endpoint;
    ChatCompletionRequest request;
    ClientContext client;
    RelayMode mode;
    std::uint64_t conversation = 0;  // the affinity key (0: affinity is off)
    std::uint64_t now = 0;
    std::string id;
    RequestMeter* meter;
};

// The plan taken: counted, refused by the guard or relayed. Not a coroutine: what the relay
// keeps is moved into its frame straight from the caller's.
boost::asio::awaitable<net::Response> follow(Admitted&& a, RoutePlan&& plan) {
    const auto& config = a.state->config;
    const auto& routing = config.routing;
    const auto& endpoint = *a.endpoint;
    if (plan.sticky && routing.affinity_idle_secs > 0) {
        a.state->affinity->went_remote(
            a.conversation, a.now, static_cast<std::size_t>(routing.affinity_max_conversations));
    }
    if (plan.unserved) {
        return net::ready(refuse(endpoint, Refusal::NotServed, endpoint.protocol->name, a.id));
    }
    a.state->stats->count_request(endpoint.endpoint);
    a.state->stats->count_decision(plan.rule, plan.local());
    const bool stream = a.mode == RelayMode::Streamed;
    RequestLine line{endpoint.request_line,       a.request.model,
                     a.request.messages.size(),   stream,
                     a.mode == RelayMode::Bypass, std::move(a.id)};
    if (auto refusal = guard_request(config, a.request, a.client, plan)) {
        log_request_line(line, plan, plan.local());
        return net::ready(std::move(*refusal));
    }
    if (stream) {
        return relay_streamed(std::move(a.state), std::move(a.request), std::move(plan), a.meter,
                              std::move(line));
    }
    return relay_buffered(std::move(a.state), std::move(a.request), std::move(plan), a.meter,
                          std::move(line));
}

// A request near the local budget: the local server counts it, and the plan is made again
// with the count (the estimate's plan stands when it could not).
boost::asio::awaitable<net::Response> count_and_follow(Admitted a, net::Headers headers,
                                                       PlanInputs inputs, RoutePlan estimated) {
    inputs.headers = &headers;
    const auto start = std::chrono::steady_clock::now();
    inputs.exact_tokens = co_await count_prompt_tokens(a.state, a.request);
    if (a.meter) a.meter->waited(std::chrono::steady_clock::now() - start);
    RoutePlan plan = std::move(estimated);
    if (inputs.exact_tokens) {
        plan = plan_route(a.state->config, a.request, a.client, a.mode, inputs);
    }
    co_return co_await follow(std::move(a), std::move(plan));
}

}  // namespace

// Not a coroutine: the checks and the plan need no waiting (unless the local server counts a
// request near its budget), and the relay's awaitable is handed over rather than awaited in
// a frame of its own.
boost::asio::awaitable<net::Response> intake(std::shared_ptr<const AppState> state,
                                             const EndpointInfo& endpoint, net::Request req,
                                             RequestMeter* meter) {
    const auto& config = state->config;
    std::string id =
        config.logging.include_request_id ? request_id_for(req.headers) : std::string();
    if (!json_content_type(req.headers)) {
        return net::ready(refuse(endpoint, Refusal::ContentType, {}, id));
    }
    if (req.body_too_large) return net::ready(refuse(endpoint, Refusal::TooLarge, {}, id));
    auto decoded = decode_request(std::move(req.body), endpoint.endpoint);
    if (!decoded) {
        const auto& e = decoded.error();
        return net::ready(
            refuse(endpoint, e.syntax ? Refusal::Malformed : Refusal::Shape, e.message, id));
    }
    auto client = client_context(req.headers, req.target, config.server.drop_request_headers);
    if (client.route == RouteChoice::Invalid) {
        return net::ready(refuse(endpoint, Refusal::InvalidRoute, {}, id));
    }
    const bool stream = decoded->stream.value_or(false) && endpoint.streams;
    // The bypass header concerns buffered requests; a stream takes the streaming relay.
    const bool bypass = bypass_requested(req.headers);
    const RelayMode mode = stream   ? RelayMode::Streamed
                           : bypass ? RelayMode::Bypass
                                    : RelayMode::Buffered;
    auto& local = *state->local;
    PlanInputs inputs{local.max_context(config.llm), &req.headers, false,
                      local.unserved(endpoint.protocol->protocol), std::nullopt};
    const auto& routing = config.routing;
    Admitted a{std::move(state),  &endpoint,     std::move(*decoded),
               std::move(client), mode,          0,
               unix_seconds(),    std::move(id), meter};
    if (routing.affinity_idle_secs > 0) {
        auto& affinity = *a.state->affinity;
        a.conversation = affinity.key(credential_of(a.client), a.request);
        inputs.affinity_remote = affinity.remote(a.conversation, a.now, routing.affinity_idle_secs);
    }
    auto plan = plan_route(config, a.request, a.client, mode, inputs);
    if (plan.count_wanted && local.counts_exactly(config.llm.tokenizer)) {
        return count_and_follow(std::move(a), std::move(req.headers), inputs, std::move(plan));
    }
    return follow(std::move(a), std::move(plan));
}

}  // namespace talvorin
