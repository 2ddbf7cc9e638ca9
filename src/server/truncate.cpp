// The context-budget cut. Its start is chosen among places fixed by the conversation's own
// beginning, so that the next turn, one message longer, starts at the same place while it
// fits: the local server's prompt cache then holds the whole prefix, where a start that
// follows the newest message every turn would make it read the kept conversation again.
#include "server/truncate.hpp"

#include <algorithm>
#include <limits>

namespace talvorin {

namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}

// The newest tail that fits, begun at its first user message (none: messages.size()).
std::size_t newest_fitting(std::span<const ChatMessage> messages,
                           std::span<const std::uint64_t> costs, std::uint64_t allowance) {
    std::size_t first_kept = messages.size();
    std::uint64_t cost = 0;
    // Walk back from the newest message; the first one that does not fit ends the walk.
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == MessageRole::System) continue;
        cost = add(cost, add(costs[i], kPerMessageUnits));
        if (cost > allowance) break;
        first_kept = i;
    }
    for (std::size_t i = first_kept; i < messages.size(); ++i) {
        if (messages[i].role == MessageRole::User) return i;
    }
    return messages.size();
}

}  // namespace

std::vector<std::size_t> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::span<const std::uint64_t> costs,
                                            std::uint64_t budget, std::uint64_t fixed) {
    std::vector<std::size_t> result;
    std::uint64_t system_cost = fixed;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].role != MessageRole::System) continue;
        result.push_back(i);
        system_cost = add(system_cost, costs[i]);
    }
    std::uint64_t twice = budget > kMax / 2 ? kMax : budget * 2;
    std::uint64_t allowance = system_cost > twice ? 0 : twice - system_cost;

    // What the conversation costs from each message on.
    std::vector<std::uint64_t> from(messages.size() + 1, 0);
    for (std::size_t i = messages.size(); i-- > 0;) {
        bool system = messages[i].role == MessageRole::System;
        from[i] = system ? from[i + 1] : add(from[i + 1], add(costs[i], kPerMessageUnits));
    }
    // The places a cut may start: the first user message, then each user message at least
    // two thirds of the allowance after the place before. The earliest from which the rest
    // fits is the start; when none fits, the newest tail that does. A move re-reads all that
    // is kept after it, so the wider the places lie apart the less a turn costs on average
    // (about allowance / spacing times what the server reads without a cut: a quarter cost
    // 2.5 times, two thirds 1.2 times on a ten-turn conversation), at the price of keeping
    // only a third of the allowance right after a move.
    std::size_t start = messages.size();
    std::size_t place = messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].role != MessageRole::User) continue;
        if (place == messages.size() || from[place] - from[i] >= allowance / 3 * 2) {
            place = i;
            if (from[place] <= allowance) {
                start = place;
                break;
            }
        }
    }
    if (start == messages.size()) start = newest_fitting(messages, costs, allowance);
    for (std::size_t i = start; i < messages.size(); ++i) {
        if (messages[i].role != MessageRole::System) result.push_back(i);
    }
    return result;
}

std::vector<std::size_t> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::uint64_t budget, std::uint64_t outside_system) {
    std::vector<std::uint64_t> costs(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) costs[i] = messages[i].text_length;
    return truncate_for_local(messages, costs, budget, outside_system);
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
