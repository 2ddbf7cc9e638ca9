// Cutting a conversation down to the local model's context budget.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config.hpp"
#include "intent.hpp"
#include "types.hpp"

namespace talvorin {

// The indices of the messages to keep: system messages first, then the longest recent tail
// that fits twice `budget` bytes less the system text (each kept message costs its text
// length plus 200), starting at its first user message. `outside_system` counts a system
// prompt kept outside the list.
std::vector<std::size_t> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::uint64_t budget, std::uint64_t outside_system = 0);

bool has_user_message(std::span<const ChatMessage> messages);
bool has_user_message(std::span<const ChatMessage> messages, std::span<const std::size_t> kept);

// The label under which a request is logged, resolved and counted: the name unchanged.
inline std::string modified_model_name(std::string_view model) {
    return std::string(model);
}

}  // namespace talvorin
