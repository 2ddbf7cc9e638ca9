// The context-budget cut.
#include "server/truncate.hpp"

#include <algorithm>
#include <limits>

namespace talvorin {

std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::uint64_t budget) {
    std::vector<ChatMessage> result;
    std::uint64_t system_bytes = 0;
    for (const auto& m : messages) {
        if (m.role != MessageRole::System) continue;
        result.push_back(m);
        system_bytes += m.content.text_length();
    }
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t twice = budget > kMax / 2 ? kMax : budget * 2;
    std::uint64_t allowance = system_bytes > twice ? 0 : twice - system_bytes;

    // Walk back from the newest message; the first one that does not fit ends the walk.
    std::size_t first_kept = messages.size();
    std::uint64_t cost = 0;
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == MessageRole::System) continue;
        cost += messages[i].content.text_length() + 200;
        if (cost > allowance) break;
        first_kept = i;
    }
    // The kept tail starts at its first user message.
    std::size_t start = messages.size();
    for (std::size_t i = first_kept; i < messages.size(); ++i) {
        if (messages[i].role == MessageRole::User) {
            start = i;
            break;
        }
    }
    for (std::size_t i = start; i < messages.size(); ++i) {
        if (messages[i].role != MessageRole::System) result.push_back(messages[i]);
    }
    return result;
}

bool has_user_message(std::span<const ChatMessage> messages) {
    return std::any_of(messages.begin(), messages.end(),
                       [](const ChatMessage& m) { return m.role == MessageRole::User; });
}

}  // namespace talvorin
