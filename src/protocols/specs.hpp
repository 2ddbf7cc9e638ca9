// The descriptions the registry lists, one defined in each protocol's file.
#pragma once

#include "protocols/protocol.hpp"

namespace talvorin {

extern const ProtocolSpec kChatProtocol;
extern const ProtocolSpec kMessagesProtocol;
extern const ProtocolSpec kResponsesProtocol;
extern const ProtocolSpec kCompletionsProtocol;
extern const ProtocolSpec kEmbeddingsProtocol;

extern const EndpointSpec kChatEndpoint;
extern const EndpointSpec kMessagesEndpoint;
extern const EndpointSpec kCountTokensEndpoint;
extern const EndpointSpec kResponsesEndpoint;
extern const EndpointSpec kCompletionsEndpoint;
extern const EndpointSpec kEmbeddingsEndpoint;
extern const EndpointSpec kOtherEndpoint;

}  // namespace talvorin
