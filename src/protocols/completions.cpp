// Legacy completions: a prompt, not a conversation, routed by model alone; a stream reports
// usage as chat's does, only when asked.
#include "protocols/tables.hpp"

namespace talvorin {

const ProtocolSpec kCompletionsProtocol{
    .protocol = Protocol::Completions,
    .name = "completions",
    .reader = {.stream_options = true},
    .typed_user_turns = true,
    .cut_by_element = true,
    .asks_stream_usage = true,
    .io_usage_names = false,
    .stream_errors_as_events = false,
    .default_upstream = true,
    .stream_usage = usage_member,
    .refusal = proxy_error,
    .relay_error = proxy_error,
};

const EndpointInfo kCompletionsEndpoint{
    .endpoint = Endpoint::Completions,
    .protocol = &kCompletionsProtocol,
    .name = "completions",
    .inbound = "/v1/completions",
    .path = "/completions",
    .classified = false,
    .streams = true,
    .counts_usage = true,
    .request_line = "completions",
};

}  // namespace talvorin
