// The descriptions the registry lists, one defined in each protocol's file.
#pragma once

#include "protocols/protocol.hpp"

namespace talvorin {

extern const ProtocolSpec kChatProtocol;
extern const ProtocolSpec kMessagesProtocol;
extern const ProtocolSpec kResponsesProtocol;
extern const ProtocolSpec kCompletionsProtocol;
extern const ProtocolSpec kEmbeddingsProtocol;

extern const EndpointInfo kChatEndpoint;
extern const EndpointInfo kMessagesEndpoint;
extern const EndpointInfo kCountTokensEndpoint;
extern const EndpointInfo kResponsesEndpoint;
extern const EndpointInfo kCompletionsEndpoint;
extern const EndpointInfo kEmbeddingsEndpoint;
extern const EndpointInfo kOtherEndpoint;

}  // namespace talvorin
