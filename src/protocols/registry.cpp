// The table of protocols and endpoints, and what every description shares: the two error
// shapes and chat's stream usage.
#include <algorithm>

#include "json_out.hpp"
#include "protocols/protocol.hpp"
#include "protocols/tables.hpp"
#include "server/sse_scan.hpp"

namespace talvorin {

namespace {

// In the enumerations' order: a value added to either without a row here fails to compile.
constexpr std::array<const ProtocolSpec*, kProtocolCount> kProtocolTable{
    &kChatProtocol, &kMessagesProtocol, &kResponsesProtocol, &kCompletionsProtocol,
    &kEmbeddingsProtocol};
constexpr std::array<const EndpointInfo*, kEndpointCount> kEndpointTable{
    &kChatEndpoint,        &kMessagesEndpoint,   &kCountTokensEndpoint, &kResponsesEndpoint,
    &kCompletionsEndpoint, &kEmbeddingsEndpoint, &kOtherEndpoint};

static_assert(kProtocolTable.size() == static_cast<std::size_t>(Protocol::Embeddings) + 1);
static_assert(kEndpointTable.size() == static_cast<std::size_t>(Endpoint::Other) + 1);

std::string_view messages_error_type(int status) {
    switch (status) {
        case 401: return "authentication_error";
        case 403: return "permission_error";
        case 404:
        case 501: return "not_found_error";
        case 413: return "request_too_large";
        case 429: return "rate_limit_error";
        case 503:
        case 529: return "overloaded_error";
        default: return status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
    }
}

ErrorReply json_error(int status, std::string body) {
    body += "}}";
    return ErrorReply{status, std::move(body), "application/json"};
}

}  // namespace

// The paths no endpoint above serves, relayed as they are: no inbound path of its own (the
// pass-through takes what is left under /v1/), no reading, no usage.
const EndpointInfo kOtherEndpoint{
    .endpoint = Endpoint::Other,
    .protocol = &kChatProtocol,
    .name = "other",
    .inbound = "",
    .path = "",
    .classified = false,
    .streams = false,
    .counts_usage = false,
    .steerable = false,
    .request_line = "Pass-through",
};

const ProtocolSpec& protocol_info(Protocol p) {
    return *kProtocolTable[static_cast<std::size_t>(p)];
}

const EndpointInfo& endpoint_info(Endpoint e) {
    return *kEndpointTable[static_cast<std::size_t>(e)];
}

const std::array<const EndpointInfo*, kEndpointCount>& endpoint_infos() {
    return kEndpointTable;
}

const EndpointInfo* endpoint_for_path(std::string_view path) {
    for (const auto* e : kEndpointTable) {
        if (!e->inbound.empty() && e->inbound == path) return e;
    }
    return nullptr;
}

std::optional<Protocol> protocol_from_name(std::string_view name) {
    for (const auto* p : kProtocolTable) {
        if (p->name == name) return p->protocol;
    }
    return std::nullopt;
}

bool speaks(const std::vector<std::string>& protocols, Protocol p) {
    return std::find(protocols.begin(), protocols.end(), protocol_name(p)) != protocols.end();
}

ErrorReply proxy_error(int status, std::string_view code, std::string_view message) {
    std::string body = R"({"error":{"code":)";
    json::append_string(body, code);
    body += R"(,"message":)";
    json::append_string(body, message);
    return json_error(status, std::move(body));
}

ErrorReply messages_error(int status, std::string_view, std::string_view message) {
    std::string body = R"({"type":"error","error":{"type":)";
    json::append_string(body, messages_error_type(status));
    body += R"(,"message":)";
    json::append_string(body, message);
    return json_error(status, std::move(body));
}

std::optional<TokenCounts> usage_member(std::string_view data, TokenCounts&) {
    return read_sse_data(data).usage;
}

}  // namespace talvorin
