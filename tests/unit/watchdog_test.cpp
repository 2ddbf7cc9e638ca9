// The watchdog over connections' deadlines, on a real io_context: what is due expires, not
// before its time, and a context with nothing due has nothing to run (an idle process sleeps).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "net/watchdog.hpp"

namespace talvorin::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Probe final : Watched {
    explicit Probe(boost::asio::io_context& context) : Watched(context) {}
    void expire(TimeoutKind kind) override { expired.push_back({kind, Clock::now()}); }
    struct Expiry {
        TimeoutKind kind;
        Clock::time_point at;
    };
    std::vector<Expiry> expired;
};

TEST(Watchdog, NothingDueLeavesNothingToRun) {
    boost::asio::io_context context;
    Probe idle(context), far(context);
    far.expect(TimeoutKind::Idle, 0ms);  // no limit
    far.disarm();
    // No timer is armed: the context has no work and returns at once, running nothing.
    EXPECT_EQ(context.run_for(1s), 0u);
    EXPECT_TRUE(idle.expired.empty());
    EXPECT_TRUE(far.expired.empty());
}

TEST(Watchdog, DeadlinesExpireInOrderAndNotBeforeTheirTime) {
    boost::asio::io_context context;
    Probe late(context), soon(context), next_tick(context);
    auto start = Clock::now();
    // The later deadline is set first: the earlier one must bring the tick forward.
    late.expect(TimeoutKind::Idle, 900ms);
    soon.expect(TimeoutKind::Header, 300ms);
    next_tick.expect_next_tick(TimeoutKind::Served);
    context.run_for(5s);  // returns once nothing more is due
    ASSERT_EQ(next_tick.expired.size(), 1u);
    EXPECT_EQ(next_tick.expired[0].kind, TimeoutKind::Served);
    ASSERT_EQ(soon.expired.size(), 1u);
    EXPECT_EQ(soon.expired[0].kind, TimeoutKind::Header);
    EXPECT_GE(soon.expired[0].at - start, 300ms);
    ASSERT_EQ(late.expired.size(), 1u);
    EXPECT_GE(late.expired[0].at - start, 900ms);
    EXPECT_LT(soon.expired[0].at, late.expired[0].at);
}

TEST(Watchdog, AMovedDeadlineExpiresOnlyAtItsNewTime) {
    boost::asio::io_context context;
    Probe probe(context);
    auto start = Clock::now();
    probe.expect(TimeoutKind::Idle, 250ms);
    context.run_for(100ms);
    probe.expect(TimeoutKind::Header, 600ms);  // pushed back while waiting
    context.run_for(5s);
    ASSERT_EQ(probe.expired.size(), 1u);
    EXPECT_EQ(probe.expired[0].kind, TimeoutKind::Header);
    EXPECT_GE(probe.expired[0].at - start, 700ms);
}

}  // namespace
}  // namespace talvorin::net
