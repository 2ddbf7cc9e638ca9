// The framing rules of an HTTP/1.1 request head: every shape a front-end could frame
// differently from us is refused.
#include <gtest/gtest.h>

#include <string>

#include "net/h1_framing.hpp"
#include "net/headers.hpp"

namespace talvorin::net {
namespace {

TEST(H1Framing, OnlyOneUnambiguousFramingIsTaken) {
    struct Case {
        Headers headers;
        unsigned version;
        FramingFault fault;
    };
    using F = FramingFault;
    const Case cases[] = {
        {{}, 11, F::None},
        {{{"content-length", "5"}}, 11, F::None},
        {{{"transfer-encoding", "chunked"}}, 11, F::None},
        {{{"transfer-encoding", "Chunked"}}, 11, F::None},
        {{{"transfer-encoding", " CHUNKED\t"}}, 11, F::None},
        {{{"host", "x"}, {"content-length", "10"}}, 10, F::None},
        // Both framings: which one wins differs between servers.
        {{{"content-length", "5"}, {"transfer-encoding", "chunked"}}, 11, F::LengthAndCoding},
        {{{"transfer-encoding", "chunked"}, {"content-length", "5"}}, 11, F::LengthAndCoding},
        {{{"content-length", "5"}, {"transfer-encoding", "identity"}}, 11, F::LengthAndCoding},
        {{{"transfer-encoding", "xchunked"}, {"content-length", "0"}}, 11, F::LengthAndCoding},
        // A coding list other than exactly "chunked".
        {{{"transfer-encoding", "chunked, chunked"}}, 11, F::UnknownCoding},
        {{{"transfer-encoding", "chunked"}, {"transfer-encoding", "chunked"}},
         11,
         F::UnknownCoding},
        {{{"transfer-encoding", "xchunked"}}, 11, F::UnknownCoding},
        {{{"transfer-encoding", "\"chunked\""}}, 11, F::UnknownCoding},
        {{{"transfer-encoding", "identity"}}, 11, F::UnknownCoding},
        {{{"transfer-encoding", "chunked, gzip"}}, 11, F::UnknownCoding},
        {{{"transfer-encoding", "gzip, chunked"}}, 11, F::UnknownCoding},
        {{{"transfer-encoding", "chunked;q=1"}}, 11, F::UnknownCoding},
        {{{"transfer-encoding", ""}}, 11, F::UnknownCoding},
        {{{"transfer-encoding", "chunked"}}, 10, F::CodingInHttp10},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& h : c.headers) shown += h.name + ": " + h.value + " | ";
        EXPECT_EQ(framing_fault(c.headers, c.version), c.fault) << shown << c.version;
    }
    EXPECT_EQ(describe(F::LengthAndCoding), "content-length with transfer-encoding");
}

}  // namespace
}  // namespace talvorin::net

// Fixed name sets: every member in any case, and no other name of a member's length.
TEST(NameSet, HoldsItsNamesInAnyCaseAndNoOthers) {
    constexpr talvorin::net::NameSet set{
        "te",         "host",           "upgrade",           "x-api-key",     "connection",
        "keep-alive", "content-length", "transfer-encoding", "http2-settings"};
    for (std::string_view name :
         {"te", "TE", "Host", "UPGRADE", "X-Api-Key", "connection", "Keep-Alive", "content-LENGTH",
          "Transfer-Encoding", "http2-settings"}) {
        EXPECT_TRUE(set.contains(name)) << name;
    }
    for (std::string_view name :
         {"", "t", "tf", "hosts", "hos", "upgradf", "x-api-kez", "connectiom", "keep_alive",
          "content-lengtx", "transfer-encodinh", "http3-settings", "content-type"}) {
        EXPECT_FALSE(set.contains(name)) << name;
    }
    EXPECT_FALSE(set.contains(std::string(200, 'a')));
}

