// The buffered relay: walks a routing plan — sends the primary attempt and, on the failure
// that a fallback names, that fallback — and answers with the whole reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/http.hpp"
#include "server/app_state.hpp"
#include "server/routing.hpp"
#include "server/upstream_call.hpp"
#include "types.hpp"

namespace talvorin {

// The plan is only read; `meter` (may be null) is told the route and the time spent waiting.
boost::asio::awaitable<net::Response> relay_buffered(std::shared_ptr<const AppState> state,
                                                     ChatCompletionRequest request, RoutePlan plan,
                                                     RequestMeter* meter, RequestLine line);

}  // namespace talvorin
