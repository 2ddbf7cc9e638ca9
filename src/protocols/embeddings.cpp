// Embeddings: routed by model alone and never streamed; a reply's usage counts its input.
#include "protocols/tables.hpp"

namespace talvorin {

const ProtocolSpec kEmbeddingsProtocol{
    .protocol = Protocol::Embeddings,
    .name = "embeddings",
    .reader = {},
    .typed_user_turns = true,
    .cut_by_element = true,
    .asks_stream_usage = false,
    .io_usage_names = false,
    .stream_errors_as_events = false,
    .default_upstream = true,
    .stream_usage = nullptr,
    .refusal = proxy_error,
    .relay_error = proxy_error,
};

const EndpointInfo kEmbeddingsEndpoint{
    .endpoint = Endpoint::Embeddings,
    .protocol = &kEmbeddingsProtocol,
    .name = "embeddings",
    .inbound = "/v1/embeddings",
    .path = "/embeddings",
    .classified = false,
    .streams = false,
    .counts_usage = true,
    .request_line = "embeddings",
};

}  // namespace talvorin
