// The one way a relay calls a model endpoint, and the reply helpers every relay shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"
#include "server/app_state.hpp"
#include "server/routing.hpp"

namespace talvorin {

using RelayResult = std::expected<net::Response, Error>;

// Sends `request` as `attempt` says (its edits applied; `last` when no later attempt of the
// plan needs the client's body, which is then taken rather than copied) and waits for the
// reply head. The attempt's URL and headers are moved out: each attempt is sent once. A
// failure is logged by the plan's rule for the attempt and comes back as the error the
// client would get.
boost::asio::awaitable<std::expected<net::ClientResponse, Error>> call_upstream(
    const AppState& state, const RoutePlan& plan, Attempt& attempt, ChatCompletionRequest& request,
    bool last);

// The upstream reply's headers that clients read: rate limits, request ids, provider
// headers and retry advice, names as received.
void copy_reply_headers(const net::Headers& from, net::Headers& to);
std::vector<HeaderView> header_views(const net::Headers& headers);

// Seconds since `start` as the log lines print them.
float elapsed_since(std::chrono::steady_clock::time_point start);
// Bytes of the messages' text, as the failure lines report a request's size.
std::size_t approximate_size(const ChatCompletionRequest& request);
std::string status_text(int status);
net::Response error_response(const Error& error);

}  // namespace talvorin
