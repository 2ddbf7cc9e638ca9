// A process-wide budget for request bytes held in memory (bodies and HTTP/2 header lists):
// every byte is reserved as it arrives, so many slow or paused uploads cannot take the
// process's memory. Besides the whole, one connection and all connections from one peer
// address may each hold at most a share, so a few clients cannot lock the rest out.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace talvorin::net {

// Bytes in use against a limit; safe to share between threads.
class Account {
public:
    explicit Account(std::size_t limit) : limit_(limit) {}
    // False (and nothing taken) when `n` more would pass the limit.
    bool take(std::size_t n) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (n > limit_ || used > limit_ - n) return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// Whether enough held memory was given back since the last call that the allocator should
// return its free pages to the system (asked once per such release).
bool take_trim_request();
// Asks for that trim (many connections went away, and the memory they held with them).
void request_trim();
// A trim was asked for and not yet taken.
bool trim_requested();

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
public:
    // `per_client` 0 means the whole limit.
    explicit BodyBudget(std::size_t limit, std::size_t per_client = 0)
        : total_(limit), per_client_(per_client == 0 ? limit : per_client) {}

    // The accounts of one client connection: its own and its peer address's (shared by every
    // connection from that address while one is open).
    struct Client {
        explicit Client(std::size_t share) : connection(share) {}
        Account connection;
        std::shared_ptr<Account> peer;
    };
    std::shared_ptr<Client> client(std::string_view peer_address);

    // Bytes reserved for one request; given back when it is dropped.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(std::shared_ptr<BodyBudget> budget, std::shared_ptr<Client> client = {})
            : budget_(std::move(budget)), client_(std::move(client)) {}
        Hold(Hold&& other) noexcept
            : budget_(std::move(other.budget_)),
              client_(std::move(other.client_)),
              bytes_(std::exchange(other.bytes_, 0)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                budget_ = std::move(other.budget_);
                client_ = std::move(other.client_);
                bytes_ = std::exchange(other.bytes_, 0);
            }
            return *this;
        }
        ~Hold() { release(); }

        // Reserves `n` more bytes; false (and nothing reserved) when the connection's share,
        // its peer's share or the whole budget cannot.
        bool grow(std::size_t n);
        // Reserves up to `n` bytes in all; false when the budget cannot.
        bool grow_to(std::size_t n) { return n <= bytes_ || grow(n - bytes_); }
        std::size_t bytes() const { return bytes_; }
        void release();

    private:
        std::shared_ptr<BodyBudget> budget_;
        std::shared_ptr<Client> client_;
        std::size_t bytes_ = 0;
    };

    std::size_t in_use() const { return total_.used(); }
    std::size_t limit() const { return total_.limit(); }
    std::size_t per_client() const { return per_client_; }

private:
    void given_back(std::size_t n);
    void forget_peer(const std::string& address);

    Account total_;
    std::size_t per_client_;
    std::atomic<std::size_t> peak_{0};  // the most in use since memory was last trimmed
    std::mutex peers_mutex_;
    std::unordered_map<std::string, std::weak_ptr<Account>> peers_;
};

}  // namespace talvorin::net
