// The pooled HTTP client against the fake model server on loopback: replies, streamed bodies
// under back-pressure, and the classification of refusals, time-outs and broken bodies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "net/http_client.hpp"
#include "support/process.hpp"

namespace talvorin::test {
namespace {

namespace asio = boost::asio;
using fake::FakeModelServer;
using fake::Reply;

// A loopback server that gives its n-th connection the n-th script: for replies no HTTP
// server library would send (a kept-alive connection closed at once, a broken head).
class ScriptedServer {
public:
    // Reads one request (its head and announced body); empty when the peer closed first.
    static std::string read_request(int fd) {
        std::string in;
        char buf[4096];
        for (;;) {
            // recv may return any part of the request, so the end of the head is looked for again
            // after each read.
            auto end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                // 16 is the length of "Content-Length: ". Without that header the length stays 0
                // and the request ends with its head.
                if (auto at = in.find("Content-Length: "); at != std::string::npos)
                    length = std::stoul(in.substr(at + 16));
                // With the blank line found at offset 60 and the 7-byte body {"n":0}, the request
                // is complete at 60 + 4 + 7 = 71 bytes.
                if (in.size() >= end + 4 + length) return in;
            }
            auto n = ::recv(fd, buf, sizeof buf, 0);
            // A close and a receive error look the same to the caller: an empty string, even if
            // part of a request had arrived.
            if (n <= 0) return {};
            in.append(buf, static_cast<std::size_t>(n));
        }
    }
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a peer that has
    // already gone away into an error return; otherwise SIGPIPE would end the whole test program.
    static void send_all(int fd, std::string_view text) {
        while (!text.empty()) {
            auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // A script answering one request with `reply` after `pause`, then closing.
    static std::function<void(int)> answer(std::string reply,
                                           std::chrono::milliseconds pause = {}) {
        // The script owns its copy of the reply, because it runs later on the server's thread. It
        // leaves the socket open on return; the accept loop closes it.
        return [reply = std::move(reply), pause](int fd) {
            if (read_request(fd).empty()) return;
            // The pause starts once the request has been read, so the client spends it waiting for
            // the reply head.
            std::this_thread::sleep_for(pause);
            send_all(fd, reply);
        };
    }

    // The socket listens before the thread starts and before the constructor returns, so a client
    // may connect at once. One thread serves the connections one after another and ends after the
    // last script; a later connection is neither accepted nor counted.
    explicit ScriptedServer(std::vector<std::function<void(int)>> scripts)
        : scripts_(std::move(scripts)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        // Port 0 was bound, which lets the kernel choose a free port; getsockname reads back which
        // one.
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (auto& script : scripts_) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                // Counted before the script runs, so a client that has its reply is already
                // included. The counter is atomic because the test's thread reads it.
                ++accepted_;
                script(fd);
                ::close(fd);
            }
        });
    }
    // Shutting the listener down wakes a thread that still waits in accept, for example when fewer
    // connections came than there are scripts; without that, join would hang. A script that is
    // already running is waited for.
    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/x"; }
    int accepted() const { return accepted_; }

private:
    std::vector<std::function<void(int)>> scripts_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The context runs on one background thread while the test's thread blocks in run(). All exchanges
// of a test share one client, and with it the kept-alive connections.
class Client : public ::testing::Test {
protected:
    void SetUp() override {
        // The work guard keeps context_.run() from returning while no coroutine has been started
        // yet.
        work_.emplace(asio::make_work_guard(context_));
        thread_ = std::thread([this] { context_.run(); });
    }
    void TearDown() override {
        // The client is released before its context stops, and the thread is joined last, so
        // nothing runs on the context when the members are destroyed.
        client_.reset();
        work_.reset();
        context_.stop();
        thread_.join();
    }
    // The client is created on the first call, and later calls return it whatever limit they pass.
    // A test that needs another limit must therefore call client(n) before its first exchange().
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
        // get() blocks until the coroutine ends and rethrows its exception here. Calling this on
        // the context's own thread would deadlock, as that thread would wait for work only it can
        // do.
        return asio::co_spawn(asio::make_strand(context_), std::move(a), asio::use_future).get();
    }

