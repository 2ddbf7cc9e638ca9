// The model-serving protocols the proxy relays, each with its path under a base URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin {

enum class Protocol { Chat, Messages, Responses, Completions, Embeddings };

std::string_view protocol_name(Protocol p);
std::optional<Protocol> protocol_from_name(std::string_view name);
// The path each protocol appends to a base URL ("/messages" also serves count_tokens).
std::string_view protocol_path(Protocol p);
bool speaks(const std::vector<std::string>& protocols, Protocol p);
// Whether the protocol's usage figures are "input_tokens" and "output_tokens" (Messages,
// Responses) rather than chat's prompt and completion tokens.
bool io_usage_names(Protocol p);

// The endpoints requests arrive at: one per protocol, and Messages' token count.
enum class Endpoint { Chat, Messages, CountTokens, Responses, Completions, Embeddings };

Protocol protocol_of(Endpoint e);
// The path the endpoint appends to its protocol's base URL.
std::string_view endpoint_path(Endpoint e);
// Whether the classifier routes the endpoint's requests; the others go by model alone.
bool classified(Endpoint e);

}  // namespace talvorin
