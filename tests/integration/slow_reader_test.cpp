// Clients that stop reading their reply, against the real binary: after the send time-out
// the request ends and its upstream transfer with it, over HTTP/1.1 (a client that reads
// nothing) and HTTP/2 (a stream whose window stays shut); other clients are served.
#include <gtest/gtest.h>

#include <thread>

#include "support/hostile.hpp"

namespace talvorin::test {
namespace {

using namespace std::chrono_literals;
using fake::Reply;

// An event stream far larger than any socket buffer, arriving quickly.
Reply endless_stream() {
    Reply r = Reply::sse(0, 1, 1);
    std::string event = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
                        std::string(60000, 'x') + "\"}}]}\n\n";
    r.chunks.insert(r.chunks.begin(), 2000, event);
    r.delay_chunk = 2ms;
    return r;
}

const std::string kStreamChat = R"({"model":"gpt-x","stream":true,"messages":[]})";

TEST_F(Hostile, ClientsThatStopReadingAreTimedOut) {
    start_strict("  send_timeout_secs: 1\n");
    remote_.reply(endless_stream());
    RawConnection h1(port_);
    h1.send(post_head(kStreamChat.size()) + kStreamChat);
    // A window of zero: the stream's reply cannot move at all.
    RawConnection h2c(port_);
    std::string block = h2::request_block("POST", "/v1/chat/completions") +
                        h2::literal("content-type", "application/json");
    h2c.send(std::string(h2::kPreface) +
             h2::frame(0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)) +
             h2::headers(1, block, false) + h2::frame(0x0, 0x1, 1, kStreamChat));
    for (int i = 0; i < 100 && remote_.cut() < 2; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(remote_.cut(), 2u);
    EXPECT_EQ(timeouts("send"), "2");
    // The stream was reset, the connection goes on.
    auto got = h2c.receive(1s);
    EXPECT_EQ(h2::resets(got)[1], 0x8u) << h2::frame_types(got);  // CANCEL
    EXPECT_EQ(get(url("/health")).status, 200);
    // The HTTP/1.1 connection was closed: what it holds ends before the whole reply.
    auto closed = h1.wait_closed(5s);
    EXPECT_TRUE(closed.closed);
    EXPECT_LT(closed.received.size(), 2000u * 60000u);
}

}  // namespace
}  // namespace talvorin::test
