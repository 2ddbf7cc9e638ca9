// Hostile and broken clients against the real binary: stalled heads and bodies, idle
// connections, malformed heads, bodies past the memory budget, header-list bombs, and
// clients that hang up while their request is relayed.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "support/hostile.hpp"

namespace talvorin::test {
namespace {

using namespace std::chrono_literals;
using fake::FakeModelServer;
using fake::Reply;

// Every way of holding a connection without finishing a request ends in its close, while
// other clients are served.
TEST_F(Hostile, StalledConnectionsAreClosed) {
    // The pause limit alone: with a least rate the paused body's two limits fall due in the
    // same instant, and the rate's one answers 408 first (the trickling bodies' test).
    start_strict("  body_min_rate_bytes: 0\n");
    RawConnection silent(port_), trickle(port_), paused_body(port_), preface_only(port_);
    ASSERT_TRUE(silent.connected());
    paused_body.send(post_head(100) + "{\"mo");
    preface_only.send(h2::kPreface);
    // A head sent a byte at a time never completes: the head's limit ends it all the same.
    const std::string head = post_head(10);
    bool trickle_closed = false;
    for (std::size_t i = 0; i < head.size() && i < 40; ++i) {
        if (!trickle.send(head.substr(i, 1))) {
            trickle_closed = true;
            break;
        }
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(trickle_closed || trickle.wait_closed(3s).closed);
    EXPECT_EQ(get(url("/health")).status, 200);
    for (auto* c : {&silent, &paused_body, &preface_only}) {
        auto closed = c->wait_closed(3s);
        EXPECT_TRUE(closed.closed);
        // Nothing but the server's own SETTINGS on the HTTP/2 one.
        EXPECT_EQ(h2::frame_types(closed.received), c == &preface_only ? "48" : "");
    }
}

TEST_F(Hostile, IdleConnectionsAreAnnouncedAndRetired) {
    start_strict();
    RawConnection keep(port_);
    keep.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto reply = keep.receive(3s, "healthy\"");
    EXPECT_NE(reply.find("keep-alive: timeout=2\r\n"), std::string::npos) << reply;
    auto closed = keep.wait_closed(5s);
    EXPECT_TRUE(closed.closed);
    EXPECT_GE(closed.after, 1s);  // not before its announced time

    // HTTP/2: the goodbye comes before the close.
    RawConnection h2c(port_);
    h2c.send(std::string(h2::kPreface) + h2::settings());
    auto h2_closed = h2c.wait_closed(5s);
    EXPECT_TRUE(h2_closed.closed);
    EXPECT_NE(h2::frame_types(h2_closed.received).find('7'), std::string::npos)
        << h2::frame_types(h2_closed.received);
}

// A malformed or oversized head gets its answer before the connection closes.
TEST_F(Hostile, MalformedHeadsAreAnswered) {
    start_strict();
    struct Case {
        std::string request;
        std::string status_line;
    };
    const Case cases[] = {
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'a') +
             "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             [] {
                 std::string many;
                 for (int i = 0; i < 7000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
                 return many;
             }() +
             "\r\n",
         "HTTP/1.1 431 "},
        {post_head(5, "Content-Length: 6\r\n") + "hello!", "HTTP/1.1 400 "},
        {"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Name: v\r\n\r\n", "HTTP/1.1 400 "},
        {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
        RawConnection conn(port_);
        conn.send(c.request);
        auto closed = conn.wait_closed(5s);
        EXPECT_TRUE(closed.closed);
        EXPECT_EQ(closed.received.substr(0, c.status_line.size()), c.status_line)
            << closed.received.substr(0, 80);
    }
    EXPECT_EQ(get(url("/health")).status, 200);
    EXPECT_NE(stats().find(R"("requests_processed":0)"), std::string::npos);
}

// The framings a client may choose all bring the request to the upstream whole: a body
// announced with Expect: 100-continue (sent once the interim answer came), a chunked body,
// HTTP/1.0 with and without keep-alive; header names arrive lowercased, values as sent.
TEST_F(Hostile, RequestFramingsReachTheUpstreamWhole) {
    start_strict();
    {
        RawConnection conn(port_);
        conn.send(post_head(kChat.size(), "Expect: 100-continue\r\nX-Custom-Thing: Value 1\r\n"));
        EXPECT_EQ(conn.receive(3s, "\r\n\r\n").substr(0, 21), "HTTP/1.1 100 Continue");
        conn.send(kChat);
        EXPECT_EQ(conn.receive(3s, "}").substr(0, 15), "HTTP/1.1 200 OK");
        ASSERT_FALSE(remote_.received().empty());
        auto got = remote_.received().back();
        EXPECT_EQ(got.body, kChat);
        ASSERT_NE(got.header("x-custom-thing"), nullptr);
        EXPECT_EQ(*got.header("x-custom-thing"), "Value 1");
    }
    {
        RawConnection conn(port_);
        std::string half = kChat.substr(0, 10), rest = kChat.substr(10);
        char sizes[64];
        std::snprintf(sizes, sizeof sizes, "%zx", half.size());
        std::string chunked = std::string(sizes) + "\r\n" + half + "\r\n";
        std::snprintf(sizes, sizeof sizes, "%zx", rest.size());
        chunked += std::string(sizes) + "\r\n" + rest + "\r\n0\r\n\r\n";
        conn.send(
            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
            chunked);
        EXPECT_EQ(conn.receive(3s, "}").substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(remote_.received().back().body, kChat);
    }
    {
        // A head in pieces (cut inside a field name, then inside the blank line), and two
        // requests pipelined in one write on the same connection.
        RawConnection conn(port_);
        const std::size_t before = remote_.received().size();
        std::string request = post_head(kChat.size(), "X-Custom-Thing: split\r\n") + kChat;
        std::size_t cut = request.find("X-Cus") + 3, end = request.find("\r\n\r\n") + 2;
        conn.send(request.substr(0, cut));
        std::this_thread::sleep_for(100ms);  // the proxy reads what came so far
        conn.send(request.substr(cut, end - cut));
        std::this_thread::sleep_for(100ms);
        conn.send(request.substr(end));
        EXPECT_EQ(conn.receive(3s, "}").substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(*remote_.received().back().header("x-custom-thing"), "split");
        std::string twice = post_head(kChat.size(), "X-Custom-Thing: one\r\n") + kChat +
                            post_head(kChat.size(), "X-Custom-Thing: two\r\n") + kChat;
        conn.send(twice);
        ASSERT_TRUE(eventually([&] { return remote_.received().size() >= before + 3; }));
        std::string replies;
        EXPECT_TRUE(eventually([&] {
            replies += conn.receive(100ms);
            return replies.find("HTTP/1.1 200 OK", 1) != std::string::npos;
        })) << replies;
        auto got = remote_.received();
        ASSERT_EQ(got.size(), before + 3);
        EXPECT_EQ(*got[before + 1].header("x-custom-thing"), "one");
        EXPECT_EQ(*got[before + 2].header("x-custom-thing"), "two");
        EXPECT_EQ(got[before + 2].body, kChat);
    }
    const std::string http10 =
        "POST /v1/chat/completions HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(kChat.size()) + "\r\n";
    {
        RawConnection conn(port_);
        conn.send(http10 + "\r\n" + kChat);
        auto closed = conn.wait_closed(3s);
        EXPECT_TRUE(closed.closed);
        EXPECT_EQ(closed.received.substr(0, 15), "HTTP/1.0 200 OK");
    }
    {
        RawConnection conn(port_);
        for (int i = 0; i < 2; ++i) {
            conn.send(http10 + "Connection: keep-alive\r\n\r\n" + kChat);
            auto reply = conn.receive(3s, "}");
            EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << i;
            EXPECT_NE(reply.find("connection: keep-alive"), std::string::npos) << reply;
        }
    }
}

// Bodies held in memory have one budget for the whole process: past it a request gets 503
// with a retry hint, and what was already accepted goes on. What a body holds is what has
// arrived of it (and the read under way), not what its head announced.
TEST_F(Hostile, BodiesPastTheBudgetAreRefused) {
    start_strict(
        "  max_body_bytes: 1048576\n  max_buffered_bytes: 2097152\n"
        "  max_buffered_bytes_per_client: 2097152\n",
        30);
    remote_.reply(Reply::completion("ok", 1, 1));
    // All but the last bytes of two bodies at the limit: together they fill the budget.
    const std::string most = "{\"model\":" + std::string(1048576 - 1000, ' ');
    RawConnection first(port_), second(port_);
    first.send(post_head(1048576) + most);
    second.send(post_head(1048576) + most);
    std::this_thread::sleep_for(300ms);
    for (bool h2 : {false, true}) {
        auto r = http(
            {"POST", url("/v1/chat/completions"), {"Content-Type: application/json"}, kChat, h2});
        EXPECT_EQ(r.status, 503) << h2 << r.error;
        EXPECT_EQ(r.header("retry-after"), "1");
        EXPECT_NE(r.body.find(R"({"error":{"code":"overloaded")"), std::string::npos) << r.body;
    }
    // The held bodies still complete.
    std::string rest = kChat.substr(9) + std::string(1000 - kChat.size(), ' ');
    ASSERT_TRUE(first.send(rest));
    EXPECT_NE(first.receive(5s, "\"ok\"").find("HTTP/1.1 200"), std::string::npos);
    second.close();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(chat(kChat).status, 200);
}

// A client's text in a log line is cut to a few hundred bytes, however long it is: a 64 KiB
// model name relayed to the upstream leaves no line over 1 KiB.
TEST_F(Hostile, ClientTextInLogLinesIsCut) {
    start_strict();
    remote_.reply(Reply::completion("ok", 1, 1));
    std::string name(64 * 1024, 'm');
    EXPECT_EQ(chat(R"({"model":")" + name + R"(","messages":[]})").status, 200);
    ASSERT_TRUE(logged("Non-stream complete (model=mmm"));
    std::string all = log();
    std::size_t longest = 0;
    for (std::size_t at = 0; at < all.size();) {
        auto end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        longest = std::max(longest, end - at);
        at = end + 1;
    }
    EXPECT_LT(longest, 1024u);
}

// A header list that expands past the limit (one large indexed header referenced many
// times) is answered 431 without being held; the connection serves its next stream.
TEST_F(Hostile, HeaderListBombIsRefused) {
    start_strict();
    RawConnection conn(port_);
    std::string block =
        h2::request_block("GET", "/health") + h2::literal("x-big", std::string(4000, 'b'));
    block += std::string(1000, '\xbe');  // the first dynamic-table entry, 4 MB decoded
    conn.send(std::string(h2::kPreface) + h2::settings() + h2::headers(1, block, true));
    auto first = conn.receive(800ms);
    EXPECT_EQ(h2::first_status(first, 1), 431) << h2::frame_types(first) << " " << first.size();
    conn.send(h2::headers(3, h2::request_block("GET", "/health"), true));
    auto second = conn.receive(800ms);
    EXPECT_EQ(h2::first_status(second, 3), 200)
        << h2::frame_types(first) << "|" << h2::frame_types(second);
}

// A client that goes away ends its upstream transfer at once: over HTTP/1.1 by closing,
// over HTTP/2 by resetting its stream, buffered or streamed.
TEST_F(Hostile, HangingUpEndsTheUpstreamTransfer) {
    start_strict();
    Reply slow = Reply::completion("late", 1, 1);
    slow.delay_head = 20s;
    remote_.reply(slow);
    {
        RawConnection conn(port_);
        conn.send(post_head(kChat.size()) + kChat);
        std::this_thread::sleep_for(300ms);
    }
    for (int i = 0; i < 50 && remote_.abandoned() < 1; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(remote_.abandoned(), 1u);

    RawConnection h2c(port_);
    std::string block = h2::request_block("POST", "/v1/chat/completions") +
                        h2::literal("content-type", "application/json");
    h2c.send(std::string(h2::kPreface) + h2::settings() + h2::headers(1, block, false) +
             h2::frame(0x0, 0x1, 1, kChat));
    std::this_thread::sleep_for(300ms);
    h2c.send(h2::rst_stream(1));
    for (int i = 0; i < 50 && remote_.abandoned() < 2; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(remote_.abandoned(), 2u);

    Reply stream = Reply::sse(5, 1, 1);
    stream.delay_chunk = 20s;
    remote_.reply(stream);
    {
        RawConnection conn(port_);
        std::string body = R"({"model":"gpt-x","stream":true,"messages":[]})";
        conn.send(post_head(body.size()) + body);
        EXPECT_NE(conn.receive(3s, "tok0").find("tok0"), std::string::npos);
    }
    for (int i = 0; i < 50 && remote_.abandoned() < 3; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(remote_.abandoned(), 3u);
    EXPECT_NE(stats().find(R"("cancelled":3)"), std::string::npos) << stats();
    EXPECT_EQ(proc_->out().find("ERROR"), std::string::npos) << proc_->out();
}

// A client that closes right after a stream's final event (as Codex does after
// response.completed) had its whole answer: not counted cancelled, and the completion line is
// written, for each protocol's final event, over HTTP/1.1 and HTTP/2. A close before it still
// counts.
TEST_F(Hostile, ClosingAfterTheFinalEventIsNoCancellation) {
    start_strict("upstreams:\n  - {name: anth, url: \"" + remote_.url("/v1") +
                     "\", protocols: [messages]}\n",
                 5);
    struct Case {
        std::string path;
        std::string body;
        std::vector<std::string> events;  // the last is the final event
        std::string final_marker;
    };
    const Case cases[] = {
        {"/v1/chat/completions",
         R"({"model":"gpt-x","stream":true,"messages":[]})",
         {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", "data: [DONE]\n\n"},
         "[DONE]"},
        {"/v1/responses",
         R"({"model":"gpt-x","stream":true,"input":"hi"})",
         {"event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
          "\"delta\":\"a\"}\n\n",
          "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{}}\n\n"},
         "response.completed\",\"response\":{}}"},
        {"/v1/messages",
         R"({"model":"claude-x","max_tokens":8,"stream":true,"messages":[]})",
         {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\"}\n\n",
          "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
         "{\"type\":\"message_stop\"}"},
    };
    remote_.reply_with([&](const fake::Received& r) {
        Reply reply;
        reply.content_type = "text/event-stream";
        for (const auto& c : cases) {
            if (r.target == c.path) reply.chunks = c.events;
        }
        // The upstream holds its connection open after the final event.
        reply.chunks.push_back(": still here\n\n");
        reply.delay_chunk = 1500ms;
        return reply;
    });
    auto head = [](const Case& c) {
        return "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
               "application/json\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
               c.body;
    };
    int completed = 0;
    for (const auto& c : cases) {
        {
            RawConnection conn(port_);
            conn.send(head(c));
            auto got = conn.receive(8s, c.final_marker);
            ASSERT_NE(got.find(c.final_marker), std::string::npos) << c.path << got;
        }
        ++completed;
        {
            RawConnection h2c(port_);
            std::string block =
                h2::request_block("POST", c.path) + h2::literal("content-type", "application/json");
            h2c.send(std::string(h2::kPreface) + h2::settings() + h2::headers(1, block, false) +
                     h2::frame(0x0, 0x1, 1, c.body));
            auto got = h2c.receive(8s, c.final_marker);
            ASSERT_NE(got.find(c.final_marker), std::string::npos) << c.path;
        }
        ++completed;
    }
    for (int i = 0; i < 80 && remote_.abandoned() < 6u; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(remote_.abandoned(), 6u);
    EXPECT_NE(stats().find(R"("cancelled":0)"), std::string::npos) << stats();
    std::size_t lines = 0;
    for (auto at = log().find("Stream complete ("); at != std::string::npos;
         at = log().find("Stream complete (", at + 1))
        ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(completed)) << log();

    // Before the final event, a close is a cancellation.
    {
        RawConnection conn(port_);
        conn.send(head(cases[0]));
        conn.receive(8s, "\"a\"");
    }
    for (int i = 0; i < 80 && remote_.abandoned() < 7u; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(stats().find(R"("cancelled":1)"), std::string::npos) << stats();
}

}  // namespace
}  // namespace talvorin::test
