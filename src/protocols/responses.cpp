// OpenAI Responses: `input` (a list of items, or one string that is the user's message),
// `instructions` outside it, state the upstream may hold (`previous_response_id`,
// `conversation`), and usage from the `response.completed` event.
#include "protocols/tables.hpp"
#include "server/sse_scan.hpp"

namespace talvorin {

namespace {

std::optional<TokenCounts> completed_event(std::string_view data, TokenCounts& seen) {
    auto event = usage_event(data);
    if (!event) return std::nullopt;
    const auto* type = event->if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "response.completed") {
        return std::nullopt;
    }
    const auto* response = object_at(*event, "response");
    const auto* usage = response ? object_at(*response, "usage") : nullptr;
    if (!usage) return std::nullopt;
    seen = {token_count(*usage, "input_tokens").value_or(0),
            token_count(*usage, "output_tokens").value_or(0)};
    return seen;
}

}  // namespace

const ProtocolSpec kResponsesProtocol{
    .protocol = Protocol::Responses,
    .name = "responses",
    .reader = {.list_key = "input",
               .string_input = true,
               .system_key = "instructions",
               .state_keys = {"previous_response_id", "conversation"}},
    .typed_user_turns = true,
    .cut_by_element = true,
    .asks_stream_usage = false,
    .io_usage_names = true,
    .stream_errors_as_events = false,
    .default_upstream = true,
    .stream_usage = completed_event,
    .refusal = proxy_error,
    .relay_error = proxy_error,
};

const EndpointInfo kResponsesEndpoint{
    .endpoint = Endpoint::Responses,
    .protocol = &kResponsesProtocol,
    .name = "responses",
    .inbound = "/v1/responses",
    .path = "/responses",
    .classified = true,
    .streams = true,
    .counts_usage = true,
    .request_line = "responses",
};

}  // namespace talvorin
