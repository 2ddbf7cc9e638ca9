// OpenAI chat completions: the typed request, the last user message as the user's turn, a
// cut that keeps system messages first, usage reported in a stream only when asked, and
// plain-text refusals (what its clients have always been given).
#include "protocols/tables.hpp"

namespace talvorin {

namespace {

ErrorReply plain_refusal(int status, std::string_view, std::string_view message) {
    return ErrorReply{status, std::string(message), "text/plain; charset=utf-8"};
}

}  // namespace

const ProtocolSpec kChatProtocol{
    .protocol = Protocol::Chat,
    .name = "chat",
    .reader = {.strict = true,
               .list_key = "messages",
               .list_required = true,
               .stream_options = true},
    .typed_user_turns = false,
    .cut_by_element = false,
    .asks_stream_usage = true,
    .io_usage_names = false,
    .stream_errors_as_events = true,
    .default_upstream = true,
    .stream_usage = usage_member,
    .refusal = plain_refusal,
    .relay_error = proxy_error,
};

const EndpointInfo kChatEndpoint{
    .endpoint = Endpoint::Chat,
    .protocol = &kChatProtocol,
    .name = "chat",
    .inbound = "/v1/chat/completions",
    .path = "/chat/completions",
    .classified = true,
    .streams = true,
    .counts_usage = true,
    .request_line = "Chat completion",
};

}  // namespace talvorin
