// The route table with its cross-origin policy, the request intake of the chat route and
// the auxiliary endpoints.
#pragma once

#include <memory>

#include "net/http.hpp"
#include "server/app_state.hpp"
#include "types.hpp"

namespace talvorin {

boost::asio::awaitable<net::Response> route(std::shared_ptr<const AppState> state,
                                            net::Request request);

// {"data":[…],"object":"list"}: the local model first, then each upstream model once.
std::string build_models_list(const Config& config);

// The chat route's handler, given the decoded request.
boost::asio::awaitable<net::Response> chat_completions_handler(
    std::shared_ptr<const AppState> state, net::Headers headers, ChatCompletionRequest request);

}  // namespace talvorin
