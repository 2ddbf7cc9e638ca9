// The running proxy's life through the real binary: SIGHUP swaps the configuration in one step
// while a stream is open, a bad file changes nothing, and SIGTERM lets the request in flight
// finish before the process ends.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using fake::FakeModelServer;
using fake::Reply;

class Lifecycle : public ProxyTest {
protected:
    std::string config(const FakeModelServer& upstream, const std::string& extra = "") {
        return "server:\n  bind: \"127.0.0.1:" + std::to_string(port_) + "\"\n  upstream_url: \"" +
               upstream.url("/v1") + "\"\n" + extra;
    }
    // A chat request on its own thread, for a reply that takes its time.
    std::future<HttpReply> later(const std::string& body, bool h2 = false) {
        return std::async(std::launch::async, [this, body, h2] {
            return http({"POST",
                         url("/v1/chat/completions"),
                         {"Content-Type: application/json"},
                         body,
                         h2});
        });
    }

    FakeModelServer first_;
    FakeModelServer second_;
};

TEST_F(Lifecycle, ReloadSwapsTheConfigurationWhileAStreamRuns) {
    Reply slow = Reply::sse(4, 5, 4);
    slow.delay_chunk = std::chrono::milliseconds(250);
    first_.reply(slow);
    second_.reply(Reply::completion("from the second", 3, 1));
    start("  upstream_url: \"" + first_.url("/v1") + "\"\n");
    auto stream = later(R"({"model":"gpt-x","stream":true,"messages":[]})");
    ASSERT_TRUE(eventually([&] { return first_.received().size() == 1; }));

    // A good file: the next request goes to the new upstream; the open stream goes on.
    dir_.write("talvorin.yaml", config(second_, "logging:\n  level: warn\n"));
    proc_->kill(SIGHUP);
    ASSERT_TRUE(logged("Configuration reloaded from \"talvorin.yaml\""));
    auto after = chat(R"({"model":"gpt-x","messages":[]})");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, Reply::completion("from the second", 3, 1).body);
    // The new log level holds: the request line is no longer written.
    EXPECT_EQ(log().find("Chat completion request: model=gpt-x, messages=0, stream=false"),
              std::string::npos);

    // A bad file changes nothing; a changed bind address waits for a restart.
    dir_.write("talvorin.yaml", "server: [\n");
    proc_->kill(SIGHUP);
    ASSERT_TRUE(
        logged("Configuration reload from \"talvorin.yaml\" failed, keeping the running one"));
    EXPECT_EQ(chat(R"({"model":"gpt-x","messages":[]})").body,
              Reply::completion("from the second", 3, 1).body);
    auto moved = config(second_);
    moved.replace(moved.find(std::to_string(port_)), std::to_string(port_).size(), "1");
    dir_.write("talvorin.yaml", moved);
    proc_->kill(SIGHUP);
    ASSERT_TRUE(logged("server.bind changed to 127.0.0.1:1: it takes effect on restart"));
    EXPECT_EQ(get(url("/health")).status, 200);

    auto streamed = stream.get();
    EXPECT_EQ(streamed.status, 200);
    // Whole: every chunk the first upstream sent but the usage report the proxy asked for.
    std::string all;
    for (const auto& c : slow.chunks) {
        if (c.find("usage") == std::string::npos) all += c;
    }
    EXPECT_EQ(streamed.body, all);
    EXPECT_EQ(first_.received().size(), 1u);
}

TEST_F(Lifecycle, TerminationLetsRequestsInFlightFinish) {
    Reply slow = Reply::completion("late but whole", 3, 1);
    slow.delay_head = std::chrono::milliseconds(700);
    first_.reply(slow);
    start("  upstream_url: \"" + first_.url("/v1") + "\"\n  shutdown_grace_secs: 5\n");
    auto buffered = later(R"({"model":"gpt-x","messages":[]})");
    auto over_h2 = later(R"({"model":"gpt-x","messages":[]})", true);
    // Both are in flight once the upstream has them (it answers 700 ms later).
    for (int i = 0; i < 100 && first_.received().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(first_.received().size(), 2u);
    proc_->kill(SIGTERM);
    ASSERT_TRUE(
        logged("Shutting down: no new connections; waiting up to 5s for 2 requests in "
               "flight"));
    // No new connections while it drains.
    EXPECT_EQ(get(url("/health")).status, 0);
    for (auto* f : {&buffered, &over_h2}) {
        auto r = f->get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.body, slow.body);
    }
    EXPECT_EQ(proc_->wait(std::chrono::seconds(5)), 128 + SIGTERM);
}

}  // namespace
}  // namespace talvorin::test
