// The context-budget cut.
#include "server/truncate.hpp"

#include <algorithm>
#include <limits>

namespace talvorin {

std::vector<std::size_t> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::uint64_t budget, std::uint64_t outside_system) {
    std::vector<std::size_t> result;
    // The system text is charged in full, wherever its messages stand, and is never cut.
    std::uint64_t system_bytes = outside_system;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].role != MessageRole::System) continue;
        result.push_back(i);
        system_bytes += messages[i].text_length;
    }
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Doubling a budget above half the range would wrap to a small number, so it saturates. A
    // budget of 1000 with 500 system bytes leaves an allowance of 1500, and system text above 2000
    // leaves 0.
    std::uint64_t twice = budget > kMax / 2 ? kMax : budget * 2;
    std::uint64_t allowance = system_bytes > twice ? 0 : twice - system_bytes;

    // Walk back from the newest message; the first one that does not fit ends the walk.
    std::size_t first_kept = messages.size();
    std::uint64_t cost = 0;
    // With an allowance of 1500, a newest message of 600 bytes costs 800; one of 700 before it
    // brings the cost to 1700 and ends the walk, even if older ones are short.
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == MessageRole::System) continue;
        cost += messages[i].text_length + 200;
        if (cost > allowance) break;
        first_kept = i;
    }
    // The kept tail starts at its first user message.
    std::size_t start = messages.size();
    // Without a user message in the tail, `start` stays at the end and only system messages are
    // kept.
    for (std::size_t i = first_kept; i < messages.size(); ++i) {
        if (messages[i].role == MessageRole::User) {
            start = i;
            break;
        }
    }
    for (std::size_t i = start; i < messages.size(); ++i) {
        if (messages[i].role != MessageRole::System) result.push_back(i);
    }
    return result;
}

bool has_user_message(std::span<const ChatMessage> messages) {
    return std::any_of(messages.begin(), messages.end(),
                       [](const ChatMessage& m) { return m.role == MessageRole::User; });
}

bool has_user_message(std::span<const ChatMessage> messages, std::span<const std::size_t> kept) {
    return std::any_of(kept.begin(), kept.end(),
                       [&](std::size_t i) { return messages[i].role == MessageRole::User; });
}

}  // namespace talvorin
