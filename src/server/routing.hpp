// The routing decision as a value: where a request goes first, where it goes next when that
// fails, and what the decision logs. Decided from the configuration and the request alone,
// without I/O; the relays only read the plan, and what happens while they walk it (the
// fallback taken, the time spent waiting) is theirs.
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
#include "server/forwarding.hpp"
#include "types.hpp"

namespace talvorin {

// The refusal of an `x-talvorin-route` value the proxy does not know.
inline constexpr std::string_view kInvalidRoute =
    "The x-talvorin-route header must be local, remote or auto";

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
};

// The remote attempt a local primary gives way to when it fails.
struct Fallback {
    enum class Scope : std::uint8_t {
        // The client named the local model: only a stream whose local server cannot be
        // reached goes remote; anything the server answers is the client's.
        Unreachable,
        // The fast route, the proxy's own choice: any local failure before the first byte
        // goes remote instead of to the client.
        AnyFailure,
    };
    Scope scope;
    Attempt attempt;
};

struct RoutePlan {
    RelayMode mode = RelayMode::Buffered;
    const EndpointInfo* endpoint = &endpoint_info(Endpoint::Chat);
    std::string client_model;
    Attempt primary;
    std::optional<Fallback> fallback;
    std::optional<Attempt> overflow;       // answers a stream the local model refuses as too long
    std::vector<std::string> lines;        // the decision's INFO lines, in order
    std::vector<std::string> debug_lines;  // and its DEBUG lines
    // A route forced local (x-talvorin-route, routing.local_models) whose request does not
    // fit the local budget went remote instead: a fallback the client is told of.
    bool too_large = false;
    bool hide_usage = false;  // the proxy asks for a stream's usage on the client's behalf
    // No configured endpoint speaks the request's protocol for its model: nothing to send.
    bool unserved = false;
    std::string_view intent;  // the classifier's verdict, when it was asked
    // What decided the route: a rule's name, or `default` (no rule held: the classifier),
    // `affinity`, `override` (the client's header or model), `bypass`, `local_models`.
    std::string_view rule = "default";
    // A rule sent the request remote: the conversation's later requests follow it.
    bool sticky = false;
    // The secret scan's decision, when it found any.
    std::shared_ptr<const guard::Verdict> guard;
    // The cut's estimate lies near the local budget: counted exactly, the request may be cut
    // otherwise (the caller may count it and plan again with the count).
    bool count_wanted = false;

    bool local() const { return primary.kind == AttemptKind::Local; }
    // The local attempt is the proxy's own choice, with a remote attempt behind it.
    bool fast() const { return fallback && fallback->scope == Fallback::Scope::AnyFailure; }
    const ProtocolSpec& protocol() const { return *endpoint->protocol; }
    // The attempt that answers `on`, if the plan has one.
    const Attempt* fallback_for(FallbackOn on) const;
};

// Whether a classification may take the fast local route: its intent is listed in
// `routing.fast_local_intents` (any ASCII case) and its confidence reaches the threshold.
bool qualifies_for_local(const Config& config, const IntentClassification& classification);

// What planning reads besides the configuration and the request.
struct PlanInputs {
    std::uint64_t max_context = 0;          // the local server's as last known (0: llm.max_context)
    const net::Headers* headers = nullptr;  // the client's, for rule conditions
    bool affinity_remote = false;           // a rule sent the conversation remote lately
    // The local server answered 404 or 405 for the protocol lately: the proxy's own routes
    // send it remote without asking.
    bool local_unserved = false;
    // The request's prompt tokens as the local server counted them.
    std::optional<std::uint64_t> exact_tokens;
};

// How far the estimate may lie from the local budget, as a factor either way, for an exact
// count to be asked for: the estimate counts English prose about twice, digits and symbols
// about half, what the server reads.
inline constexpr std::uint64_t kCountMargin = 2;

// An endpoint's time limits for a request relayed in `mode`.
net::RequestLimits limits_for(const Config& config, const EndpointTimeouts& t, RelayMode mode);

// The client's overrides and `routing.local_models` first, then a conversation kept remote,
// then the first rule that holds, else the classifier (classified endpoints only; the others
// go by model). The plan is not changed after this: the relays read it.
RoutePlan plan_route(const Config& config, const ChatCompletionRequest& request,
                     const ClientContext& client, RelayMode mode, const PlanInputs& inputs = {});

}  // namespace talvorin