    // Status 0 means that no head arrived. After an exchange either `error` or `ended` is set; an
    // error next to a non-zero status happened in the body, and `chunks` keeps what came before
    // it.
    struct Outcome {
        int status = 0;
        net::Headers headers;
        std::vector<std::string> chunks;
        std::optional<HttpError> error;  // before the head or while reading the body
        bool ended = false;
    };

    // The arguments are taken by value so that the coroutine owns them while it is suspended. It
    // awaits the head first, then calls next() until the stream ends or fails.
    asio::awaitable<Outcome> exchange(std::string url, net::Headers headers, std::string body,
                                      std::chrono::milliseconds pause_per_chunk = {},
                                      std::optional<net::RequestLimits> limits = {}) {
        Outcome out;
        auto r = co_await client().post_json(url, headers, body, limits);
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
                    // A timer rather than a sleep: the context has a single thread, and blocking
                    // it would stop the transfer as well as the reader.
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

    // Bodies are compared as a whole, because the pieces the client hands out need not match those
    // the server wrote.
    static std::string joined(const Outcome& o) {
        std::string s;
        for (auto& c : o.chunks) s += c;
        return s;
    }

    // Declared first and so destroyed last, after the client that was created on it.
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::shared_ptr<net::HttpClient> client_;
};

// The request goes out as JSON with the given headers and no Expect; the reply comes back whole.
TEST_F(Client, PostsJsonAndReadsTheReply) {
    FakeModelServer fake;
    Reply reply = Reply::completion("hi", 3, 4);
    // An error status is still a reply: 429 must arrive with its headers and body, not as an
    // HttpError.
    reply.status = 429;
    reply.headers = {{"x-ratelimit-remaining-requests", "7"}, {"X-Request-Id", "req-1"}};
    fake.reply(reply);
    // About 1.5 MB, because large bodies are where HTTP libraries tend to ask first with "Expect:
    // 100-continue".
    std::string big(1500 * 1024, 'a');
    std::string body = R"({"model":"m","pad":")" + big + R"("})";
    auto out = run(exchange(fake.url("/v1/chat/completions"),
                            {{"authorization", "Bearer k"}, {"user-agent", "ua/1"}}, body));
    ASSERT_FALSE(out.error) << out.error->debug();
    EXPECT_EQ(out.status, 429);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(joined(out), reply.body);
    // The server sent X-Request-Id; it must be found under the lower-case name.
    EXPECT_EQ(*net::find_header(out.headers, "x-request-id"), "req-1");
    auto got = fake.received();
    // Exactly one request, so the 429 was not retried.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/v1/chat/completions");
    EXPECT_EQ(got[0].body, body);
    // The test did not pass this header; the client adds it.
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
    // 64 chunks of 32 KiB make 2 MiB. Neighbouring chunks are filled with different letters, so a
    // lost chunk or two swapped neighbours show in the comparison.
    for (int i = 0; i < 64; ++i)
        reply.chunks.push_back(std::string(32 * 1024, static_cast<char>('a' + i % 26)));
    fake.reply(reply);
    // The pause has to stay short, because the client's 10-second limit covers the reading of the
    // body too.
    auto out = run(exchange(fake.url("/"), {}, "{}", std::chrono::milliseconds(2)));
    ASSERT_FALSE(out.error) << out.error->debug();
    std::string expected;
    for (auto& c : reply.chunks) expected += c;
    EXPECT_EQ(joined(out), expected);
    EXPECT_TRUE(out.ended);
}

// The flags tell at which stage an exchange failed. One client goes through all the failures in
// turn, so it must also stay usable after each.
TEST_F(Client, ClassifiesFailures) {
    int closed = closed_port();
    auto refused = run(exchange("http://127.0.0.1:" + std::to_string(closed) + "/", {}, "{}"));
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->connect);
    EXPECT_FALSE(refused.error->timeout);
    // The system's reason is looked for in the whole chain of causes, not just in the top message.
    EXPECT_NE(error_chain(*refused.error).find("Connection refused"), std::string::npos)
        << error_chain(*refused.error);

