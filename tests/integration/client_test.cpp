// The pooled HTTP client against the fake model server on loopback: replies, streamed bodies
// under back-pressure, and the classification of refusals, time-outs and broken bodies.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "net/http_client.hpp"
#include "support/process.hpp"

namespace talvorin::test {
namespace {

namespace asio = boost::asio;
using fake::FakeModelServer;
using fake::Reply;

class Client : public ::testing::Test {
protected:
    void SetUp() override {
        work_.emplace(asio::make_work_guard(context_));
        thread_ = std::thread([this] { context_.run(); });
    }
    void TearDown() override {
        client_.reset();
        work_.reset();
        context_.stop();
        thread_.join();
    }
    net::HttpClient& client(std::uint64_t timeout_secs = 10) {
        if (!client_) {
            net::ClientOptions o;
            o.timeout_secs = timeout_secs;
            client_ = *net::HttpClient::create(context_, o);
        }
        return *client_;
    }
    template <class T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(asio::make_strand(context_), std::move(a), asio::use_future).get();
    }

    struct Outcome {
        int status = 0;
        net::Headers headers;
        std::vector<std::string> chunks;
        std::optional<HttpError> error;  // before the head or while reading the body
        bool ended = false;
    };

    asio::awaitable<Outcome> exchange(std::string url, net::Headers headers, std::string body,
                                      std::chrono::milliseconds pause_per_chunk = {}) {
        Outcome out;
        auto r = co_await client().post_json(url, headers, body);
        if (!r) {
            out.error = r.error();
            co_return out;
        }
        out.status = r->status();
        out.headers = r->headers();
        for (;;) {
            auto item = co_await r->next();
            if (auto* c = std::get_if<std::string>(&item)) {
                out.chunks.push_back(*c);
                if (pause_per_chunk.count()) {
                    asio::steady_timer t(co_await asio::this_coro::executor, pause_per_chunk);
                    co_await t.async_wait(asio::use_awaitable);
                }
            } else if (std::holds_alternative<net::StreamEnd>(item)) {
                out.ended = true;
                co_return out;
            } else {
                out.error = std::get<HttpError>(item);
                co_return out;
            }
        }
    }

    static std::string joined(const Outcome& o) {
        std::string s;
        for (auto& c : o.chunks) s += c;
        return s;
    }

    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::shared_ptr<net::HttpClient> client_;
};

// The request goes out as JSON with the given headers and no Expect; the reply comes back whole.
TEST_F(Client, PostsJsonAndReadsTheReply) {
    FakeModelServer fake;
    Reply reply = Reply::completion("hi", 3, 4);
    reply.status = 429;
    reply.headers = {{"x-ratelimit-remaining-requests", "7"}, {"X-Request-Id", "req-1"}};
    fake.reply(reply);
    std::string big(1500 * 1024, 'a');
    std::string body = R"({"model":"m","pad":")" + big + R"("})";
    auto out = run(exchange(fake.url("/v1/chat/completions"),
                            {{"authorization", "Bearer k"}, {"user-agent", "ua/1"}}, body));
    ASSERT_FALSE(out.error) << out.error->debug();
    EXPECT_EQ(out.status, 429);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(joined(out), reply.body);
    EXPECT_EQ(*net::find_header(out.headers, "x-request-id"), "req-1");
    auto got = fake.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/v1/chat/completions");
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(*got[0].header("content-type"), "application/json");
    EXPECT_EQ(*got[0].header("authorization"), "Bearer k");
    EXPECT_EQ(*got[0].header("user-agent"), "ua/1");
    EXPECT_EQ(got[0].header("expect"), nullptr);
}

// A long stream read slowly arrives complete and in order (the client pauses the transfer
// instead of buffering without bound).
TEST_F(Client, StreamsChunksToASlowReader) {
    FakeModelServer fake;
    Reply reply;
    reply.content_type = "text/event-stream";
    for (int i = 0; i < 64; ++i)
        reply.chunks.push_back(std::string(32 * 1024, static_cast<char>('a' + i % 26)));
    fake.reply(reply);
    auto out = run(exchange(fake.url("/"), {}, "{}", std::chrono::milliseconds(2)));
    ASSERT_FALSE(out.error) << out.error->debug();
    std::string expected;
    for (auto& c : reply.chunks) expected += c;
    EXPECT_EQ(joined(out), expected);
    EXPECT_TRUE(out.ended);
}

TEST_F(Client, ClassifiesFailures) {
    int closed_port = free_port();
    auto refused = run(exchange("http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, "{}"));
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->connect);
    EXPECT_FALSE(refused.error->timeout);
    EXPECT_NE(error_chain(*refused.error).find("Connection refused"), std::string::npos)
        << error_chain(*refused.error);

    auto invalid = run(exchange("not a url", {}, "{}"));
    ASSERT_TRUE(invalid.error);

    FakeModelServer fake;
    Reply broken = Reply::sse(3, 1, 1);
    broken.break_after_chunks = true;
    fake.reply(broken);
    auto mid = run(exchange(fake.url("/"), {}, "{}"));
    EXPECT_EQ(mid.status, 200);
    ASSERT_TRUE(mid.error);
    EXPECT_TRUE(mid.error->body);
    EXPECT_FALSE(mid.ended);

    Reply dropped;
    dropped.drop = true;
    fake.reply(dropped);
    auto drop = run(exchange(fake.url("/"), {}, "{}"));
    ASSERT_TRUE(drop.error);
    EXPECT_FALSE(drop.error->body);
}

TEST_F(Client, OverallTimeLimitCoversTheBody) {
    FakeModelServer fake;
    client(1);
    Reply slow = Reply::completion("x", 1, 1);
    slow.delay_head = std::chrono::milliseconds(2500);
    fake.reply(slow);
    auto head = run(exchange(fake.url("/"), {}, "{}"));
    ASSERT_TRUE(head.error);
    EXPECT_TRUE(head.error->timeout);
    EXPECT_FALSE(head.error->connect);

    Reply trickle = Reply::sse(5, 1, 1);
    trickle.delay_chunk = std::chrono::milliseconds(400);
    fake.reply(trickle);
    auto body = run(exchange(fake.url("/"), {}, "{}"));
    EXPECT_EQ(body.status, 200);
    ASSERT_TRUE(body.error);
    EXPECT_TRUE(body.error->timeout);
    EXPECT_TRUE(body.error->body);
}

}  // namespace
}  // namespace talvorin::test
