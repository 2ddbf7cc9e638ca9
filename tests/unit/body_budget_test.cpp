// The body budget's arithmetic (the whole, one connection's share, one peer address's share)
// and the pace a body must keep.
#include <gtest/gtest.h>

#include "net/body_budget.hpp"
#include "net/body_pace.hpp"

namespace talvorin::net {
namespace {

// Each step grows one hold (or releases it); what the budget and each share hold after it.
TEST(BodyBudget, SharesBoundEachClientAndPeer) {
    auto budget = std::make_shared<BodyBudget>(100, 40);
    auto a1 = budget->client("10.0.0.1");
    auto a2 = budget->client("10.0.0.1");  // a second connection from the same address
    auto b = budget->client("10.0.0.2");
    BodyBudget::Hold h1(budget, a1), h2(budget, a2), h3(budget, b), h4(budget, b);
    struct Step {
        BodyBudget::Hold* hold;
        std::size_t grow;  // 0: release
        bool ok;
        std::size_t total;
    };
    const Step steps[] = {
        {&h1, 30, true, 30},
        {&h1, 11, false, 30},  // the connection's share
        {&h2, 10, true, 40},
        {&h2, 1, false, 40},  // the address's share, though this connection
                              // holds only 10
        {&h3, 40, true, 80},
        {&h4, 1, false, 80},  // b's address is at its share
        {&h1, 0, true, 50},   // a release frees the connection's and the address's share
        {&h2, 30, true, 80},
        {&h3, 0, true, 40},
        {&h4, 40, true, 80},
        {&h1, 25, false, 80},  // the address has 40 - 40 = 0 left
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        if (s.grow == 0) {
            s.hold->release();
        } else {
            EXPECT_EQ(s.hold->grow(s.grow), s.ok) << "step " << i;
        }
        EXPECT_EQ(budget->in_use(), s.total) << "step " << i;
    }
    EXPECT_EQ(a1->peer, a2->peer);
    EXPECT_NE(a1->peer, b->peer);
    EXPECT_EQ(a1->peer->used(), 40u);
    EXPECT_EQ(a2->connection.used(), 40u);
}

TEST(BodyBudget, TheWholeBoundsEveryoneAndHoldsGiveBack) {
    auto budget = std::make_shared<BodyBudget>(100);  // shares default to the whole
    EXPECT_EQ(budget->per_client(), 100u);
    {
        BodyBudget::Hold a(budget, budget->client("a")), b(budget, budget->client("b"));
        EXPECT_TRUE(a.grow_to(60));
        EXPECT_TRUE(a.grow_to(50));  // already held
        EXPECT_EQ(a.bytes(), 60u);
        EXPECT_FALSE(b.grow(41));
        EXPECT_TRUE(b.grow(40));
        BodyBudget::Hold moved = std::move(a);
        EXPECT_EQ(budget->in_use(), 100u);
        EXPECT_EQ(a.bytes(), 0u);
    }
    EXPECT_EQ(budget->in_use(), 0u);
    BodyBudget::Hold unbudgeted;
    EXPECT_TRUE(unbudgeted.grow(1u << 30));
}

TEST(BodyBudget, PeerEntriesGoWithTheirLastConnection) {
    auto budget = std::make_shared<BodyBudget>(100, 10);
    auto first = budget->client("p");
    BodyBudget::Hold h(budget, first);
    EXPECT_TRUE(h.grow(10));
    h.release();
    first.reset();
    // A fresh account: nothing of the old one is left over.
    auto again = budget->client("p");
    EXPECT_EQ(again->peer->used(), 0u);
    BodyBudget::Hold h2(budget, again);
    EXPECT_TRUE(h2.grow(10));
}

TEST(BodyBudget, LargeReleasesAskForATrim) {
    auto budget = std::make_shared<BodyBudget>(1u << 30);
    take_trim_request();
    BodyBudget::Hold h(budget);
    ASSERT_TRUE(h.grow(40u << 20));
    EXPECT_FALSE(take_trim_request());
    h.release();
    EXPECT_TRUE(take_trim_request());
    EXPECT_FALSE(take_trim_request());  // once per release
    ASSERT_TRUE(h.grow(1u << 20));
    h.release();
    EXPECT_FALSE(take_trim_request());  // small ones do not
}

// Large bodies in turn keep their memory while they come, and give it back once none is held.
TEST(BodyBudget, ABurstOfLargeBodiesAsksForATrimWhenItEnds) {
    auto budget = std::make_shared<BodyBudget>(1u << 30);
    take_trim_request();
    BodyBudget::Hold a(budget), b(budget);
    ASSERT_TRUE(a.grow(8u << 20));
    ASSERT_TRUE(b.grow(8u << 20));
    a.release();
    EXPECT_FALSE(take_trim_request());  // still one in flight
    ASSERT_TRUE(a.grow(8u << 20));
    b.release();
    EXPECT_FALSE(take_trim_request());
    a.release();
    EXPECT_TRUE(take_trim_request());
}

// When a body fails its pace, for bodies arriving in different shapes.
TEST(BodyPace, PausesAndTheAverageRate) {
    using namespace std::chrono_literals;
    auto t0 = BodyPace::Clock::now();
    struct Case {
        std::chrono::milliseconds pause;
        std::uint64_t rate;
        std::uint64_t received;  // by t0 + 500 ms
        std::chrono::milliseconds at;
        bool stalled;
        bool too_slow;
        std::chrono::milliseconds deadline;  // after t0; -1: none
    };
    const Case cases[] = {
        // Within the first second nothing is too slow.
        {30000ms, 1024, 0, 900ms, false, false, 1000ms},
        {30000ms, 1024, 0, 1001ms, false, true, 1000ms},
        // 3 KiB buys three seconds at 1 KiB/s.
        {30000ms, 1024, 3072, 2999ms, false, false, 3001ms},
        {30000ms, 1024, 3072, 3002ms, false, true, 3001ms},
        // A large body keeps its pace long after; its pause limit comes first.
        {30000ms, 1024, 1u << 20, 30400ms, false, false, 30500ms},
        {30000ms, 1024, 1u << 20, 30500ms, true, false, 30500ms},
        // No rate limit: only pauses count.
        {30000ms, 0, 0, 29000ms, false, false, 30000ms},
        {30000ms, 0, 1, 30600ms, true, false, 30500ms},
        // No limit at all.
        {0ms, 0, 0, 1000000ms, false, false, -1ms},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        BodyPace pace(t0, c.pause, c.rate);
        pace.progress(c.received, t0 + 500ms);
        EXPECT_EQ(pace.stalled(t0 + c.at), c.stalled) << i;
        EXPECT_EQ(pace.too_slow(t0 + c.at), c.too_slow) << i;
        if (c.deadline.count() < 0) {
            EXPECT_EQ(pace.deadline(), BodyPace::Clock::time_point::max()) << i;
        } else {
            EXPECT_EQ(pace.deadline(), t0 + c.deadline) << i;
        }
    }
}

}  // namespace
}  // namespace talvorin::net
