// The streaming relay: walks a routing plan and answers with the endpoint's server-sent
// events passed through the tap; a local model that cannot be reached or refuses the context
// is answered by the remote upstream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/http.hpp"
#include "server/app_state.hpp"
#include "server/routing.hpp"
#include "server/upstream_call.hpp"
#include "types.hpp"

namespace talvorin {

boost::asio::awaitable<net::Response> relay_streamed(std::shared_ptr<const AppState> state,
                                                     ChatCompletionRequest request, RoutePlan plan,
                                                     RequestMeter* meter, RequestLine line);

}  // namespace talvorin
