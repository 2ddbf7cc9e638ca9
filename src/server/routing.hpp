// The routing decision as a value: where a chat request goes first, where it goes next when
// that fails, and what the decision logs. Decided from the configuration and the request
// alone, without I/O, so the relays only walk the plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "guard/verdict.hpp"
#include "intent.hpp"
#include "net/headers.hpp"
#include "net/request_limits.hpp"
#include "server/local_endpoint.hpp"
#include "server/metrics.hpp"
#include "types.hpp"

namespace talvorin {

// The route a client asks for with `x-talvorin-route`.
enum class RouteChoice { Auto, Local, Remote, Invalid };

// What a relay passes on from the client besides the body.
struct ClientContext {
    net::Headers credentials;  // authorization, x-api-key, api-key, x-goog-api-key as sent
    net::Headers forwarded;    // the other end-to-end headers, for remote upstreams
    std::string query;         // "?…" as received, or empty
    RouteChoice route = RouteChoice::Auto;
};

// The refusal of an `x-talvorin-route` value the proxy does not know.
inline constexpr std::string_view kInvalidRoute =
    "The x-talvorin-route header must be local, remote or auto";

// Splits the client's headers by the forwarding rules; `drop` names further headers to keep
// back (lower case).
ClientContext client_context(const net::Headers& headers, std::string_view target,
                             const std::vector<std::string>& drop);

// The headers sent to a remote upstream: the configured key (and none of the client's
// credentials), else the client's credentials; the configured user agent; the forwarded
// headers. `source` receives "upstream-config", "client-passthrough" or "none".
net::Headers upstream_headers(const UpstreamSelection& selection, const ClientContext& client,
                              std::string_view* source = nullptr);

// Whether a request's content type is application/json or application/*+json (parameters
// ignored).
bool json_content_type(const net::Headers& headers);

// The headers the local server gets: its key, when one is configured.
net::Headers local_headers(const LlmConfig& llm);

// `url` with the client's query string appended.
std::string with_query(std::string url, std::string_view query);

enum class RelayMode { Buffered, Streamed, Bypass };

// Who an attempt goes to. With the mode it decides the attempt's log lines, statistics and
// error texts.
enum class AttemptKind {
    Local,     // the local model
    Remote,    // the upstream chosen for the client's model
    Fallback,  // that upstream again, after the local model failed a stream
};

// The failure a fallback answers.
enum class FallbackOn {
    LocalFailure,     // the local call brought no reply (buffered: or no readable body)
    ContextOverflow,  // the local model refused a stream with a 400 about its context
};

struct Attempt {
    AttemptKind kind = AttemptKind::Remote;
    std::string url;
    net::Headers headers;
    BodyEdits edits;
    std::string label;     // the model it is counted and logged under
    std::string base_url;  // a remote attempt's upstream, for the probe
    std::string_view auth_source = "none";
    std::string_view failure = "Failed to call upstream: ";  // the error text's opening
    net::RequestLimits limits;  // the endpoint's time limits for this mode
    bool timed_out = false;     // set when the call failed by a time-out
};

struct Fallback {
    FallbackOn on;
    Attempt attempt;
};

struct RoutePlan {
    RelayMode mode = RelayMode::Buffered;
    Endpoint endpoint = Endpoint::Chat;
    std::string client_model;
    Attempt primary;
    std::vector<Fallback> fallbacks;
    std::vector<std::string> lines;  // the decision's INFO lines, in order
    bool hide_usage = false;         // the proxy asks for a stream's usage on the client's behalf
    // The local attempt is the proxy's own choice (the client named another model): any local
    // failure before the first byte goes to the remote fallback instead of the client.
    bool fast = false;
    // No configured endpoint speaks the request's protocol for its model: nothing to send.
    bool unserved = false;
    std::string_view intent;                 // the classifier's verdict, when it was asked
    RequestMeter* meter = nullptr;           // the request's metrics, told the route and waits
    std::optional<FallbackReason> fallback;  // set by the relay when a fallback happened
    // The secret scan's decision, when it found any.
    std::shared_ptr<const guard::Verdict> guard;

    bool local() const { return primary.kind == AttemptKind::Local; }
    Protocol protocol() const { return protocol_of(endpoint); }
    // Tells the request's metrics who `attempt` goes to.
    void meter_route(const Attempt& attempt) const;
    // The fallback that answers `on`, if the plan has one.
    Fallback* fallback_for(FallbackOn on);
};

// Whether a classification may take the fast local route: its intent is listed in
// `routing.fast_local_intents` (any ASCII case) and its confidence reaches the threshold.
bool qualifies_for_local(const Config& config, const IntentClassification& classification);

// An endpoint's time limits for a request relayed in `mode`.
net::RequestLimits limits_for(const Config& config, const EndpointTimeouts& t, RelayMode mode);

// Chat, Messages and Responses go by the classifier; the other endpoints by model alone.
RoutePlan plan_route(const Config& config, const ChatCompletionRequest& request,
                     const ClientContext& client, RelayMode mode);

}  // namespace talvorin
