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
