// The statistics registry after scripted sequences of operations, and the /stats rendering.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <thread>

#include "server/stats_registry.hpp"

namespace talvorin {
namespace {

// Goes through the rendered JSON instead of the registry's own fields, so the tests below check
// what a reader of the statistics sees. Text that is not valid JSON makes the parse throw, which
// fails the calling test.
boost::json::value rendered(const StatsRegistry& r, const Config& config = {}) {
    return boost::json::parse(render_stats(r.snapshot(), config));
}

// Follows one object key per step from the root. A missing key throws at that step, so a renamed
// section fails the test instead of reading as zero. The pointer is there because a reference
// could not be moved on to the next level.
std::int64_t at(const boost::json::value& v, const std::vector<std::string_view>& path) {
    const boost::json::value* p = &v;
    for (auto key : path) p = &p->at(key);
    return p->as_int64();
}

// The fresh body: every section present, keys in ascending byte order.
TEST(Stats, FreshRendering) {
    // The expected body includes values from a default Config, such as the upstream list and the
    // local address, so changing those defaults means changing the string below.
    Config config;
    StatsRegistry r;
    StatsExtras extras;
    extras.cancelled = 2;
    // The false here is what renders as the state "cooling_down"; the other two values come out as
    // since and consecutive_failures.
    extras.local_endpoint = {false, 1700000000, 3};
    // Compared as raw text, because parsing first would hide a change in key order or spacing.
    EXPECT_EQ(
        render_stats(r.snapshot(), config, extras),
        R"({"cancelled":2,"endpoints":{"chat":0,"completions":0,"count_tokens":0,"embeddings":0,"messages":0,"other":0,"responses":0},"fallbacks":{"breaker_open":0,"busy":0,"context_overflow":0,"local_status":0,"local_timeout":0,"local_unreachable":0,"too_large":0},"image_pipeline_enabled":true,"llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},"local":{"input_tokens_estimated":0,"requests":0},"local_endpoint":{"consecutive_failures":3,"since":1700000000,"state":"cooling_down"},"local_llm":"http://localhost:8081/v1/chat/completions","per_model":{},"remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},"requests_processed":0,"tool_execution_enabled":true,"upstream":"https://api.openai.com/v1","upstreams":[{"has_api_key":false,"models":["claude-*"],"name":"anthropic","url":"https://api.anthropic.com/v1","user_agent":null}]})");
}

// The names "m" and "M" differ only in case and must keep separate figures. The flag on the stream
// calls picks the side: true counts under llm, false under remote.
TEST(Stats, ScriptedSequence) {
    Config config;
    config.upstreams.clear();  // none but the one below
    // The models are listed out of alphabetical order, so finding "a" at index 1 below shows that
    // the configured order is kept.
    config.upstreams.push_back({"up", "https://u/v1", "k", std::nullopt, {"b", "a"}});
    StatsRegistry r;
    for (int i = 0; i < 9; ++i) r.count_request();
    r.record_local("m", 10, 5);
    r.record_remote("M", 3, 4);
    r.record_bypass("m", 1, 0, {});
    r.record_stream("M", false);
    r.add_stream_usage("M", false, 7, 3);
    r.record_stream("m", true);
    r.add_stream_usage("m", true, 2, 2);
    // Usage is added as signed differences: stream input for "m" becomes 2 - 1 = 1 and output
    // stays 2. The llm total is then 10 + 5 + 1 + 2 = 18, with the stream still counted once.
    r.add_stream_usage("m", true, -1, 0);  // a later report of the same stream, smaller
    r.count_mid_stream_error(false);
    // Five headers go in and three are expected to be kept. The mixed-case name must come out in
    // lower case.
    std::vector<HeaderView> headers{{"X-RateLimit-Remaining-Requests", "99"},
                                    {"x-request-limit-reset", "1s"},
                                    {"x-ratelimit-remaining", "caf\xC3\xA9"},
                                    {"x-ratelimit", "1"},
                                    {"x-ratelimit-anything", "a\tb"}};
    r.record_rate_limits("M", headers);
    auto s = rendered(r, config);
    // A bypass has its own remote request counter but shares the token sums: remote input is 3 + 1
    // = 4, and 11 with the 7 streamed. Per model, "m" joins both sides: one local and one bypass
    // request, and input 10 + 1 + 1 = 12.
    const std::pair<std::vector<std::string_view>, std::int64_t> expected[] = {
        {{"requests_processed"}, 9},
        {{"llm", "requests"}, 1},
        {{"llm", "input_tokens"}, 10},
        {{"llm", "stream_requests"}, 1},
        {{"llm", "stream_input_tokens"}, 1},
        {{"llm", "total_tokens"}, 18},
        {{"remote", "requests"}, 1},
        {{"remote", "bypass_requests"}, 1},
        {{"remote", "input_tokens"}, 4},
        {{"remote", "stream_requests"}, 1},
        {{"remote", "stream_mid_errors"}, 1},
        {{"remote", "total_input_tokens"}, 11},
        {{"remote", "total_tokens"}, 18},
        {{"per_model", "M", "requests"}, 1},
        {{"per_model", "M", "stream_requests"}, 1},
        {{"per_model", "M", "input_tokens"}, 10},
        {{"per_model", "M", "total_tokens"}, 17},
        {{"per_model", "m", "requests"}, 2},
        {{"per_model", "m", "input_tokens"}, 12},
        {{"per_model", "m", "output_tokens"}, 7},
    };
    for (const auto& [path, value] : expected) {
        EXPECT_EQ(at(s, path), value) << path.back();
    }
    const auto& limits = s.at("per_model").at("M").at("rate_limits").as_object();
    EXPECT_EQ(limits.size(), 3u);
    EXPECT_EQ(limits.at("x-ratelimit-remaining-requests"), "99");
    // The tab has to survive escaping in the rendering and parsing back.
    EXPECT_EQ(limits.at("x-ratelimit-anything"), "a\tb");
    EXPECT_EQ(s.at("upstreams").at(0).at("user_agent"), nullptr);
    EXPECT_EQ(s.at("upstreams").at(0).at("models").at(1), "a");
}

// Threads record into shards of their own; a snapshot sums them, and the rate limits seen
// last win whichever thread saw them.
TEST(Stats, ShardsSumAcrossThreads) {
    StatsRegistry r;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&r] {
            for (int i = 0; i < 1000; ++i) {
                r.count_request();
                r.record_remote("gpt", 2, 1);
            }
        });
    }
    // Joining first means every count is in before the snapshot: 4 threads of 1000 rounds give
    // 4000 requests, and at 2 input tokens each, 8000.
    for (auto& t : threads) t.join();
    std::vector<HeaderView> first{{"x-ratelimit-remaining-tokens", "5"}};
    std::vector<HeaderView> second{{"x-ratelimit-remaining-tokens", "4"}};
    // Joined at once so that "5" is certainly recorded before "4"; without that order there would
    // be no defined last value to expect.
    std::thread([&] { r.record_rate_limits("gpt", first); }).join();
    r.record_rate_limits("gpt", second);
    auto s = rendered(r);
    EXPECT_EQ(at(s, {"requests_processed"}), 4000);
    EXPECT_EQ(at(s, {"per_model", "gpt", "input_tokens"}), 8000);
    EXPECT_EQ(at(s, {"remote", "output_tokens"}), 4000);
    EXPECT_EQ(s.at("per_model").at("gpt").at("rate_limits").at("x-ratelimit-remaining-tokens"),
              "4");
}

