// What a model-serving protocol is to the proxy, declared once per protocol (one file each
// beside this one) and listed in one registry: its paths, how its requests are read, which
// turn carries the user's words, what the cut keeps, where its replies and streams report
// usage, the shape of its errors and where it goes remote. The intake, the plan, the relays
// and the statistics read these descriptions instead of testing which protocol they serve.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usage.hpp"

namespace talvorin {

enum class Protocol : std::uint8_t { Chat, Messages, Responses, Completions, Embeddings };
inline constexpr std::size_t kProtocolCount = 5;

// The endpoints requests arrive at: one per protocol, Messages' token count, and every other
// /v1/ path, passed through to the upstream of its family.
enum class Endpoint : std::uint8_t {
    Chat,
    Messages,
    CountTokens,
    Responses,
    Completions,
    Embeddings,
    Other
};
inline constexpr std::size_t kEndpointCount = 7;

// How a protocol's request body is read.
struct ReaderRules {
    // Chat's typed form: `model` and `messages` required, each message an object with a
    // `role`, duplicates and wrong types refused. The others are read leniently: only
    // `model` is required and whatever the proxy does not read is the upstream's to judge.
    bool strict = false;
    std::string_view list_key{};    // the conversation's member, if any
    bool list_required = false;     // a request without it is refused
    bool string_input = false;      // the conversation may be one string: the user's message
    std::string_view system_key{};  // a system prompt kept outside the conversation
    bool stream_options = false;    // `stream_options` is read (its presence decides usage)
    // Members naming conversation state the upstream holds (not null: the request continues it).
    std::array<std::string_view, 2> state_keys{};
};

// A reply refused or failed in the protocol's own shape.
struct ErrorReply {
    int status = 500;
    std::string body;
    std::string_view content_type;
};

struct ProtocolSpec {
    Protocol protocol;
    std::string_view name;  // in `protocols:` lists and in messages
    ReaderRules reader;
    // The turn that carries the user's words: chat takes any user message; the others only a
    // user turn whose text blocks the user typed (not tool results, not injected reminders).
    bool typed_user_turns = false;
    // The cut: chat puts its system messages first and costs each message by its text; the
    // others keep the client's order (instructions may sit between turns) and cost every byte
    // of an element (text, tool inputs, tool results).
    bool cut_by_element = false;
    // A stream reports its usage only when asked; the proxy asks on the client's behalf and
    // holds back the report the client did not ask for.
    bool asks_stream_usage = false;
    // A reply's usage names its figures "input_tokens" and "output_tokens" (Messages adding
    // its cache-creation and cache-read input) rather than prompt and completion tokens.
    bool io_usage_names = false;
    // An error answered instead of a stream is still relayed as an event stream (chat's
    // clients expect nothing else); the others keep the reply's own type.
    bool stream_errors_as_events = false;
    // Without an upstream listing the model, the request goes to `server.upstream_url`; when
    // false, to the first upstream that speaks the protocol and lists no models.
    bool default_upstream = true;
    // The usage report a stream event carries, given the stream's totals so far (each report
    // is the stream's total). Null: the protocol does not stream.
    std::optional<TokenCounts> (*stream_usage)(std::string_view data, TokenCounts& seen) = nullptr;
    // A refusal of the proxy's own (`code` is the proxy's error code).
    ErrorReply (*refusal)(int status, std::string_view code, std::string_view message) = nullptr;
    // A failed relay, from the status, code and text of the proxy's error.
    ErrorReply (*relay_error)(int status, std::string_view code,
                              std::string_view message) = nullptr;
};

struct EndpointInfo {
    Endpoint endpoint;
    const ProtocolSpec* protocol;
    std::string_view name;     // in counters, metric labels and log lines
    std::string_view inbound;  // the path clients post to
    std::string_view path;     // appended to a model server's base URL
    bool classified = false;   // routed by the classifier; the others go by model alone
    bool streams = false;      // `stream: true` is honoured
    bool counts_usage = true;  // a reply's usage is counted (a token count's is not usage)
    // x-talvorin-route and routing.local_models may send it local; false: by model alone.
    bool steerable = true;
    std::string_view request_line;  // how the request's INFO line names it
};

const ProtocolSpec& protocol_info(Protocol p);
const EndpointInfo& endpoint_info(Endpoint e);
// Every endpoint, in the enumeration's order.
const std::array<const EndpointInfo*, kEndpointCount>& endpoint_infos();
// The endpoint that serves an inbound path (the query already removed).
const EndpointInfo* endpoint_for_path(std::string_view path);

inline std::string_view protocol_name(Protocol p) {
    return protocol_info(p).name;
}
std::optional<Protocol> protocol_from_name(std::string_view name);
bool speaks(const std::vector<std::string>& protocols, Protocol p);

// The two error shapes: the proxy's own ({"error":{"code":…,"message":…}}) and Messages'
// ({"type":"error","error":{"type":…,"message":…}}, its type chosen by the status).
ErrorReply proxy_error(int status, std::string_view code, std::string_view message);
ErrorReply messages_error(int status, std::string_view code, std::string_view message);

// Stream usage the chat way: a data line's `usage` member.
std::optional<TokenCounts> usage_member(std::string_view data, TokenCounts& seen);

}  // namespace talvorin
