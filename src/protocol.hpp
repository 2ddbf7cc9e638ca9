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

}  // namespace talvorin
