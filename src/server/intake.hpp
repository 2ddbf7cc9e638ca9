// The intake every model endpoint shares: the request's checks in one order, its refusals in
// the protocol's shape, the route the client asks for, the plan, one count and one INFO line,
// and the relay that walks the plan.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/http.hpp"
#include "protocols/protocol.hpp"
#include "server/app_state.hpp"

namespace talvorin {

// The reasons a request is refused before it is planned.
enum class Refusal : std::uint8_t {
    ContentType,   // not application/json
    TooLarge,      // over the body limit
    Malformed,     // not JSON
    Shape,         // JSON, but not the protocol's request
    InvalidRoute,  // an `x-talvorin-route` the proxy does not know
    NotServed,     // no configured endpoint speaks the protocol for the model
};

// A refusal's message, `detail` completing it.
std::string refusal_text(Refusal refusal, std::string_view detail = {});

// A refusal as the client gets it, in the endpoint's protocol's shape; `detail` completes
// the texts that take one (the decoder's message, the protocol's name).
net::Response refuse(const EndpointInfo& endpoint, Refusal refusal, std::string_view detail = {},
                     std::string_view request_id = {});

// The id a request's log lines carry: the client's `x-request-id` when it is short visible
// text, else a fresh one.
std::string request_id_for(const net::Headers& headers);

// Serves one request to a model endpoint. `meter` (may be null) is told the route and the
// time spent waiting on upstreams.
boost::asio::awaitable<net::Response> intake(std::shared_ptr<const AppState> state,
                                             const EndpointInfo& endpoint, net::Request request,
                                             RequestMeter* meter);

}  // namespace talvorin
