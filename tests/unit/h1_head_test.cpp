// The plain-head reader against the general parser it stands in for: every head it takes,
// the general parser takes too and reads the same way (method, target, version, fields, body
// length, keep-alive, Expect); what it leaves alone goes to that parser unchanged.
#include <gtest/gtest.h>

#include <random>

#include "net/h1_head.hpp"
#include "support/h1_head_reference.hpp"

namespace talvorin::net {
namespace {

using test::plain_reply_differs;
using test::plain_request_differs;

constexpr std::size_t kLimit = 512;

// Checks one input; returns whether the plain reader took it.
bool agrees(const std::string& data) {
    auto differs = plain_request_differs(data, kLimit);
    if (differs) {
        EXPECT_EQ(*differs, "") << testing::PrintToString(data);
    }
    return differs.has_value();
}

bool reply_agrees(const std::string& data) {
    auto differs = plain_reply_differs(data, kLimit);
    if (differs) {
        EXPECT_EQ(*differs, "") << testing::PrintToString(data);
    }
    return differs.has_value();
}

const std::string kReplies[] = {
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\nx-request-id: "
    "req_1\r\n\r\n{\"usage\":{}}",
    "HTTP/1.0 404 Not Found\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 500 \r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
    "HTTP/1.1 429 Too Many Requests\r\nRetry-After:  1 \r\ncontent-length: 2\r\nSet-Cookie: a=b; "
    "Path=/\r\n\r\n{}",
};

const std::string kHeads[] = {
    "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: "
    "application/json\r\nContent-Length: 12\r\n\r\n{\"model\":1}x",
    "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "GET /v1/models?x=1 HTTP/1.1\r\nConnection: close\r\nX-Empty:\r\nX-Spaces: \t a b \t\r\n\r\n",
    "POST /v1/messages HTTP/1.1\r\nExpect: 100-continue\r\nexpect: nothing\r\nContent-Length: "
    "007\r\nProxy-Connection: Keep-Alive, close\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\n\r\n",
};

TEST(PlainHead, ReadsAsTheGeneralParserDoes) {
    for (const auto& h : kHeads) EXPECT_TRUE(agrees(h)) << h;
    Request req;
    auto head = read_plain_head(kHeads[0], kLimit, req);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size, kHeads[0].size() - 12);
    EXPECT_EQ(head->content_length, 12u);
    EXPECT_TRUE(head->keep_alive);
    ASSERT_EQ(req.headers.size(), 3u);
    EXPECT_EQ(req.headers[1].name, "content-type");
    EXPECT_EQ(req.headers[1].value, "application/json");
}

TEST(PlainHead, RepliesReadAsTheGeneralParserReadsThem) {
    for (const auto& r : kReplies) EXPECT_TRUE(reply_agrees(r)) << r;
    Headers headers;
    auto head = read_plain_reply(kReplies[0], kLimit, headers);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->content_length, 12u);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].name, "Content-Type");  // as sent
    // Framed otherwise, or not plain: the general parser's.
    const std::string others[] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n",  // to the close
        "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
        "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
        "HTTP/1.1 200 \xc3\x89t\xc3\xa9\r\nContent-Length: 0\r\n\r\n",
        "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n",
    };
    for (const auto& o : others) {
        Headers h;
        EXPECT_FALSE(read_plain_reply(o, kLimit, h)) << testing::PrintToString(o);
    }
}

// What the plain reader leaves to the general parser, which then refuses it or reads it.
TEST(PlainHead, LeavesEveryOtherHeadToTheGeneralParser) {
    const std::string cases[] = {
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET / HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
        "GET / HTTP/1.1\r\nConnection: te\r\n\r\n",
        "GET / HTTP/1.1\r\nConnection: close,\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Folded: a\r\n b\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Text: caf\xc3\xa9\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Nul: a\0b\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "GET / HTTP/1.1\nHost: a\n\n",
        "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n",
        "GET / HTTP/1.2\r\n\r\n",
        "GET  / HTTP/1.1\r\n\r\n",
        "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n",
        "\r\nGET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n",
        "GET / HTTP/1.1\r\n: v\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n",                                       // not whole yet
        "GET / HTTP/1.1\r\nX-Long: " + std::string(kLimit, 'a') + "\r\n\r\n",  // past the limit
    };
    for (const auto& c : cases) {
        Request req;
        EXPECT_FALSE(read_plain_head(c, kLimit, req)) << testing::PrintToString(c);
    }
}

// Heads with random damage: whatever the plain reader still takes, the general parser takes
// and reads the same way. Returns how many of `rounds` damaged copies the plain reader took.
template <std::size_t N, class Check>
int damaged(const std::string (&heads)[N], int rounds, std::uint32_t seed, Check agrees_on) {
    const std::string alphabet("  \t\t\r\n::,;\x7f\x80\xff\0aZ0-_/\"(=", 22);
    std::mt19937 random(seed);
    int taken = 0;
    for (int round = 0; round < rounds && !testing::Test::HasFailure(); ++round) {
        std::string data = heads[random() % N];
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            std::size_t at = random() % data.size();
            char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0: data.insert(at, 1, c); break;
                case 1: data[at] = c; break;
                default: data.erase(at, 1); break;
            }
        }
        taken += agrees_on(data) ? 1 : 0;
    }
    return taken;
}

TEST(PlainHead, DamagedHeadsAreTakenOnlyAsTheGeneralParserTakesThem) {
    // Many damaged heads stay plain: the comparison was made.
    EXPECT_GT(damaged(kHeads, 60000, 29, agrees), 1000);
    EXPECT_GT(damaged(kReplies, 60000, 31, reply_agrees), 1000);
}

}  // namespace
}  // namespace talvorin::net
