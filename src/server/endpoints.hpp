// The other protocols' endpoints (Messages and its token count, Responses, completions,
// embeddings): each request is read for what routing needs, planned as chat is (Messages and
// Responses by the classifier, the others by model alone) and relayed byte for byte.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/http.hpp"
#include "protocol.hpp"
#include "server/app_state.hpp"

namespace talvorin {

boost::asio::awaitable<net::Response> endpoint_handler(std::shared_ptr<const AppState> state,
                                                       Endpoint endpoint, net::Request req,
                                                       RequestMeter* meter = nullptr);

}  // namespace talvorin
