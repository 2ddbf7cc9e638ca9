// The route table with its cross-origin policy, and the proxy's own endpoints.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "server/app_state.hpp"

namespace talvorin {

boost::asio::awaitable<net::Response> route(std::shared_ptr<const AppState> state,
                                            net::Request request);

// {"data":[…],"object":"list"}: the local model first, then each upstream model once.
std::string build_models_list(const Config& config);
// The model object of a listed model, by id.
std::optional<std::string> build_model(const Config& config, std::string_view id);

}  // namespace talvorin