namespace talvorin::net {
namespace {

// Every body fed whole and in pieces of 1, 2 and 7 bytes decodes alike: the same data, and the
// same verdict (ended, failed, or waiting for more) at the same byte.
TEST(ChunkedDecoder, DecodesStrictlyInPiecesOfAnySize) {
    enum Verdict { Ended, Failed, More };
    struct Case {
        std::string body;
        Verdict verdict;
        std::string data;     // decoded, when it ended or waits
        std::size_t after{};  // bytes left after an ended body
    };
    const std::string long_line = "1;" + std::string(100, 'a') + "\r\n";
    const Case cases[] = {
        {"0\r\n\r\n", Ended, "", 0},
        {"5\r\nhello\r\n0\r\n\r\n", Ended, "hello", 0},
        {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", Ended, "abcde", 0},
        {"A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", Ended, "01234567890123456789", 0},
        {"0005\r\nhello\r\n0000\r\n\r\n", Ended, "hello", 0},
        {"5;name=value\r\nhello\r\n0\r\n\r\n", Ended, "hello", 0},
        {"5 ;a\t; b = \"q \\\" s\"\r\nhello\r\n0;last\r\n\r\n", Ended, "hello", 0},
        {"0\r\nX-Trailer: yes\r\nEmpty:\r\n\r\n", Ended, "", 0},
        {"5\r\nhello\r\n0\r\n\r\nHTTP/1.1", Ended, "hello", 8},
        // Not yet ended: the rest may still come.
        {"5\r\nhel", More, "hel", 0},
        {"5\r\nhello\r\n", More, "hello", 0},
        {"5\r\nhello\r\n0\r\n", More, "hello", 0},
        {"ffffffffffffffff\r\nab", More, "ab", 0},
        // Sizes: hex digits that fit 64 bits, nothing before them.
        {"x\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"0x5\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {" 5\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"-5\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"+5\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"10000000000000000\r\n", Failed, "", 0},
        // Line ends: CRLF only, and data exactly as long as its size.
        {"5\nhello\n0\n\n", Failed, "", 0},
        {"5\r\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"5\r\nhelloX\r\n0\r\n\r\n", Failed, "", 0},
        {"5\r\nhello\n0\r\n\r\n", Failed, "", 0},
        {"5\r\nhello\r\r\n", Failed, "", 0},
        {"5\r\nhello\r\n0\r\n\n", Failed, "", 0},
        // Extensions.
        {"5;\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"5 \r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"5;a=\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"5;a b\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"5;a=\"open\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"5;a=b\"\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        {"5;a@b\r\nhello\r\n0\r\n\r\n", Failed, "", 0},
        // Trailers.
        {"0\r\nBad Name: x\r\n\r\n", Failed, "", 0},
        {"0\r\nX: a\r\n folded\r\n\r\n", Failed, "", 0},
        {"0\r\nNoColon\r\n\r\n", Failed, "", 0},
        {"0\r\nX: a\x01\r\n\r\n", Failed, "", 0},
        // Limits: a size line or a trailer section past the limit (64 bytes here).
        {long_line, Failed, "", 0},
        {"0\r\nA: " + std::string(40, 'a') + "\r\nB: " + std::string(40, 'b') + "\r\n\r\n", Failed,
         "", 0},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {c.body.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
            SCOPED_TRACE(testing::Message() << c.body << " in pieces of " << piece);
            ChunkedDecoder decoder(64);
            std::string data;
            std::size_t left = 0;
            for (std::size_t at = 0; at < c.body.size() && !decoder.done() && !decoder.failed();
                 at += piece) {
                std::string_view in = std::string_view(c.body).substr(at, piece);
                std::size_t taken = decoder.feed(in, data);
                if (decoder.done()) left = c.body.size() - at - taken;
                if (!decoder.done() && !decoder.failed()) {
                    EXPECT_EQ(taken, in.size());
                }
            }
            Verdict verdict = decoder.done() ? Ended : decoder.failed() ? Failed : More;
            EXPECT_EQ(verdict, c.verdict) << decoder.error();
            if (verdict == Failed) {
                EXPECT_FALSE(decoder.error().empty());
                continue;
            }
            EXPECT_EQ(data, c.data);
            EXPECT_EQ(left, c.after);
        }
    }
}

}  // namespace
}  // namespace talvorin::net
