// The live page's figures: minute buckets over one hour, the ring of the last decisions,
// latency percentiles, savings priced by `pricing`, and the /ui/data body.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "server/ui_data.hpp"

namespace talvorin {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kT0 = 1'800'000'000'000;  // a minute boundary

Decision decision(std::int64_t unix_ms, DecisionRoute route, std::string model = "m",
                  std::uint64_t in = 0, std::uint64_t out = 0) {
    Decision d;
    d.unix_ms = unix_ms;
    d.route = route;
    d.model = std::move(model);
    d.input_tokens = in;
    d.output_tokens = out;
    d.status = 200;
    return d;
}

std::uint64_t at(const MinuteBucket& b, DecisionRoute r) {
    return b.requests[static_cast<std::size_t>(r)];
}

// Decisions land in the bucket of the minute they ended in; the view covers sixty minutes
// ending with the current one, oldest first, and forgets what is older.
TEST(UiLedger, MinuteBucketsOverOneHour) {
    UiLedger ledger;
    ledger.record(decision(kT0 + 1, DecisionRoute::Local));
    ledger.record(decision(kT0 + 59'999, DecisionRoute::Remote));
    ledger.record(decision(kT0 + kMinute, DecisionRoute::Local));
    ledger.record(decision(kT0 + 5 * kMinute, DecisionRoute::Bypass));
    ledger.record(decision(kT0 + 5 * kMinute + 7, DecisionRoute::None));

    auto v = ledger.view(kT0 + 5 * kMinute + 10);
    ASSERT_EQ(v.minutes.size(), UiLedger::kMinutes);
    const auto& now = v.minutes.back();
    EXPECT_EQ(now.minute * kMinute, kT0 + 5 * kMinute);
    EXPECT_EQ(at(now, DecisionRoute::Bypass), 1u);
    EXPECT_EQ(at(now, DecisionRoute::None), 1u);
    const auto& first = v.minutes[UiLedger::kMinutes - 6];
    EXPECT_EQ(first.minute * kMinute, kT0);
    EXPECT_EQ(at(first, DecisionRoute::Local), 1u);
    EXPECT_EQ(at(first, DecisionRoute::Remote), 1u);
    EXPECT_EQ(at(v.minutes[UiLedger::kMinutes - 5], DecisionRoute::Local), 1u);
    for (std::size_t i = 1; i < v.minutes.size(); ++i) {
        EXPECT_EQ(v.minutes[i].minute, v.minutes[i - 1].minute + 1);
    }

    // An hour on, the first minute's slot is empty in the view; a decision of the new minute
    // reuses it from zero.
    auto later = ledger.view(kT0 + 60 * kMinute);
    EXPECT_EQ(later.minutes.front().minute * kMinute, kT0 + kMinute);
    EXPECT_EQ(at(later.minutes.front(), DecisionRoute::Local), 1u);
    ledger.record(decision(kT0 + 60 * kMinute, DecisionRoute::Remote));
    auto reused = ledger.view(kT0 + 60 * kMinute);
    EXPECT_EQ(at(reused.minutes.back(), DecisionRoute::Remote), 1u);
    EXPECT_EQ(at(reused.minutes.back(), DecisionRoute::Local), 0u);
    // Totals since start count everything, the late decision of a reused minute included.
    ledger.record(decision(kT0 + 2, DecisionRoute::Local));
    auto totals = ledger.view(kT0 + 60 * kMinute).totals;
    EXPECT_EQ(totals[static_cast<std::size_t>(DecisionRoute::Local)], 3u);
    EXPECT_EQ(totals[static_cast<std::size_t>(DecisionRoute::Remote)], 2u);
    EXPECT_EQ(at(ledger.view(kT0 + 60 * kMinute).minutes.back(), DecisionRoute::Local), 0u);
}

// The ring keeps the last hundred decisions, newest first.
TEST(UiLedger, RingOfTheLastHundred) {
    UiLedger ledger;
    for (std::size_t n : {0, 1, 99, 100, 101, 250}) {
        UiLedger l;
        for (std::size_t i = 0; i < n; ++i) {
            l.record(decision(kT0 + static_cast<std::int64_t>(i), DecisionRoute::Local,
                              "m" + std::to_string(i)));
        }
        auto recent = l.view(kT0).recent;
        ASSERT_EQ(recent.size(), std::min<std::size_t>(n, UiLedger::kRing)) << n;
        for (std::size_t k = 0; k < recent.size(); ++k) {
            EXPECT_EQ(recent[k].model, "m" + std::to_string(n - 1 - k)) << n;
        }
    }
}

// Tokens are kept per client model and route; past kModels names the rest count as "other".
TEST(UiLedger, TokensByModelAreBounded) {
    UiLedger ledger;
    ledger.record(decision(kT0, DecisionRoute::Local, "gpt-x", 10, 5));
    ledger.record(decision(kT0, DecisionRoute::Remote, "gpt-x", 3, 4));
    ledger.record(decision(kT0, DecisionRoute::Bypass, "gpt-x", 1, 1));
    for (std::size_t i = 0; i < UiLedger::kModels + 10; ++i) {
        ledger.record(decision(kT0, DecisionRoute::Remote, "n" + std::to_string(i), 1, 0));
    }
    auto v = ledger.view(kT0);
    EXPECT_EQ(v.tokens.size(), UiLedger::kModels + 1);
    EXPECT_TRUE(std::is_sorted(v.tokens.begin(), v.tokens.end(),
                               [](auto& a, auto& b) { return a.first < b.first; }));
    auto find = [&](std::string_view name) {
        for (const auto& [m, t] : v.tokens) {
            if (m == name) return t;
        }
        ADD_FAILURE() << name;
        return RouteTokens{};
    };
    auto g = find("gpt-x");
    EXPECT_EQ(g.local_input, 10u);
    EXPECT_EQ(g.local_output, 5u);
    EXPECT_EQ(g.remote_input, 4u);
    EXPECT_EQ(g.remote_output, 5u);
    EXPECT_EQ(find("other").remote_input, 11u);
}

// Percentiles fall within a factor √2 of the samples' own; an empty set has none.
TEST(LatencyBins, Quantiles) {
    LatencyBins empty;
    EXPECT_FALSE(empty.quantile(0.5));
    struct Case {
        std::vector<double> samples;
        double q;
        double expected;
    };
    const std::vector<Case> cases = {
        {{0.001}, 0.5, 0.001},
        {{0.001, 0.002, 0.003, 0.004, 0.1}, 0.5, 0.003},
        {{0.001, 0.002, 0.003, 0.004, 0.1}, 0.95, 0.1},
        {{1e-7}, 0.5, 5e-6},  // below the first bound
        {{5e-4, 5e-4, 5e-4, 5e-4, 5e-4, 5e-4, 5e-4, 5e-4, 5e-4, 2.0}, 0.5, 5e-4},
        {{5e-4, 5e-4, 5e-4, 5e-4, 5e-4, 5e-4, 5e-4, 5e-4, 5e-4, 2.0}, 0.95, 2.0},
    };
    for (const auto& c : cases) {
        LatencyBins b;
        for (double s : c.samples) b.add(s);
        auto got = b.quantile(c.q);
        ASSERT_TRUE(got);
        EXPECT_GE(*got, c.expected / 1.42) << c.q;
        EXPECT_LE(*got, c.expected * 1.42) << c.q;
    }
    LatencyBins odd;
    for (double s : {-1.0, std::numeric_limits<double>::infinity(), 1e9}) odd.add(s);
    EXPECT_EQ(odd.count(), 1u);  // the huge one, in the last bin
    LatencyBins a, b;
    a.add(0.001);
    b.add(0.1);
    a.merge(b);
    EXPECT_EQ(a.count(), 2u);
}

// A model name is cut to kMaxModelBytes between characters, never inside one.
TEST(UiLedger, ModelNamesCutBetweenCharacters) {
    EXPECT_EQ(clip_model("short"), "short");
    std::string ascii(300, 'a');
    EXPECT_EQ(clip_model(ascii).size(), kMaxModelBytes);
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";  // é, two bytes each
    wide = "a" + wide;                                 // so that byte 128 starts mid-character
    std::string cut = clip_model(wide);
    EXPECT_EQ(cut.size(), kMaxModelBytes - 1);
    EXPECT_NE(static_cast<unsigned char>(cut.back()), 0xc3);
}

// Savings: tokens the local model answered, priced by the client's model (an exact entry
// before the patterns); what went remote is spent; the local model's own name saves nothing.
TEST(UiRender, SavingsPricedByModel) {
    Config config;
    config.pricing.models = {{"gpt-*", 1.0, 2.0}, {"gpt-4o", 2.5, 10.0}, {"claude-*", 3, 15}};
    UiLedger ledger;
    ledger.record(decision(kT0, DecisionRoute::Local, "gpt-4o", 1'000'000, 100'000));
    ledger.record(decision(kT0, DecisionRoute::Remote, "gpt-4o", 200'000, 0));
    ledger.record(decision(kT0, DecisionRoute::Local, "gpt-mini", 500'000, 500'000));
    ledger.record(decision(kT0, DecisionRoute::Local, "unpriced", 7, 7));
    ledger.record(decision(kT0, DecisionRoute::Local, config.llm.model, 1'000'000, 0));
    Stats stats;
    auto body = boost::json::parse(render_ui_data(ledger.view(kT0), {stats, config, {}}));
    const auto& s = body.at("savings");
    // gpt-4o: 1M in at 2.5 + 0.1M out at 10 = 3.5; gpt-mini: 0.5 + 1.0 = 1.5.
    EXPECT_DOUBLE_EQ(s.at("saved").to_number<double>(), 5.0);
    EXPECT_DOUBLE_EQ(s.at("spent").to_number<double>(), 0.5);
    EXPECT_EQ(s.at("avoided_input_tokens"), 1'500'007);
    EXPECT_EQ(s.at("avoided_output_tokens"), 600'007);
    EXPECT_EQ(s.at("priced"), true);
    EXPECT_EQ(s.at("currency"), "USD");
    EXPECT_EQ(s.at("by_model").as_array().size(), 2u);

    ModelPrice p{"x", 3.0, 15.0};
    EXPECT_DOUBLE_EQ(token_cost(p, 2'000, 1'000), 0.021);
    EXPECT_DOUBLE_EQ(token_cost(p, 0, 0), 0.0);
    EXPECT_EQ(price_for(config.pricing, "gpt-4o")->input, 2.5);
    EXPECT_EQ(price_for(config.pricing, "gpt-4o-mini")->input, 1.0);
    EXPECT_EQ(price_for(config.pricing, "GPT-4o"), nullptr);

    // Without prices the page shows tokens only.
    Config unpriced;
    auto plain = boost::json::parse(render_ui_data(ledger.view(kT0), {stats, unpriced, {}}));
    EXPECT_EQ(plain.at("savings").at("priced"), false);
    EXPECT_EQ(plain.at("savings").at("saved").as_int64(), 0);
    EXPECT_EQ(plain.at("savings").at("avoided_input_tokens"), 1'500'007);
}

// The body: valid JSON, keys in ascending order, the shares and figures the page draws, and
// nothing of a request's content.
TEST(UiRender, BodyShape) {
    Config config;
    Stats stats;
    stats.fallbacks[static_cast<std::size_t>(FallbackReason::Busy)] = 2;
    UiLedger ledger;
    Decision d = decision(kT0, DecisionRoute::Local, "m\"odel\n", 3, 4);
    d.rule = "routing.fast_local_intents";
    d.intent = "SHELL";
    d.fallback = FallbackReason::Busy;
    d.first_byte = 0.002;
    d.overhead = 0.0001;
    d.seconds = 0.5;
    ledger.record(d);
    ledger.record(decision(kT0, DecisionRoute::Remote));
    ledger.record(decision(kT0, DecisionRoute::Remote));
    ledger.record(decision(kT0, DecisionRoute::None));
    std::string text = render_ui_data(ledger.view(kT0 + 1), {stats, config, {false, 17, 4}});
    auto body = boost::json::parse(text).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : body) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"decisions", "fallbacks", "latency", "local_endpoint",
                                              "minutes", "now", "savings", "tokens", "totals"}));
    EXPECT_EQ(body.at("totals").at("requests"), 4);
    EXPECT_NEAR(body.at("totals").at("local_share").as_double(), 1.0 / 3, 1e-9);
    EXPECT_EQ(body.at("fallbacks").at("busy"), 2);
    EXPECT_EQ(body.at("local_endpoint").at("state"), "cooling_down");
    EXPECT_EQ(body.at("local_endpoint").at("consecutive_failures"), 4);
    EXPECT_EQ(body.at("minutes").as_array().size(), UiLedger::kMinutes);
    EXPECT_EQ(body.at("latency").at("first_byte").at("count"), 1);
    EXPECT_TRUE(body.at("latency").at("overhead").at("p50").is_double());
    const auto& first = body.at("decisions").as_array().back().as_object();
    EXPECT_EQ(first.at("model"), "m\"odel\n");
    EXPECT_EQ(first.at("fallback"), "busy");
    EXPECT_EQ(first.at("intent"), "SHELL");
    EXPECT_EQ(first.at("route"), "local");
    EXPECT_EQ(first.at("status"), 200);
    EXPECT_EQ(body.at("decisions").as_array().front().at("route"), "none");
    EXPECT_EQ(body.at("decisions").as_array().front().at("first_byte"), nullptr);

    Stats empty;
    auto fresh = boost::json::parse(render_ui_data(UiLedger{}.view(0), {empty, config, {}}));
    EXPECT_EQ(fresh.at("totals").at("local_share").as_int64(), 0);
    EXPECT_EQ(fresh.at("latency").at("first_byte").at("p50"), nullptr);
    std::string n;
    append_number(n, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(n, "0");
}

}  // namespace
}  // namespace talvorin
