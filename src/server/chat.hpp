// The chat route's handler: counts and logs each request, plans its route and hands it to
// the streaming or the buffered relay.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "net/http.hpp"
#include "server/app_state.hpp"
#include "types.hpp"

namespace talvorin {

// The chat route's handler, given the decoded request and the request target (for its query).
boost::asio::awaitable<net::Response> chat_completions_handler(
    std::shared_ptr<const AppState> state, net::Headers headers, std::string target,
    ChatCompletionRequest request, RequestMeter* meter = nullptr);

}  // namespace talvorin
