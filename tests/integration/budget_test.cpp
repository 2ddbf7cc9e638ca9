// The body budget against hostile uploads through the real binary: announced lengths reserve
// nothing until bytes come, one peer address holds at most its share, a trickling body is
// refused 408, and HTTP/2 header lists count and are released with their stream.
#include <gtest/gtest.h>

#include <thread>

#include "support/hostile.hpp"

namespace talvorin::test {
namespace {

using namespace std::chrono_literals;
using fake::Reply;

HttpReply post_chat(const std::string& url, bool h2, std::size_t pad = 0) {
    return http(
        {"POST", url, {"Content-Type: application/json"}, kChat + std::string(pad, ' '), h2});
}

// Many connections announcing bodies as large as the whole budget, and sending a few bytes,
// hold only those bytes: everyone else is served.
TEST_F(Hostile, AnnouncedLengthsReserveNothingAhead) {
    start_strict("  max_body_bytes: 1048576\n  max_buffered_bytes: 2097152\n", 30);
    remote_.reply(Reply::completion("ok", 1, 1));
    std::vector<std::unique_ptr<RawConnection>> holders;
    for (int i = 0; i < 8; ++i) {
        holders.push_back(std::make_unique<RawConnection>(port_));
        holders.back()->send(post_head(1048576) + "{\"model\":");
    }
    std::this_thread::sleep_for(200ms);
    for (bool h2 : {false, true}) {
        EXPECT_EQ(post_chat(url("/v1/chat/completions"), h2).status, 200) << h2;
    }
}

// One peer address holds at most its share of the budget, over all its connections; other
// addresses are served meanwhile.
TEST_F(Hostile, OnePeerAddressHoldsAtMostItsShare) {
    start_strict(
        "  max_body_bytes: 1048576\n  max_buffered_bytes: 8388608\n"
        "  max_buffered_bytes_per_client: 1048576\n",
        30);
    remote_.reply(Reply::completion("ok", 1, 1));
    RawConnection hog(port_, "127.0.0.2");
    ASSERT_TRUE(hog.connected());
    hog.send(post_head(1048576) + "{\"model\":" + std::string(1048576 - 1000, ' '));
    std::this_thread::sleep_for(300ms);
    RawConnection more(port_, "127.0.0.2");
    more.send(post_head(kChat.size()) + kChat);
    auto closed = more.wait_closed(3s);
    EXPECT_EQ(closed.received.substr(0, 13), "HTTP/1.1 503 ") << closed.received.substr(0, 80);
    EXPECT_EQ(chat(kChat).status, 200);  // from 127.0.0.1
    hog.close();
    std::this_thread::sleep_for(300ms);
    RawConnection after(port_, "127.0.0.2");
    after.send(post_head(kChat.size()) + kChat);
    EXPECT_NE(after.receive(3s, "\"ok\"").find("HTTP/1.1 200"), std::string::npos);
}

// A body that sends a byte within every pause is still refused once its average falls below
// the least rate, over HTTP/1.1 (408, then the close) and HTTP/2 (408 on its stream).
TEST_F(Hostile, TricklingBodiesAreRefused) {
    start_strict("  body_min_rate_bytes: 1024\n", 30);
    RawConnection h1(port_), h2c(port_);
    h1.send(post_head(4096) + "{");
    std::string block = h2::request_block("POST", "/v1/chat/completions");
    h2c.send(std::string(h2::kPreface) + h2::settings() + h2::headers(1, block, false) +
             h2::frame(0x0, 0x0, 1, "{"));
    std::string h1_got, h2_got;
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(250ms);
        h1.send(" ");
        h2c.send(h2::frame(0x0, 0x0, 1, " "));
        h1_got += h1.receive(1ms);
        h2_got += h2c.receive(1ms);
    }
    h1_got += h1.wait_closed(3s).received;
    EXPECT_EQ(h1_got.substr(0, 13), "HTTP/1.1 408 ") << h1_got.substr(0, 80);
    h2_got += h2c.receive(500ms);
    EXPECT_EQ(h2::statuses(h2_got)[1], 408) << h2::frame_types(h2_got);
    EXPECT_EQ(timeouts("body"), "2");
    EXPECT_EQ(chat(kChat).status, 200);
}

// Each HTTP/2 stream's body is timed by its own DATA: PINGs and another stream's frames do
// not keep a stalled body alive.
TEST_F(Hostile, Http2BodyPausesAreTimedPerStream) {
    start_strict("  body_min_rate_bytes: 0\n", 1);
    remote_.reply(Reply::completion("ok", 1, 1));
    RawConnection conn(port_);
    std::string block = h2::request_block("POST", "/v1/chat/completions") +
                        h2::literal("content-type", "application/json");
    conn.send(std::string(h2::kPreface) + h2::settings() + h2::headers(1, block, false) +
              h2::frame(0x0, 0x0, 1, "{\"mo") + h2::headers(3, block, false));
    std::string got;
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(250ms);
        conn.send(h2::frame(0x6, 0x0, 0, std::string(8, 'p')) + h2::frame(0x0, 0x0, 3, " "));
        got += conn.receive(1ms);
    }
    got += conn.receive(300ms);
    EXPECT_EQ(h2::statuses(got)[1], 408) << h2::frame_types(got);
    EXPECT_FALSE(h2::statuses(got).contains(3));  // still receiving its body
    conn.send(h2::frame(0x0, 0x1, 3, kChat));
    got += conn.receive(3s, "ok");
    EXPECT_EQ(h2::statuses(got)[3], 200) << h2::frame_types(got);
}