// A misbehaving upstream sending new rate-limit names in every reply: each model keeps at most
// 16, the names first seen, whose values still update; shards merged keep the bound.
TEST(Stats, RateLimitNamesAreBounded) {
    StatsRegistry r;
    // Records names numbered from up to but not including to, all with one value. The names are
    // complete before any header is built, so no header can refer to a string that a growing
    // vector has moved.
    auto record = [&r](int from, int to, const std::string& value) {
        std::vector<std::string> names;
        for (int i = from; i < to; ++i) names.push_back("x-ratelimit-n" + std::to_string(i));
        std::vector<HeaderView> headers;
        for (const auto& n : names) headers.emplace_back(n, value);
        r.record_rate_limits("gpt", headers);
    };
    record(0, 10, "1");
    // Twenty names from another thread exceed the limit on their own, so the merge has more
    // candidates than places.
    std::thread([&] { record(100, 120, "2"); }).join();
    // This thread already holds n0 to n9, so six more fit: n10 to n15 enter and n16 onwards are
    // dropped, even though the other thread recorded its names earlier.
    record(10, 40, "3");
    // The set is full by now, but n0 is already in it, so its value changes from "1" to "4".
    record(0, 1, "4");
    auto s = rendered(r);
    const auto& limits = s.at("per_model").at("gpt").at("rate_limits").as_object();
    EXPECT_EQ(limits.size(), ModelStats::kMaxRateLimitNames);
    EXPECT_EQ(limits.at("x-ratelimit-n0"), "4");
    EXPECT_EQ(limits.at("x-ratelimit-n15"), "3");
    EXPECT_FALSE(limits.contains("x-ratelimit-n16"));
}

// Configured names always have figures of their own; client names do up to the cap and
// within the length limit; everything else counts under "other".
TEST(Stats, PerModelFiguresAreBounded) {
    // The cap of 2 does not include the configured name: "a" and "b" use it up, and "configured"
    // still gets its own entry after "c" was turned away.
    StatsRegistry r({"configured"}, 2);
    for (const char* name : {"a", "b", "c", "a", "configured", "d"}) r.record_remote(name, 1, 0);
    r.record_remote(std::string(StatsRegistry::kMaxNameBytes + 1, 'x'), 1, 0);
    // The cap holds across threads: "b" adds to its existing entry, while "e" goes to "other"
    // although this thread has recorded only one name before it.
    std::thread([&] {
        r.record_remote("b", 1, 0);
        r.record_remote("e", 1, 0);
    }).join();
    auto s = rendered(r);
    const auto& models = s.at("per_model").as_object();
    EXPECT_EQ(models.size(), 4u);
    EXPECT_EQ(at(s, {"per_model", "a", "requests"}), 2);
    EXPECT_EQ(at(s, {"per_model", "b", "requests"}), 2);
    EXPECT_EQ(at(s, {"per_model", "configured", "requests"}), 1);
    EXPECT_EQ(at(s, {"per_model", "other", "requests"}), 4);  // c, d, the long name, e
    // Folding names into "other" loses no requests: 2 + 2 + 1 + 4 = 9.
    EXPECT_EQ(at(s, {"remote", "requests"}), 9);
}

}  // namespace
}  // namespace talvorin
