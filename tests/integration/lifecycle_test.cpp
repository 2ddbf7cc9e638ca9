// The running proxy's life through the real binary: SIGHUP swaps the configuration in one step
// while a stream is open, a bad file changes nothing, and SIGTERM lets the request in flight
// finish before the process ends.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"
#include "support/raw.hpp"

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

// A reload whose log file cannot be opened is applied not at all: the routing stays as it was.
TEST_F(Lifecycle, ReloadIsWholeOrNothing) {
    first_.reply(Reply::completion("from the first", 3, 1));
    second_.reply(Reply::completion("from the second", 3, 1));
    start("  upstream_url: \"" + first_.url("/v1") + "\"\n");
    dir_.write("blocker", "a file where the log's folder would be");
    dir_.write("talvorin.yaml",
               config(second_, "logging:\n  file: \"blocker/logs/talvorin.log\"\n"));
    proc_->kill(SIGHUP);
    ASSERT_TRUE(
        logged("Configuration reload failed, keeping the running one: initializing "
               "rolling file appender failed"));
    EXPECT_EQ(chat(R"({"model":"gpt-x","messages":[]})").body,
              Reply::completion("from the first", 3, 1).body);
    EXPECT_TRUE(second_.received().empty());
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

// The drain tells every client: an idle keep-alive connection is closed at once, a busy one
// gets its answer with "connection: close", an HTTP/2 connection gets GOAWAY naming its last
// stream, which is still answered, while a stream opened after it is never started.
TEST_F(Lifecycle, TerminationTellsEveryClient) {
    using namespace std::chrono_literals;
    Reply slow = Reply::completion("late but whole", 3, 1);
    slow.delay_head = 700ms;
    first_.reply(slow);
    start("  upstream_url: \"" + first_.url("/v1") + "\"\n  shutdown_grace_secs: 5\n");
    const std::string chat = R"({"model":"gpt-x","messages":[]})";
    RawConnection idle(port_), busy(port_), h2c(port_);
    idle.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_NE(idle.receive(3s, "healthy\"").find("HTTP/1.1 200"), std::string::npos);
    busy.send(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(chat.size()) + "\r\n\r\n" + chat);
    std::string block = h2::request_block("POST", "/v1/chat/completions") +
                        h2::literal("content-type", "application/json");
    h2c.send(std::string(h2::kPreface) + h2::settings() + h2::headers(1, block, false) +
             h2::frame(0x0, 0x1, 1, chat));
    for (int i = 0; i < 100 && first_.received().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(first_.received().size(), 2u);
    proc_->kill(SIGTERM);
    auto closed = idle.wait_closed(2s);
    EXPECT_TRUE(closed.closed);
    EXPECT_LT(closed.after, 500ms);
    std::string h2_got = h2c.receive(2s, std::string(1, '\x07'));
    EXPECT_NE(h2::frame_types(h2_got).find('7'), std::string::npos) << h2::frame_types(h2_got);
    h2c.send(h2::headers(3, h2::request_block("GET", "/health"), true));
    h2_got += h2c.wait_closed(5s).received;
    EXPECT_EQ(h2::statuses(h2_got)[1], 200) << h2::frame_types(h2_got);
    EXPECT_FALSE(h2::statuses(h2_got).contains(3));
    auto answer = busy.wait_closed(5s).received;
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(first_.received().size(), 2u);
    EXPECT_EQ(proc_->wait(5s), 128 + SIGTERM);
}

}  // namespace
}  // namespace talvorin::test
