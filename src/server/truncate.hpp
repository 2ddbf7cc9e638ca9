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

// What each kept message costs the cut besides its own text, in the cut's unit.
inline constexpr std::uint64_t kPerMessageUnits = 200;

// The indices of the messages to keep: system messages first, then the conversation from
// the cut's start. The allowance is twice `budget` (the cut's unit is half a token) less the
// system messages and `fixed` (what every prompt carries besides the list); each kept
// message costs its `costs` entry plus 200. The start is the earliest of the places fixed by
// the conversation's beginning (its first user message, then each user message two thirds of
// the allowance or more further on) from which the rest fits; when none is, the newest tail
// that fits, begun at its first user message.
std::vector<std::size_t> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::span<const std::uint64_t> costs,
                                            std::uint64_t budget, std::uint64_t fixed);
// The same with each message's text length as its cost.
std::vector<std::size_t> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::uint64_t budget, std::uint64_t outside_system = 0);

bool has_user_message(std::span<const ChatMessage> messages);
bool has_user_message(std::span<const ChatMessage> messages, std::span<const std::size_t> kept);

// The label under which a request is logged, resolved and counted: the name unchanged.
inline std::string modified_model_name(std::string_view model) {
    return std::string(model);
}

}  // namespace talvorin
