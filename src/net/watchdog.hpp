// Client-side time limits at the cost of one stored deadline per connection: each worker
// context keeps its live connections in a list that one coarse tick walks, closing those
// whose deadline has passed. The tick comes at the earliest deadline, never sooner than a tick
// (200 ms) after the last one, and not at all while nothing is due: no timer is armed or
// cancelled per request, and an idle process sleeps.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "net/body_budget.hpp"

namespace talvorin::net {

// What a connection was waiting for when its time ran out. `Served` is no time-out: a
// request is being served, and the connection asks to be called at the next tick (to watch
// for a client that hangs up only once a request has taken that long).
// `Send`: the client stopped taking the reply.
enum class TimeoutKind : std::uint8_t { Header, Body, Idle, Handshake, Linger, Send, Served };
inline constexpr std::size_t kTimeoutKinds = 6;  // the kinds counted (all but Served)

// Process-wide counts of client connections closed for each kind of time-out.
struct TimeoutCounts {
    std::array<std::uint64_t, kTimeoutKinds> by_kind{};
};
TimeoutCounts client_timeouts();
void count_client_timeout(TimeoutKind kind);

class Watchdog;

// One watched connection. Lives and dies on its worker's thread; unlinks itself when
// destroyed. `expire` runs on that thread when the deadline passes and must end the wait
// (close the socket, or start a graceful goodbye and set a new deadline).
class Watched {
public:
    using Clock = std::chrono::steady_clock;
    explicit Watched(boost::asio::io_context& context);
    virtual ~Watched();
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    // Waits of this kind end after `limit`; zero means no limit.
    void expect(TimeoutKind kind, std::chrono::milliseconds limit);
    // Waits of this kind end at `deadline` (max: never).
    void expect_at(TimeoutKind kind, Clock::time_point deadline) {
        kind_ = kind;
        deadline_ = deadline;
        wake_by(deadline);
    }
    // `expire(kind)` runs at the next tick.
    void expect_next_tick(TimeoutKind kind) {
        kind_ = kind;
        deadline_ = Clock::time_point::min();
        wake_by(deadline_);
    }
    // Nothing is awaited from the client (a request is being served).
    void disarm() { deadline_ = Clock::time_point::max(); }

protected:
    virtual void expire(TimeoutKind kind) = 0;
    // The process is stopping: tell the peer and close once nothing is in flight.
    virtual void drain() {}

private:
    friend class Watchdog;
    inline void wake_by(Clock::time_point deadline);
    Watchdog* dog_;
    Watched* prev_ = nullptr;
    Watched* next_ = nullptr;
    Clock::time_point deadline_ = Clock::time_point::max();
    TimeoutKind kind_ = TimeoutKind::Header;
};

class Watchdog : public boost::asio::execution_context::service {
public:
    using key_type = Watchdog;
    static inline boost::asio::execution_context::id id;
    static constexpr std::chrono::milliseconds kTick{200};

    explicit Watchdog(boost::asio::execution_context& context);

    // Tells every connection of `context` that the process is stopping (runs on its thread).
    static void drain_all(boost::asio::io_context& context);

private:
    friend class Watched;
    using Clock = Watched::Clock;
    void shutdown() override;
    void link(Watched* w);
    void unlink(Watched* w);
    // A tick is wanted by `deadline` (or soon, for a trim of memory given back).
    void wake_by(Clock::time_point deadline) {
        if (soon_ || (deadline >= wake_ && !trim_requested())) return;
        arm(deadline);
    }
    void arm(Clock::time_point deadline);
    void tick();
    // When the retrims are due, or max.
    Clock::time_point trim_memory(Clock::time_point now);

    boost::asio::steady_timer timer_;
    std::vector<Clock::time_point> retrims_;  // more trims after a large release
    Watched* head_ = nullptr;
    Clock::time_point wake_ = Clock::time_point::max();  // when the timer fires; max: unarmed
    bool soon_ = false;  // the timer fires within a tick of when it was armed
    bool stopped_ = false;
};

void Watched::wake_by(Clock::time_point deadline) {
    dog_->wake_by(deadline);
}

}  // namespace talvorin::net