    auto invalid = run(exchange("not a url", {}, "{}"));
    ASSERT_TRUE(invalid.error);

    FakeModelServer fake;
    // The head arrives before the break, so the status is 200 and the failure counts as one of the
    // body.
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
    // No head was received, so this is not a body error, although the server breaks off here too.
    EXPECT_FALSE(drop.error->body);
}

TEST_F(Client, OverallTimeLimitCoversTheBody) {
    FakeModelServer fake;
    // Sets the limit to 1 second. It must come before the first exchange, which would otherwise
    // create the client with 10 seconds.
    client(1);
    Reply slow = Reply::completion("x", 1, 1);
    // 2.5 s is well past the limit. The connection itself succeeded, so the error is a time-out
    // but not a connect failure.
    slow.delay_head = std::chrono::milliseconds(2500);
    fake.reply(slow);
    auto head = run(exchange(fake.url("/"), {}, "{}"));
    ASSERT_TRUE(head.error);
    EXPECT_TRUE(head.error->timeout);
    EXPECT_FALSE(head.error->connect);

    Reply trickle = Reply::sse(5, 1, 1);
    // Each pause of 400 ms is below the limit, but five chunks take about 2 s. The time-out
    // therefore shows that the limit counts the whole exchange, not the silence between chunks.
    trickle.delay_chunk = std::chrono::milliseconds(400);
    fake.reply(trickle);
    auto body = run(exchange(fake.url("/"), {}, "{}"));
    EXPECT_EQ(body.status, 200);
    ASSERT_TRUE(body.error);
    EXPECT_TRUE(body.error->timeout);
    EXPECT_TRUE(body.error->body);
}

