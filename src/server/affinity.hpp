// Conversations a rule sent remote, kept remote while they are active: switching a
// conversation between the local model and the remote API pays both prompt caches again, and
// a remote API refuses a history whose signed thinking blocks a local turn interrupted.
// Conversations are known by a keyed hash only (never their text), the table is bounded (the
// least recently used goes) and in memory.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "types.hpp"

namespace talvorin {

class ConversationAffinity {
public:
    ConversationAffinity();

    // A conversation's key: its client's credential, its system prompt and its first turn
    // with the user's words, hashed with this process's own key.
    std::uint64_t key(std::string_view credential, const ChatCompletionRequest& request) const;

    // Whether the conversation went remote by a rule within `idle_secs` of `now_secs`.
    bool remote(std::uint64_t key, std::uint64_t now_secs, std::uint64_t idle_secs);
    // Marks it so, keeping at most `max` conversations.
    void went_remote(std::uint64_t key, std::uint64_t now_secs, std::size_t max);
    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t key;
        std::uint64_t last_secs;
    };
    const std::uint64_t seed_;
    mutable std::mutex lock_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

}  // namespace talvorin
