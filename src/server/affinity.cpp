// The affinity table. The hash is keyed per process so that its values say nothing outside
// it; it only tells conversations apart.
#include "server/affinity.hpp"

#include <functional>
#include <random>

namespace talvorin {

namespace {

// A part's length and its first and last few KiB: enough to tell conversations apart, and a
// cost that does not grow with a pasted megabyte.
constexpr std::size_t kSlice = 4096;

// Folds one part into the running hash: its length, its first 4096 bytes and, if it is longer, its
// last 4096. A 5000-byte part is read at bytes 0 to 4095 and 904 to 4999, so the slices may
// overlap. Each step depends on the h before it, so the order of calls is part of the key.
std::uint64_t mix(std::uint64_t h, std::string_view bytes) {
    auto step = [&h](std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    step(bytes.size());
    step(std::hash<std::string_view>{}(bytes.substr(0, kSlice)));
    if (bytes.size() > kSlice) {
        step(std::hash<std::string_view>{}(bytes.substr(bytes.size() - kSlice)));
    }
    return h;
}

std::uint64_t finish(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// A prompt held outside the message list wins; otherwise the first system message's whole element
// stands for it. With neither, the empty view is still mixed in as a part of length zero.
std::string_view system_prompt(const ChatCompletionRequest& r) {
    if (!r.system_value.empty()) return r.bytes(r.system_value);
    for (const auto& m : r.messages) {
        if (m.role == MessageRole::System) return r.bytes(m.element);
    }
    return {};
}

// Stops at the first match, so later turns leave the key unchanged. Where a protocol has typed
// user turns, the user role alone is not enough: the message must also be flagged user_text.
std::string_view first_turn(const ChatCompletionRequest& r) {
    const bool typed = r.protocol().typed_user_turns;
    for (const auto& m : r.messages) {
        if (typed ? m.user_text : m.role == MessageRole::User) return r.bytes(m.element);
    }
    return {};
}

}  // namespace

ConversationAffinity::ConversationAffinity()
    : seed_((static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()) {}

std::uint64_t ConversationAffinity::key(std::string_view credential,
                                        const ChatCompletionRequest& request) const {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ seed_;
    h = mix(h, credential);
    h = mix(h, system_prompt(request));
    h = mix(h, first_turn(request));
    return finish(h);
}

// A hit renews the idle period, and an expired entry is removed on the spot. With idle_secs at
// 600, a gap of 600 seconds still counts and 601 does not.
bool ConversationAffinity::remote(std::uint64_t key, std::uint64_t now_secs,
                                  std::uint64_t idle_secs) {
    std::lock_guard guard(lock_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    if (now_secs - it->second->last_secs > idle_secs) {
        order_.erase(it->second);
        index_.erase(it);
        return false;
    }
    it->second->last_secs = now_secs;
    // splice moves the list node without invalidating iterators, so the one stored in index_ stays
    // good.
    order_.splice(order_.begin(), order_, it->second);
    return true;
}

void ConversationAffinity::went_remote(std::uint64_t key, std::uint64_t now_secs, std::size_t max) {
    if (max == 0) return;
    std::lock_guard guard(lock_);
    if (auto it = index_.find(key); it != index_.end()) {
        it->second->last_secs = now_secs;
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    order_.push_front({key, now_secs});
    index_.emplace(key, order_.begin());
    // The key is read from the last node before that node is popped. A loop, because max may be
    // lower than in an earlier call.
    while (index_.size() > max) {
        index_.erase(order_.back().key);
        order_.pop_back();
    }
}

std::size_t ConversationAffinity::size() const {
    std::lock_guard guard(lock_);
    return index_.size();
}

}  // namespace talvorin
