// The other protocols' endpoints (Messages and its token count, Responses, completions,
// embeddings): routed by model — the local model's name goes to the local server when it
// speaks the protocol, any other to the endpoint that serves it — and relayed byte for byte.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/http.hpp"
#include "protocol.hpp"
#include "server/app_state.hpp"

namespace talvorin {

boost::asio::awaitable<net::Response> protocol_handler(std::shared_ptr<const AppState> state,
                                                       Protocol protocol, bool count_tokens,
                                                       net::Request req);

}  // namespace talvorin
