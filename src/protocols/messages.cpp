// Anthropic Messages and its token count: `messages` required, `system` outside the list,
// usage from `message_start` and `message_delta` events, and Anthropic's own error shape.
// Without an upstream that lists the model, only an upstream that speaks Messages and lists no
// models takes it (OpenAI's URL would not understand it).
#include "protocols/tables.hpp"
#include "server/sse_scan.hpp"

namespace talvorin {

namespace {

std::uint64_t count(const boost::json::object& usage, std::string_view key) {
    return token_count(usage, key).value_or(0);
}

// `message_start` gives the input (plus cache-creation and cache-read input) and
// `message_delta` the cumulative output.
std::optional<TokenCounts> message_events(std::string_view data, TokenCounts& seen) {
    auto event = usage_event(data);
    if (!event) return std::nullopt;
    const auto* type = event->if_contains("type");
    if (!type || !type->is_string()) return std::nullopt;
    std::string_view kind = type->get_string();
    if (kind == "message_start") {
        const auto* message = object_at(*event, "message");
        const auto* usage = message ? object_at(*message, "usage") : nullptr;
        if (!usage) return std::nullopt;
        seen = {count(*usage, "input_tokens") + count(*usage, "cache_creation_input_tokens") +
                    count(*usage, "cache_read_input_tokens"),
                count(*usage, "output_tokens")};
        return seen;
    }
    if (kind == "message_delta") {
        const auto* usage = object_at(*event, "usage");
        if (!usage || !token_count(*usage, "output_tokens")) return std::nullopt;
        seen.second = count(*usage, "output_tokens");
        return seen;
    }
    return std::nullopt;
}

}  // namespace

const ProtocolSpec kMessagesProtocol{
    .protocol = Protocol::Messages,
    .name = "messages",
    .reader = {.list_key = "messages", .list_required = true, .system_key = "system"},
    .typed_user_turns = true,
    .cut_by_element = true,
    .asks_stream_usage = false,
    .io_usage_names = true,
    .stream_errors_as_events = false,
    .default_upstream = false,
    .stream_usage = message_events,
    .refusal = messages_error,
    .relay_error = messages_error,
};

const EndpointInfo kMessagesEndpoint{
    .endpoint = Endpoint::Messages,
    .protocol = &kMessagesProtocol,
    .name = "messages",
    .inbound = "/v1/messages",
    .path = "/messages",
    .classified = true,
    .streams = true,
    .counts_usage = true,
    .request_line = "messages",
};

const EndpointInfo kCountTokensEndpoint{
    .endpoint = Endpoint::CountTokens,
    .protocol = &kMessagesProtocol,
    .name = "count_tokens",
    .inbound = "/v1/messages/count_tokens",
    .path = "/messages/count_tokens",
    .classified = false,
    .streams = false,
    .counts_usage = false,
    .steerable = false,
    .request_line = "count_tokens",
};

}  // namespace talvorin
