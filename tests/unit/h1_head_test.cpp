// The plain-head reader against the general parser it stands in for: every head it takes,
// the general parser takes too and reads the same way (method, target, version, fields, body
// length, keep-alive, Expect); what it leaves alone goes to that parser unchanged.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <random>

#include "ascii.hpp"
#include "net/h1_head.hpp"

namespace talvorin::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

class Reference final : public http::basic_parser<true> {
public:
    Request req;
    int version = 0;
    bool expects_continue = false;

private:
    using View = beast::string_view;
    bool saw_expect_ = false;
    void on_request_impl(http::verb, View method, View target, int v, beast::error_code&) override {
        req.method.assign(method.data(), method.size());
        req.target.assign(target.data(), target.size());
        version = v;
    }
    void on_response_impl(int, View, int, beast::error_code&) override {}
    void on_field_impl(http::field f, View name, View value, beast::error_code&) override {
        if (f == http::field::expect && !std::exchange(saw_expect_, true))
            expects_continue = beast::iequals(value, "100-continue");
        req.headers.push_back({ascii::lower(std::string_view(name.data(), name.size())),
                               std::string(value.data(), value.size())});
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(View body, beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, View, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, View body, beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

class ReplyReference final : public http::basic_parser<false> {
public:
    int status = 0;
    int version = 0;
    Headers headers;

private:
    using View = beast::string_view;
    void on_request_impl(http::verb, View, View, int, beast::error_code&) override {}
    void on_response_impl(int code, View, int v, beast::error_code&) override {
        status = code;
        version = v;
    }
    void on_field_impl(http::field, View name, View value, beast::error_code&) override {
        headers.push_back(
            {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(View body, beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, View, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, View body, beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

constexpr std::size_t kLimit = 512;

// Checks one input; returns whether the plain reader took it.
bool agrees(const std::string& data) {
    Request fast;
    auto head = read_plain_head(data, kLimit, fast);
    if (!head) return false;
    Reference ref;
    ref.header_limit(kLimit);
    ref.eager(false);
    beast::error_code ec;
    std::size_t used = ref.put(boost::asio::buffer(data), ec);
    EXPECT_FALSE(ec) << ec.message() << " for " << testing::PrintToString(data);
    if (ec) return true;
    EXPECT_TRUE(ref.is_header_done()) << testing::PrintToString(data);
    EXPECT_EQ(used, head->size) << testing::PrintToString(data);
    EXPECT_EQ(fast.method, ref.req.method);
    EXPECT_EQ(fast.target, ref.req.target);
    EXPECT_EQ(static_cast<int>(head->version), ref.version);
    EXPECT_EQ(fast.headers.size(), ref.req.headers.size()) << testing::PrintToString(data);
    for (std::size_t i = 0; i < std::min(fast.headers.size(), ref.req.headers.size()); ++i) {
        EXPECT_EQ(fast.headers[i].name, ref.req.headers[i].name) << testing::PrintToString(data);
        EXPECT_EQ(fast.headers[i].value, ref.req.headers[i].value) << testing::PrintToString(data);
    }
    auto length = ref.content_length();
    EXPECT_EQ(head->content_length.has_value(), length.has_value()) << testing::PrintToString(data);
    if (length && head->content_length) {
        EXPECT_EQ(*head->content_length, *length);
    }
    EXPECT_EQ(head->keep_alive, ref.keep_alive()) << testing::PrintToString(data);
    EXPECT_EQ(head->expects_continue, ref.expects_continue) << testing::PrintToString(data);
    return true;
}

// The same for a reply head.
bool reply_agrees(const std::string& data) {
    Headers fast;
    auto head = read_plain_reply(data, kLimit, fast);
    if (!head) return false;
    ReplyReference ref;
    ref.header_limit(kLimit);
    ref.eager(false);
    beast::error_code ec;
    std::size_t used = ref.put(boost::asio::buffer(data), ec);
    EXPECT_FALSE(ec) << ec.message() << " for " << testing::PrintToString(data);
    if (ec) return true;
    EXPECT_TRUE(ref.is_header_done()) << testing::PrintToString(data);
    EXPECT_EQ(used, head->size) << testing::PrintToString(data);
    EXPECT_EQ(head->status, ref.status);
    EXPECT_EQ(static_cast<int>(head->version), ref.version);
    EXPECT_EQ(fast.size(), ref.headers.size()) << testing::PrintToString(data);
    for (std::size_t i = 0; i < std::min(fast.size(), ref.headers.size()); ++i) {
        EXPECT_EQ(fast[i].name, ref.headers[i].name) << testing::PrintToString(data);
        EXPECT_EQ(fast[i].value, ref.headers[i].value) << testing::PrintToString(data);
    }
    auto length = ref.content_length();
    EXPECT_TRUE(length.has_value()) << testing::PrintToString(data);
    if (length) {
        EXPECT_EQ(head->content_length, *length);
    }
    EXPECT_EQ(head->keep_alive, ref.keep_alive()) << testing::PrintToString(data);
    return true;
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
