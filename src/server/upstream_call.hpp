// The one way a relay calls a model endpoint, the one rule for which local reply falls back,
// and the reply helpers every relay shares.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "logging.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"
#include "server/app_state.hpp"
#include "server/local_endpoint.hpp"
#include "server/routing.hpp"

namespace talvorin {

// The request's INFO line, written once the route is known.
struct RequestLine {
    std::string_view name;  // the endpoint's word for it
    std::string model;
    std::size_t messages = 0;
    bool stream = false;
    bool bypass = false;
    // The client's x-request-id, else one the proxy made; empty unless
    // logging.include_request_id.
    std::string request_id;
};

// What a relay keeps while it walks a plan: the request's metrics and the fallback it took.
struct RelayProgress {
    RequestMeter* meter = nullptr;
    std::optional<FallbackReason> fallback;  // for the reply's headers
    RequestLine line;
};

// An attempt that brought no reply to relay: the error the client would get, and for a local
// attempt why it failed.
struct AttemptFailure {
    Error error;
    FallbackReason reason = FallbackReason::LocalUnreachable;
    std::string detail;
};
using AttemptOutcome = std::expected<net::ClientResponse, AttemptFailure>;

// Sends `request` as `attempt` says (its edits applied; `last` when no later attempt of the
// plan needs the client's body, which is then taken rather than copied) and waits for the
// reply head. A failure is logged by the plan's rule for the attempt.
boost::asio::awaitable<AttemptOutcome> call_upstream(const AppState& state, const RoutePlan& plan,
                                                     const Attempt& attempt,
                                                     ChatCompletionRequest& request, bool last,
                                                     RelayProgress& progress);

// The plan's attempt that answers a local failure for `reason`: the overflow fallback of a
// stream refused as too long; the fallback for a server that could not be reached, skipped
// or timed out; the fast route's fallback for any other local reply; none when the failure
// is the client's.
const Attempt* fallback_answering(const RoutePlan& plan, FallbackReason reason);

inline logging::RequestId request_id_of(const RelayProgress& progress) {
    return {progress.line.request_id};
}

// The request's INFO line: `goes_local` is whether it is sent to the local server first.
void log_request_line(const RequestLine& line, const RoutePlan& plan, bool goes_local);
// The start of a walk, once the local server has admitted the request or not: the request's
// line naming the route it takes, the decision's lines, and the fallback the plan itself took
// (a forced local route over the budget), counted and kept for the reply's headers.
void begin_walk(const AppState& state, const RoutePlan& plan, RelayProgress& progress,
                bool goes_local);
// A fallback: counted by its reason and kept for the reply's headers.
void count_fallback(const AppState& state, RelayProgress& progress, FallbackReason reason);
// A fast-route fallback: counted and told in one WARN line.
void note_fallback(const AppState& state, const RoutePlan& plan, RelayProgress& progress,
                   FallbackReason reason, std::string_view detail);
// The headers that tell a client how its request was routed: `x-talvorin-routed-to` (the
// attempt that answered), `x-talvorin-intent` (when the classifier was asked) and
// `x-talvorin-fallback` (the reason, when one happened).
void add_route_headers(const RoutePlan& plan, const Attempt& attempt, const RelayProgress& progress,
                       net::Headers& to);
// The request's id as `x-talvorin-request-id` when the reply has none and the upstream sent
// no `x-request-id` of its own.
void add_request_id(const RelayProgress& progress, const net::Headers& upstream, net::Headers& to);
// Takes the local server's slot for the plan's local attempt, or says why the attempt is
// skipped (starting the probe of a cooled-down server when it is due).
std::expected<LocalEndpoint::Slot, FallbackReason> admit_local(
    const std::shared_ptr<const AppState>& state, const RoutePlan& plan,
    const boost::asio::any_io_executor& executor);

std::vector<HeaderView> header_views(const net::Headers& headers);

// Seconds since `start` as the log lines print them.
float elapsed_since(std::chrono::steady_clock::time_point start);
// Bytes of the messages' text, as the failure lines report a request's size.
std::size_t approximate_size(const ChatCompletionRequest& request);
std::string status_text(int status);
// A reply in the protocol's error shape: a refusal of the proxy's own, or a failed relay.
net::Response refusal_reply(const ProtocolSpec& protocol, int status, std::string_view code,
                            std::string_view message);
net::Response error_reply(const ProtocolSpec& protocol, const Error& error);
// An error of the proxy's own in the shape the protocol's clients read errors in (chat's too
// as JSON, unlike its intake refusals).
net::Response error_reply(const ProtocolSpec& protocol, int status, std::string_view code,
                          std::string_view message);

}  // namespace talvorin