// Header lists count against the budget while their streams wait (with no least rate, which
// would refuse these bodies after a second): past it a stream is
// refused 503 as soon as its header block ends, a list over the cap 431 at once (its body
// never ends), and closing the connection gives it all back.
TEST_F(Hostile, Http2HeaderListsCountAgainstTheBudget) {
    start_strict(
        "  max_body_bytes: 65536\n  max_buffered_bytes: 262144\n  max_header_bytes: 65536\n"
        "  max_buffered_bytes_per_client: 262144\n  body_min_rate_bytes: 0\n",
        30);
    remote_.reply(Reply::completion("ok", 1, 1));
    RawConnection conn(port_);
    // 15 references to one 4000-byte entry: about 60 KiB decoded from a block of a few bytes.
    std::string first = h2::request_block("POST", "/v1/chat/completions") +
                        h2::literal("x-big", std::string(4000, 'b')) + std::string(14, '\xbe');
    std::string again = h2::request_block("POST", "/v1/chat/completions") + std::string(15, '\xbe');
    std::string frames = std::string(h2::kPreface) + h2::settings() + h2::headers(1, first, false);
    for (std::uint32_t id = 3; id <= 11; id += 2) frames += h2::headers(id, again, false);
    conn.send(frames);
    auto got = conn.receive(1s);
    // Four lists fit 256 KiB; the fifth and later are refused without their bodies ending.
    auto answered = h2::statuses(got);
    for (std::uint32_t id = 1; id <= 7; id += 2) EXPECT_FALSE(answered.contains(id)) << id;
    for (std::uint32_t id = 9; id <= 11; id += 2) EXPECT_EQ(answered[id], 503) << id;
    // Meanwhile what is left of the budget (about 20 KiB) is all any client has.
    EXPECT_EQ(post_chat(url("/v1/chat/completions"), false, 40000).status, 503);
    EXPECT_EQ(post_chat(url("/v1/chat/completions"), false).status, 200);
    std::string bomb =
        h2::request_block("POST", "/v1/chat/completions") + std::string(1000, '\xbe');
    conn.send(h2::headers(13, bomb, false));
    got += conn.receive(1s);
    EXPECT_EQ(h2::statuses(got)[13], 431) << h2::frame_types(got);
    conn.close();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(post_chat(url("/v1/chat/completions"), false, 40000).status, 200);
}

}  // namespace
}  // namespace talvorin::test
