// The one way a relay calls a model endpoint, and the reply helpers every relay shares.
#pragma once

#include <boost/asio/any_io_executor.hpp>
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
#include "server/local_endpoint.hpp"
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

// Why a local call that brought no reply failed, for the fallback's count.
FallbackReason failure_reason(const Attempt& attempt);
// Whether a local 400's body is about the request being too long for the model.
bool about_context(std::string_view body);
// A fallback: counted by its reason and kept in the plan for the reply's headers.
void count_fallback(const AppState& state, RoutePlan& plan, FallbackReason reason);
// A fast-route fallback: counted and told in one WARN line.
void note_fallback(const AppState& state, RoutePlan& plan, FallbackReason reason,
                   std::string_view detail);
// The headers that tell a client how its request was routed: `x-talvorin-routed-to` (the
// attempt that answered), `x-talvorin-intent` (when the classifier was asked) and
// `x-talvorin-fallback` (the reason, when one happened).
void add_route_headers(const RoutePlan& plan, const Attempt& attempt, net::Headers& to);
// Takes the local server's slot for the plan's local attempt, or says why the attempt is
// skipped (starting the probe of a cooled-down server when it is due).
std::expected<LocalEndpoint::Slot, FallbackReason> admit_local(
    const std::shared_ptr<const AppState>& state, const RoutePlan& plan,
    const boost::asio::any_io_executor& executor);

// The upstream reply's headers that clients read: rate limits, request ids, provider
// headers and retry advice, names as received.
void copy_reply_headers(const net::Headers& from, net::Headers& to);
std::vector<HeaderView> header_views(const net::Headers& headers);

// Seconds since `start` as the log lines print them.
float elapsed_since(std::chrono::steady_clock::time_point start);
// Bytes of the messages' text, as the failure lines report a request's size.
std::size_t approximate_size(const ChatCompletionRequest& request);
std::string status_text(int status);
// An error reply in the shape the endpoint's clients read: Messages' own
// ({"type":"error","error":{"type":…,"message":…}}, its type chosen by the status), the
// proxy's ({"error":{"code":…,"message":…}}) for the others.
net::Response protocol_error(Protocol protocol, int status, std::string_view code,
                             std::string_view message);
net::Response error_response(const Error& error, Protocol protocol = Protocol::Chat);

}  // namespace talvorin
