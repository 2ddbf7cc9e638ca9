// The chat handler: counts and logs each request, plans its route and hands it to the
// streaming or the buffered relay.
#include "server/chat.hpp"

#include "ascii.hpp"
#include "logging.hpp"
#include "net/coro.hpp"
#include "server/guard_gate.hpp"
#include "server/relays.hpp"
#include "server/routing.hpp"
#include "server/stream_relay.hpp"

namespace talvorin {

// Not a coroutine: what it decides is all done at once, and the relay's awaitable is handed
// over rather than awaited in a frame of its own.
boost::asio::awaitable<net::Response> chat_completions_handler(
    std::shared_ptr<const AppState> state, net::Headers headers, std::string target,
    ChatCompletionRequest request, RequestMeter* meter) {
    auto client = client_context(headers, target, state->config.server.drop_request_headers);
    if (client.route == RouteChoice::Invalid) {
        return net::ready(
            net::Response::text(400, std::string(kInvalidRoute), "text/plain; charset=utf-8"));
    }
    state->stats->count_request();
    const std::string* bypass_value = net::find_header(headers, "x-talvorin-bypass");
    bool bypass =
        bypass_value && ascii::visible(*bypass_value) && ascii::iequals(*bypass_value, "true");
    bool stream = request.stream.value_or(false);
    logging::info(logging::kServer,
                  "Chat completion request: model={}, messages={}, stream={}, bypass={}",
                  logging::clip(request.model), request.messages.size(), stream, bypass);
    // The bypass header concerns buffered requests; a stream takes the streaming relay.
    RelayMode mode = stream   ? RelayMode::Streamed
                     : bypass ? RelayMode::Bypass
                              : RelayMode::Buffered;
    auto plan = plan_route(state->config, request, client, mode);
    plan.meter = meter;
    if (auto refusal = guard_request(state->config, request, client, plan)) {
        return net::ready(std::move(*refusal));
    }
    if (mode == RelayMode::Streamed) {
        return relay_streamed(std::move(state), std::move(request), std::move(plan));
    }
    return relay_buffered(std::move(state), std::move(request), std::move(plan));
}

}  // namespace talvorin
