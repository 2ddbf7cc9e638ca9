#include "net/watchdog.hpp"

#include <malloc.h>
#include <boost/asio/post.hpp>

#include "alloc_cache.hpp"
#include "logging.hpp"
#include "net/body_budget.hpp"

// Where the block cache is not linked in (sanitizer builds, the test servers) there is
// nothing to drop; the cache's own definition replaces this one.
[[gnu::weak]] void talvorin::drop_cached_blocks() noexcept {}

namespace talvorin::net {
namespace {

std::array<std::atomic<std::uint64_t>, kTimeoutKinds> g_timeouts{};

}  // namespace

void count_client_timeout(TimeoutKind kind) {
    g_timeouts[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
}

TimeoutCounts client_timeouts() {
    TimeoutCounts counts;
    for (std::size_t i = 0; i < kTimeoutKinds; ++i) {
        counts.by_kind[i] = g_timeouts[i].load(std::memory_order_relaxed);
    }
    return counts;
}

Watched::Watched(boost::asio::io_context& context)
    : dog_(&boost::asio::use_service<Watchdog>(context)) {
    dog_->link(this);
}

Watched::~Watched() {
    dog_->unlink(this);
}

void Watched::expect(TimeoutKind kind, std::chrono::milliseconds limit) {
    kind_ = kind;
    deadline_ = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
    wake_by(deadline_);
}

Watchdog::Watchdog(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context),
      timer_(static_cast<boost::asio::io_context&>(context)) {}

void Watchdog::shutdown() {
    stopped_ = true;
    timer_.cancel();
}

void Watchdog::link(Watched* w) {
    w->next_ = head_;
    if (head_) head_->prev_ = w;
    head_ = w;
    wake_by(w->deadline_);
}

// Re-arming happens only when a deadline comes before the planned tick: under load the tick
// is already near and nothing is re-armed; a connection's first request after a quiet spell
// re-arms once.
void Watchdog::arm(Clock::time_point deadline) {
    if (stopped_) return;
    auto now = Clock::now();
    auto at = std::max(deadline, now + kTick);
    if (at >= wake_ && !(trim_requested() && wake_ - now > kTick)) return;
    if (trim_requested()) at = std::min(at, now + kTick);
    wake_ = at;
    soon_ = at - now <= kTick;
    timer_.expires_at(at);
    timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) tick();
    });
}

void Watchdog::unlink(Watched* w) {
    if (w->prev_) w->prev_->next_ = w->next_;
    if (w->next_) w->next_->prev_ = w->prev_;
    if (head_ == w) head_ = w->next_;
    w->prev_ = w->next_ = nullptr;
    // The last of a crowd going asks for memory to be given back.
    if (trim_requested()) wake_by(Clock::time_point::max());
}

void Watchdog::drain_all(boost::asio::io_context& context) {
    boost::asio::post(context, [&context] {
        auto& dog = boost::asio::use_service<Watchdog>(context);
        for (Watched* w = dog.head_; w;) {
            Watched* next = w->next_;
            w->drain();
            w = next;
        }
    });
}

// Large holds given back leave the allocator's free pages resident: they are handed back from
// one worker, off the path of any request, and again 1 s and 5 s later for what the
// connections behind the holds free as they close.
Watchdog::Clock::time_point Watchdog::trim_memory(Clock::time_point now) {
    bool wanted = take_trim_request();
    if (wanted) {
        retrims_ = {now + std::chrono::seconds(1), now + std::chrono::seconds(5)};
    } else if (!retrims_.empty() && retrims_.front() <= now) {
        retrims_.erase(retrims_.begin());
    } else {
        return retrims_.empty() ? Clock::time_point::max() : retrims_.front();
    }
    drop_cached_blocks();
    malloc_trim(0);
    logging::debug(logging::kServer, "Held request memory given back to the system");
    return retrims_.empty() ? Clock::time_point::max() : retrims_.front();
}

void Watchdog::tick() {
    auto now = Clock::now();
    wake_ = Clock::time_point::max();
    soon_ = false;
    auto next = trim_memory(now);
    for (Watched* w = head_; w;) {
        // `expire` may not unlink `w` (destruction comes later, from its coroutine), but
        // take the successor first all the same.
        Watched* after = w->next_;
        if (w->deadline_ <= now) {
            w->deadline_ = Clock::time_point::max();
            w->expire(w->kind_);
        }
        // `expire` may have set a new deadline (and asked for a tick already).
        next = std::min(next, w->deadline_);
        w = after;
    }
    if (next != Clock::time_point::max()) arm(next);
}

}  // namespace talvorin::net
