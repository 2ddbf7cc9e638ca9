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
// The model object of a listed model, by id.
std::optional<std::string> build_model(const Config& config, std::string_view id);

// The chat route's handler, given the decoded request and the request target (for its query).
boost::asio::awaitable<net::Response> chat_completions_handler(
    std::shared_ptr<const AppState> state, net::Headers headers, std::string target,
    ChatCompletionRequest request);

}  // namespace talvorin
