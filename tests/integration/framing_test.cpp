// Request smuggling shapes against the real binary: every head whose body framing a lenient
// front-end could read differently is answered 400 and its connection closed, so no request
// hidden in a body reaches the upstream; malformed chunked bodies are answered 400 too.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/hostile.hpp"

namespace talvorin::test {
namespace {

using namespace std::chrono_literals;

const std::string kHidden =
    "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
    "application/json\r\nContent-Length: " +
    std::to_string(kChat.size()) + "\r\n\r\n" + kChat;

std::string head(std::string_view framing) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/json\r\n" +
           std::string(framing) + "\r\n";
}

TEST_F(Hostile, AmbiguousFramingIsRefused) {
    start_strict();
    remote_.reply(fake::Reply::completion("ok", 1, 1));
    // Each carries a whole second request after a first body of kChat's length, where a
    // front-end framing by the length would see it as a request of its own.
    const std::string length = "Content-Length: " + std::to_string(kChat.size()) + "\r\n";
    const std::string codings[] = {
        "chunked, chunked", "xchunked", "\"chunked\"", "identity", "chunked, gzip", "gzip",
    };
    std::vector<std::string> requests;
    for (const auto& c : codings) {
        requests.push_back(head("Transfer-Encoding: " + c + "\r\n" + length) + kChat + kHidden);
        requests.push_back(head(length + "Transfer-Encoding: " + c + "\r\n") + kChat + kHidden);
    }
    requests.push_back(head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
                       "0\r\n\r\n" + kHidden);
    requests.push_back(head("Transfer-Encoding: gzip\r\n") + kChat + kHidden);
    // HTTP/1.0 knows no codings.
    requests.push_back(
        "POST /v1/chat/completions HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
        "chunked\r\n\r\n0\r\n\r\n" +
        kHidden);
    // Malformed chunked bodies: a size that is not hex, a 0x prefix, bare LF line ends, a
    // chunk longer than its size.
    for (std::string body : {"zz\r\nhello\r\n0\r\n\r\n", "0x5\r\nhello\r\n0\r\n\r\n",
                             "5\nhello\n0\n\n", "3\r\nhello\r\n0\r\n\r\n"}) {
        requests.push_back(head("Transfer-Encoding: chunked\r\n") + body + kHidden);
    }
    for (const auto& request : requests) {
        RawConnection conn(port_);
        conn.send(request);
        auto closed = conn.wait_closed(5s);
        EXPECT_TRUE(closed.closed) << request.substr(0, 160);
        EXPECT_EQ(closed.received.substr(0, 13), "HTTP/1.1 400 ") << request.substr(0, 160);
        // One answer only: nothing was read as a second request.
        EXPECT_EQ(closed.received.find("HTTP/1.1", 1), std::string::npos) << closed.received;
    }
    EXPECT_TRUE(remote_.received().empty());
    EXPECT_NE(stats().find(R"("requests_processed":0)"), std::string::npos);
    // The framings that are sound still pass, on a kept-alive connection.
    RawConnection sound(port_);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", kChat.size());
    sound.send(head("Transfer-Encoding: Chunked\r\n") + size + "\r\n" + kChat + "\r\n0\r\n\r\n");
    EXPECT_NE(sound.receive(3s, "\"ok\"").find("HTTP/1.1 200"), std::string::npos);
    sound.send(post_head(kChat.size()) + kChat);
    EXPECT_NE(sound.receive(3s, "\"ok\"").find("HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(remote_.received().back().body, kChat);
}

}  // namespace
}  // namespace talvorin::test
