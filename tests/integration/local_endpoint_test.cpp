// The local model as users run it: slow to answer, loading, busy, or gone. Whatever it does,
// a client that named a remote model gets a remote answer.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <future>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using namespace std::chrono_literals;
using fake::FakeModelServer;
using fake::Reply;

// Classified as SHELL, a fast local intent by default.
std::string fast_body(bool stream = false) {
    return std::string(R"({"model":"gpt-x",)") + (stream ? R"("stream":true,)" : "") +
           R"("messages":[{"role":"user","content":"ls -la please"}]})";
}

class LocalEndpoint : public ProxyTest {
protected:
    void start_with(const std::string& server_extra, const std::string& llm_extra) {
        start("  upstream_url: \"" + remote_.url("/v1") + "\"\n" + server_extra +
              "llm:\n  endpoint: \"" + local_.url("/v1/chat/completions") +
              "\"\n  model: local-m\n" + llm_extra);
        remote_.reply(Reply::completion("remote", 3, 2));
    }
    boost::json::value stats_json() { return boost::json::parse(stats()); }
    std::int64_t fallbacks(const char* reason) {
        return stats_json().at("fallbacks").at(reason).as_int64();
    }

    FakeModelServer local_;
    FakeModelServer remote_;
};

// A local server that does not answer in time: the client gets the remote answer, streamed
// or not, and the time-out is counted as its reason.
TEST_F(LocalEndpoint, SilentLocalServerFallsBackAfterItsTimeLimit) {
    start_with("  upstream_timeout_secs: 1\n", "  first_byte_timeout_secs: 1\n");
    Reply silent = Reply::completion("too late", 1, 1);
    silent.delay_head = 4s;
    local_.reply(silent);
    auto r = chat(fast_body());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Reply::completion("remote", 3, 2).body);
    remote_.reply(Reply::sse(2, 1, 1));
    auto s = chat(fast_body(true));
    EXPECT_EQ(s.status, 200);
    EXPECT_NE(s.body.find("data: [DONE]"), std::string::npos);
    EXPECT_EQ(remote_.received().size(), 2u);
    EXPECT_EQ(remote_.received()[0].body, fast_body());
    EXPECT_EQ(fallbacks("local_timeout"), 2);
    EXPECT_TRUE(logged("(reason=local_timeout: "));
}

// A server that keeps failing is skipped for its cooldown (without a request reaching it),
// then one probe of its health path brings it back.
TEST_F(LocalEndpoint, BreakerSkipsAFailingServerUntilItsProbeSucceeds) {
    start_with("", "  failure_threshold: 2\n  cooldown_secs: 1\n  api_key: sk-local\n");
    Reply loading;
    loading.status = 503;
    loading.body = R"({"error":{"message":"Loading model"}})";
    local_.reply(loading);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(chat(fast_body()).status, 200);
    EXPECT_TRUE(logged("Local LLM not serving after 2 consecutive failures"));
    auto health = boost::json::parse(get(url("/health")).body);
    EXPECT_EQ(health.at("local_endpoint").at("state").as_string(), "cooling_down");
    EXPECT_EQ(health.at("local_endpoint").at("consecutive_failures").as_int64(), 2);

    EXPECT_EQ(chat(fast_body()).status, 200);
    EXPECT_EQ(local_.requests().size(), 2u);  // skipped while cooling down
    EXPECT_EQ(fallbacks("breaker_open"), 1);
    EXPECT_EQ(fallbacks("local_status"), 2);

    local_.reply(Reply::completion("local is back", 1, 1));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(chat(fast_body()).status, 200);  // goes remote and sends the probe
    EXPECT_TRUE(eventually([&] { return stats().find(R"("state":"up")") != std::string::npos; }));
    EXPECT_TRUE(logged("Local LLM serving again"));
    auto back = chat(fast_body());
    EXPECT_EQ(back.body, Reply::completion("local is back", 1, 1).body);
    auto got = local_.requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].method, "GET");
    EXPECT_EQ(got[2].target, "/health");
    for (const auto& r : got) EXPECT_EQ(*r.header("authorization"), "Bearer sk-local");
    EXPECT_EQ(log().find("sk-local"), std::string::npos);
    EXPECT_EQ(stats().find("sk-local"), std::string::npos);
}

// A request naming the local model is sent even while the breaker is open.
TEST_F(LocalEndpoint, NamingTheLocalModelIgnoresTheBreaker) {
    start_with("", "  failure_threshold: 1\n  cooldown_secs: 60\n");
    Reply down;
    down.status = 500;
    local_.reply(down);
    chat(fast_body());
    EXPECT_TRUE(logged("Local LLM not serving after 1 consecutive failures"));
    local_.reply(Reply::completion("named", 1, 1));
    auto named = chat(R"({"model":"local-m","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(named.body, Reply::completion("named", 1, 1).body);
    EXPECT_TRUE(logged("Local LLM serving again"));
}

// Above its in-flight limit the local server is passed over at once.
TEST_F(LocalEndpoint, BusyServerSpillsOver) {
    start_with("", "  max_in_flight: 1\n");
    Reply slow = Reply::completion("local", 1, 1);
    slow.delay_head = 1500ms;
    local_.reply(slow);
    auto first = std::async(std::launch::async, [&] { return chat(fast_body()); });
    ASSERT_TRUE(eventually([&] { return local_.requests().size() == 1; }));
    auto second = chat(fast_body());
    EXPECT_EQ(second.body, Reply::completion("remote", 3, 2).body);
    EXPECT_EQ(first.get().body, Reply::completion("local", 1, 1).body);
    EXPECT_EQ(fallbacks("busy"), 1);
    EXPECT_EQ(local_.requests().size(), 1u);
}

}  // namespace
}  // namespace talvorin::test
