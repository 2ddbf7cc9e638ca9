// A process-wide budget for request bodies held in memory: every byte buffered for a request
// is reserved first, so many slow or paused uploads cannot take the process's memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace talvorin::net {

class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}

    // Bytes reserved for one request; given back when it is dropped.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
        Hold(Hold&& other) noexcept
            : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                budget_ = std::move(other.budget_);
                bytes_ = std::exchange(other.bytes_, 0);
            }
            return *this;
        }
        ~Hold() { release(); }

        // Reserves `n` more bytes; false (and nothing reserved) when the budget cannot.
        bool grow(std::size_t n) {
            if (!budget_) return true;
            if (!budget_->take(n)) return false;
            bytes_ += n;
            return true;
        }
        std::size_t bytes() const { return bytes_; }
        void release() {
            if (budget_ && bytes_) budget_->give(bytes_);
            bytes_ = 0;
        }

    private:
        std::shared_ptr<BodyBudget> budget_;
        std::size_t bytes_ = 0;
    };

private:
    bool take(std::size_t n) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (n > limit_ || used > limit_ - n) return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace talvorin::net
