#include "net/body_budget.hpp"

namespace talvorin::net {
namespace {

// Held memory given back in one sweep past which the allocator is asked to trim.
constexpr std::size_t kTrimAfter = 32u << 20;
// A peak past which the allocator is asked to trim once nothing is held any more: the heaps
// keep large bodies' memory while they come (no fresh pages per body), not after the burst.
constexpr std::size_t kTrimWhenIdle = 4u << 20;
std::atomic<bool> g_trim_wanted{false};

}  // namespace

bool take_trim_request() {
    return g_trim_wanted.load(std::memory_order_relaxed) &&
           g_trim_wanted.exchange(false, std::memory_order_relaxed);
}

bool trim_requested() {
    return g_trim_wanted.load(std::memory_order_relaxed);
}

void request_trim() {
    g_trim_wanted.store(true, std::memory_order_relaxed);
}

std::shared_ptr<BodyBudget::Client> BodyBudget::client(std::string_view peer_address) {
    auto client = std::make_shared<Client>(per_client_);
    std::string key(peer_address);
    std::lock_guard lock(peers_mutex_);
    if (auto it = peers_.find(key); it != peers_.end()) client->peer = it->second.lock();
    if (!client->peer) {
        // The entry goes when the last connection from the address does.
        std::weak_ptr<BodyBudget> self = weak_from_this();
        client->peer = std::shared_ptr<Account>(new Account(per_client_), [self, key](Account* a) {
            delete a;
            if (auto budget = self.lock()) budget->forget_peer(key);
        });
        peers_[key] = client->peer;
    }
    return client;
}

void BodyBudget::forget_peer(const std::string& address) {
    std::lock_guard lock(peers_mutex_);
    // A new connection from the address may have replaced the entry meanwhile.
    if (auto it = peers_.find(address); it != peers_.end() && it->second.expired()) {
        peers_.erase(it);
    }
}

void BodyBudget::given_back(std::size_t n) {
    total_.give(n);
    std::size_t used = total_.used();
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    bool wanted =
        peak > used && (peak - used >= kTrimAfter || (used == 0 && peak >= kTrimWhenIdle));
    if (wanted && peak_.compare_exchange_strong(peak, used, std::memory_order_relaxed)) {
        g_trim_wanted.store(true, std::memory_order_relaxed);
    }
}

bool BodyBudget::Hold::grow(std::size_t n) {
    if (!budget_) return true;
    Account* connection = client_ ? &client_->connection : nullptr;
    Account* peer = client_ ? client_->peer.get() : nullptr;
    if (connection && !connection->take(n)) return false;
    if (peer && !peer->take(n)) {
        if (connection) connection->give(n);
        return false;
    }
    if (!budget_->total_.take(n)) {
        if (peer) peer->give(n);
        if (connection) connection->give(n);
        return false;
    }
    bytes_ += n;
    std::size_t used = budget_->total_.used();
    std::size_t peak = budget_->peak_.load(std::memory_order_relaxed);
    while (used > peak &&
           !budget_->peak_.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {
    }
    return true;
}

void BodyBudget::Hold::release() {
    if (!budget_ || bytes_ == 0) return;
    if (client_) {
        client_->connection.give(bytes_);
        if (client_->peer) client_->peer->give(bytes_);
    }
    budget_->given_back(bytes_);
    bytes_ = 0;
}

}  // namespace talvorin::net
