// The relays that walk a routing plan: send the primary attempt and, on the failure that a
// fallback names, that fallback. One relay answers with a buffered reply, one with a stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/http.hpp"
#include "server/app_state.hpp"
#include "server/routing.hpp"
#include "types.hpp"

namespace talvorin {

boost::asio::awaitable<net::Response> relay_buffered(std::shared_ptr<const AppState> state,
                                                     ChatCompletionRequest request, RoutePlan plan);
boost::asio::awaitable<net::Response> stream_chat_completions(std::shared_ptr<const AppState> state,
                                                              ChatCompletionRequest request,
                                                              RoutePlan plan);

}  // namespace talvorin
