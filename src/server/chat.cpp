// The chat handler: counts and logs each request and hands it to a relay.
#include <mutex>

#include "logging.hpp"
#include "server/routes.hpp"

namespace talvorin {

boost::asio::awaitable<net::Response> chat_completions_handler(
    std::shared_ptr<const AppState> state, net::Headers headers, ChatCompletionRequest request) {
    (void)headers;
    (void)request;
    {
        std::unique_lock lock(state->requests_processed->lock);
        state->requests_processed->value += 1;
    }
    Error error(ErrorKind::Routing, "chat relays are not available in this build");
    co_return net::Response::text(error.status(), error.body(), "application/json");
}

}  // namespace talvorin