// How plain-HTTP exchanges end, one scripted server per case: the replies a server may send,
// the ways a connection may end early, and the one resend a kept-alive connection allows.
TEST_F(Client, PlainHttpOutcomes) {
    using Script = std::function<void(int)>;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // An empty `cause` means that the last request must succeed. `connections` set against
    // `requests` shows whether a connection was reused or opened anew.
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        int requests;  // made in turn on one client
        std::optional<net::RequestLimits> limits;
        int status;         // of the last request
        std::string body;   // its body when it ended well
        std::string cause;  // else the start of its error's last cause
        bool connect, timeout, in_body;
        int connections;  // the server accepted
    };
    // The third value limits the wait for the reply head and the fourth the silence between bytes,
    // both in seconds. Each set switches on just one of them, so the expected message can come
    // from that limit alone.
    net::RequestLimits head_limit{10, 10, 1, 0};
    net::RequestLimits pause_limit{10, 10, 0, 1};
    // Announces 4 bytes, sends 2, then holds the connection open for 1.6 s. With the 1-second
    // limit the client meets silence, not a close.
    auto pause_in_body = [](int fd) {
        ScriptedServer::read_request(fd);
        ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    };
    // The semicolon starts a chunk extension, so the size line stays well-formed however long it
    // grows. Only a bound on its length yields "invalid HTTP reply" instead of the error for an
    // early close.
    const std::string endless_chunk =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300 * 1024, 'a');
    // Chunks of 3 and 2 bytes, "abc" and "de", make the body "abcde"; the chunk of size 0 ends it.
    const std::string chunked =
        "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    // A generic lambda rather than a function pointer, so that the default pause still applies
    // when only the reply is given.
    auto answer = [](auto&&... args) { return ScriptedServer::answer(args...); };
    // A reply written in parts a moment apart, so that it arrives in several reads.
    auto in_parts = [](std::vector<std::string> parts) {
        return [parts](int fd) {
            ScriptedServer::read_request(fd);
            for (const auto& part : parts) {
                ScriptedServer::send_all(fd, part);
                // The wait lets each part be read before the next is sent; written back to back,
                // they could arrive in one read.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        };
    };
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Longer than the 1-second head limit but far below the client's overall 10 seconds, so the
    // head limit is the one that strikes.
    const auto late = std::chrono::milliseconds(1600);
    // clang-format off
    const Case cases[] = {
        // The server closed the kept-alive connection: the second request goes once more on a
        // new connection, and arrives once.
        {"stale kept-alive connection", {answer(ok), answer(ok)}, 2, {}, 200, "ok", "",
         false, false, false, 2},
        // A new connection closed before any reply is a failure, not resent.
        {"closed before a reply", {[](int fd) { ScriptedServer::read_request(fd); }}, 1, {}, 0, "",
         "connection closed before message completed", false, false, false, 1},
        {"not HTTP", {answer("HTTP/1.1 abc\r\n\r\n")}, 1, {}, 0, "", "bad",
         false, false, false, 1},
        {"body cut short", {answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")}, 1, {},
         200, "", "connection closed before the body was complete", false, false, true, 1},
        {"body ended by the close", {answer("HTTP/1.1 200 OK\r\n\r\nhello")}, 1, {}, 200,
         "hello", "", false, false, false, 1},
        {"interim answer first", {answer("HTTP/1.1 100 Continue\r\n\r\n" + ok)}, 1, {}, 200, "ok",
         "", false, false, false, 1},
        {"chunked", {answer(chunked)}, 1, {}, 503, "abcde", "", false, false, false, 1},
        // Chunk framing that never ends is not buffered without bound.
        {"endless chunk size line", {answer(endless_chunk)}, 1, {}, 200, "",
         "invalid HTTP reply", false, false, true, 1},
        // A head and a chunked body split anywhere: across the head, a size line, the data
        // and the line ends.
        {"a reply in parts",
         {in_parts({"HTTP/1.1 200 OK\r\nTransfer-Enc", "oding: chunked\r\n\r\n3", "\r\nab",
                    "c\r", "\n0\r\n", "\r\n"})},
         1, {}, 200, "abc", "", false, false, false, 1},
        {"a bad chunk size", {answer(chunked_head + "zz\r\nabc\r\n0\r\n\r\n")}, 1, {}, 200, "",
         "invalid HTTP reply: bad chunk size line", false, false, true, 1},
        {"chunk data longer than its size", {answer(chunked_head + "2\r\nabc\r\n0\r\n\r\n")}, 1,
         {}, 200, "", "invalid HTTP reply: chunk data not followed by CRLF", false, false, true, 1},
        {"no head in time", {answer(ok, late)}, 1, head_limit, 0, "",
         "Operation timed out: no reply head within 1 s", false, true, false, 1},
        {"a pause in the body", {pause_in_body}, 1, pause_limit, 200, "",
         "Operation timed out: no reply bytes for 1 s", false, true, true, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so the shared client does not start on a connection kept
        // from the case before.
        ScriptedServer server(c.scripts);
        Outcome out;
        for (int i = 0; i < c.requests; ++i) {
            // Each request overwrites the outcome, so only the last one is checked. The bodies
            // {"n":0} and {"n":1} tell the requests apart.
            out =
                run(exchange(server.url(), {}, R"({"n":)" + std::to_string(i) + "}", {}, c.limits));
        }
        EXPECT_EQ(out.status, c.status);
        if (c.cause.empty()) {
            // ASSERT leaves the whole test, so the cases after a failing one do not run.
            ASSERT_FALSE(out.error) << error_chain(*out.error);
            EXPECT_TRUE(out.ended);
            EXPECT_EQ(joined(out), c.body);
        } else {
            ASSERT_TRUE(out.error);
            // The last cause is the innermost one. The table gives only its beginning, such as
            // "bad", and leaves the rest open.
            EXPECT_TRUE(out.error->causes.back().starts_with(c.cause)) << error_chain(*out.error);
            EXPECT_EQ(out.error->connect, c.connect);
            EXPECT_EQ(out.error->timeout, c.timeout);
            EXPECT_EQ(out.error->body, c.in_body);
            // The message and the `body` flag must agree: this opening is for failures after the
            // head only.
            EXPECT_EQ(out.error->message.starts_with("error reading a body"), c.in_body);
        }
        // The stale case needs two connections for two requests, the second being the resend. In
        // the case closed before a reply, a resend would find no script left, and would show as a
        // different error instead of a higher count.
        EXPECT_EQ(server.accepted(), c.connections);
    }
}

}  // namespace
}  // namespace talvorin::test
