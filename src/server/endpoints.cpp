/*
 * Takes a raw request for one of the non-chat endpoints through intake, planning and the secret
 * guard, then hands it to a relay. Each stage can end the request with an error written in the
 * caller's own protocol, and the later stages rely on the earlier ones having passed. The request
 * counter sits between planning and the guard, so what the intake or the plan refuses is not
 * counted, while a guard refusal is. The shared state is only read for its configuration here and
 * then passes to the relay along with the request and the plan.
 */
#include "server/endpoints.hpp"

#include <fmt/format.h>

#include "logging.hpp"
#include "net/coro.hpp"
#include "request_reader.hpp"
#include "server/guard_gate.hpp"
#include "server/relays.hpp"
#include "server/routing.hpp"
#include "server/stream_relay.hpp"
#include "server/upstream_call.hpp"

namespace talvorin {

namespace {

// The token count is named apart because its protocol's name alone would not tell it from the
// endpoint that generates.
std::string_view endpoint_name(Endpoint endpoint) {
    return endpoint == Endpoint::CountTokens ? "count_tokens"
                                             : protocol_name(protocol_of(endpoint));
}

}  // namespace

// Not a coroutine: the intake and the plan need no waiting, and the relay's awaitable is handed
// over rather than awaited in a frame of its own.
boost::asio::awaitable<net::Response> endpoint_handler(std::shared_ptr<const AppState> state,
                                                       Endpoint endpoint, net::Request req,
                                                       RequestMeter* meter) {
    const auto& config = state->config;
    const Protocol protocol = protocol_of(endpoint);
    // The content type and size are settled before decoding, so a refused body is never parsed.
    if (!json_content_type(req.headers)) {
        return net::ready(protocol_error(protocol, 415, "UNSUPPORTED_MEDIA_TYPE",
                                         "Expected request with `Content-Type: application/json`"));
    }
    if (req.body_too_large) {
        return net::ready(
            protocol_error(protocol, 413, "PAYLOAD_TOO_LARGE",
                           "Failed to buffer the request body: length limit exceeded"));
    }
    auto decoded = decode_request(std::move(req.body), endpoint);
    if (!decoded) {
        // Text that is not JSON gets 400; valid JSON of the wrong shape gets 422.
        const auto& e = decoded.error();
        return net::ready(protocol_error(
            protocol, e.syntax ? 400 : 422, "INVALID_REQUEST",
            (e.syntax ? "Failed to parse the request body as JSON: "
                      : "Failed to deserialize the JSON body into the target type: ") +
                e.message));
    }
    auto& request = *decoded;
    auto client = client_context(req.headers, req.target, config.server.drop_request_headers);
    if (client.route == RouteChoice::Invalid) {
        return net::ready(protocol_error(protocol, 400, "INVALID_REQUEST", kInvalidRoute));
    }
    // Only the generating endpoints stream.
    bool stream = request.stream.value_or(false) && endpoint != Endpoint::CountTokens &&
                  endpoint != Endpoint::Embeddings;
    auto plan =
        plan_route(config, request, client, stream ? RelayMode::Streamed : RelayMode::Buffered);
    plan.meter = meter;
    // Must come before the relays, which need an endpoint to send to.
    if (plan.unserved) {
        return net::ready(protocol_error(
            protocol, 501, "PROTOCOL_NOT_SERVED",
            fmt::format("No configured endpoint speaks the {} protocol", protocol_name(protocol))));
    }
    state->stats->count_request(endpoint);
    if (auto refusal = guard_request(config, request, client, plan)) {
        return net::ready(std::move(*refusal));
    }
    // Logged before the hand-over, since request and plan are moved from below. The same goes for
    // `config`, a reference into the state: nothing here may use it once the state has been given
    // away.
    logging::info(logging::kServer, "{} request: model={}, items={}, stream={}, route={}",
                  endpoint_name(endpoint), logging::clip(request.model), request.messages.size(),
                  stream, plan.local() ? "local" : "remote");
    if (stream) {
        return relay_streamed(std::move(state), std::move(request), std::move(plan));
    }
    return relay_buffered(std::move(state), std::move(request), std::move(plan));
}

}  // namespace talvorin
