// The pure rules of the relays: the context-budget cut, the SSE usage scanner and the probe
// target.
#include <gtest/gtest.h>

#include "host_port.hpp"
#include "server/forwarding.hpp"
#include "server/probe.hpp"
#include "server/sse_scan.hpp"
#include "server/truncate.hpp"
#include "usage.hpp"

namespace talvorin {
namespace {

ChatMessage msg(char role, std::size_t bytes) {
    ChatMessage m;
    m.role = role == 's'   ? MessageRole::System
             : role == 'u' ? MessageRole::User
             : role == 'a' ? MessageRole::Assistant
                           : MessageRole::Tool;
    m.text_length = bytes;
    return m;
}

std::string shape(const std::vector<ChatMessage>& ms, const std::vector<std::size_t>& kept) {
    std::string s;
    for (std::size_t i : kept) {
        const auto& m = ms[i];
        s += m.role == MessageRole::System      ? 's'
             : m.role == MessageRole::User      ? 'u'
             : m.role == MessageRole::Assistant ? 'a'
                                                : 't';
        s += std::to_string(m.text_length);
        s += ' ';
    }
    return s;
}

TEST(TruncateForLocal, Table) {
    struct Case {
        std::vector<ChatMessage> in;
        std::uint64_t budget;
        std::string kept;
    };
    std::vector<Case> cases = {
        // allowance 2*6144-1000; three turns of 3200 fit, the fourth would not, and the cut
        // may start only at the places two thirds of the allowance apart: the first user
        // message and the last one
        {{msg('s', 1000), msg('u', 3000), msg('a', 3000), msg('u', 3000), msg('a', 3000),
          msg('u', 3000)},
         6144,
         "s1000 u3000 "},
        // the same with a longer first answer: the second user message is such a place
        {{msg('s', 1000), msg('u', 3000), msg('a', 5000), msg('u', 3000), msg('a', 3000),
          msg('u', 3000)},
         6144,
         "s1000 u3000 a3000 u3000 "},
        // the tail is trimmed to begin at a user message
        {{msg('s', 1000), msg('u', 3000), msg('a', 3000), msg('u', 3000), msg('a', 3000)},
         6144,
         "s1000 u3000 a3000 "},
        // the last message alone is too big, no system message: nothing
        {{msg('u', 10), msg('u', 20000)}, 6144, ""},
        // a kept tail without a user message leaves only the system messages
        {{msg('u', 20000), msg('s', 5), msg('a', 10), msg('t', 10)}, 6144, "s5 "},
        // a system message in the middle moves to the front
        {{msg('u', 1), msg('s', 2), msg('u', 3)}, 6144, "s2 u1 u3 "},
        // messages without text cost only the 200 per message: exactly at the allowance is kept
        {{msg('u', 0), msg('u', 0)}, 200, "u0 u0 "},
        // system text above the allowance: allowance 0, systems still kept
        {{msg('s', 500), msg('u', 1)}, 100, "s500 "},
        // an earlier short message after a long one that does not fit is never considered
        {{msg('u', 1), msg('a', 5000), msg('u', 1)}, 1000, "u1 "},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> all(c.in.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        EXPECT_EQ(shape(c.in, truncate_for_local(c.in, c.budget)), c.kept) << shape(c.in, all);
    }
    EXPECT_FALSE(has_user_message(cases[4].in, truncate_for_local(cases[4].in, 6144)));
}

TEST(SseScanner, UsageFromLines) {
    struct Case {
        const char* line;
        std::optional<TokenCounts> usage;
    };
    const Case cases[] = {
        {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":0}})", TokenCounts{12, 0}},
        {R"(data:{"usage":{"prompt_tokens":1,"completion_tokens":2}})", TokenCounts{1, 2}},
        {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
        {R"(data: {"usage":{"prompt_tokens":5}})", std::nullopt},
        {R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":2}})", std::nullopt},
        {R"(data: {"usage":{"prompt_tokens":1.5,"completion_tokens":2}})", std::nullopt},
        {R"(data: {"usage":null})", std::nullopt},
        {R"(data: {"\u0075sage":{"prompt_tokens":3,"completion_tokens":4}})", TokenCounts{3, 4}},
        {"data: [DONE]", std::nullopt},
        {"data:[DONE]", std::nullopt},
        {"data:  [DONE]", std::nullopt},
        {R"(event: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", std::nullopt},
        {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_sse_line(c.line).usage, c.usage) << c.line;
}

// The same stream, chunked differently, yields the same reports.
TEST(SseScanner, ChunkingsAgree) {
    std::string stream =
        "data: {\"choices\":[]}\r\n\r\n"
        "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\r\n\r\n"
        "data: [DONE]\n\n";
    for (std::size_t size : {1u, 2u, 5u, 17u, 64u, 1000u}) {
        SseLineScanner scanner;
        std::vector<TokenCounts> seen;
        for (std::size_t i = 0; i < stream.size(); i += size) {
            scanner.feed(std::string_view(stream).substr(i, size),
                         [&](TokenCounts u) { seen.push_back(u); });
        }
        ASSERT_EQ(seen.size(), 1u) << size;
        EXPECT_EQ(seen[0], (TokenCounts{7, 3}));
    }
    // A line over 64 KiB is skipped whole: its tail is not read as a line of its own, and
    // the next line is read again.
    SseLineScanner scanner;
    std::vector<TokenCounts> seen;
    auto on = [&](TokenCounts u) { seen.push_back(u); };
    scanner.feed("data: " + std::string(70000, 'x'), on);
    scanner.feed("data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n", on);
    EXPECT_TRUE(seen.empty());
    scanner.feed("data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n", on);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (TokenCounts{2, 1}));
}

// Usage read from a reply body, whole or in pieces of any size: the counts of the top-level
// "usage" object, zeros when it is absent or odd, nothing when the body is not JSON.
// A stream's final event, by its event line or its data's type, and nothing that only looks
// like one.
TEST(SseEndWatch, FinalEvents) {
    struct Case {
        std::vector<std::string_view> lines;
        bool ended;
    };
    const Case cases[] = {
        {{"data: [DONE]"}, true},
        {{"data:[DONE]"}, true},
        {{"data:  [DONE]"}, false},
        {{"event: response.completed"}, false},  // its data line has not been seen yet
        {{"event: response.completed", R"(data: {"response":{}})"}, true},
        {{R"(data: {"type":"response.completed","response":{}})"}, true},
        {{"event: message_stop", R"(data: {"type":"message_stop"})"}, true},
        {{R"(data: {"type":"message_stop"})"}, true},
        {{"event: message_delta", R"(data: {"type":"message_delta"})"}, false},
        {{R"(data: {"type":"response.output_text.delta","delta":"{\"type\":\"message_stop\"}"})"},
         false},
        {{R"(data: {"choices":[{"delta":{"content":"[DONE]"}}]})"}, false},
        {{": data: [DONE]"}, false},
    };
    for (const auto& c : cases) {
        SseEndWatch w;
        for (auto l : c.lines) w.line(l);
        EXPECT_EQ(w.ended(), c.ended) << c.lines.back();
    }
}

// Reply headers by the deny-list: hop-by-hop (and what `connection` names), framing, the
// proxy's own and the configured ones stay back; everything else goes, names as received.
TEST(ReplyHeaders, DenyList) {
    net::Headers from = {{"Connection", "keep-alive, X-Hop"},
                         {"X-Hop", "1"},
                         {"Keep-Alive", "timeout=5"},
                         {"Transfer-Encoding", "chunked"},
                         {"Content-Length", "10"},
                         {"Content-Type", "application/json"},
                         {"Vary", "Origin"},
                         {"Access-Control-Allow-Origin", "https://x"},
                         {"alt-svc", "h3=\":443\""},
                         {"Strict-Transport-Security", "max-age=1"},
                         {"set-cookie", "a=b"},
                         {"x-talvorin-routed-to", "local"},
                         {"X-Secret", "s"},
                         {"x-should-retry", "false"},
                         {"Request-Id", "req_1"},
                         {"anthropic-organization-id", "o"},
                         {"x-odd", "caf\xC3\xA9"},
                         {"X-Brand-New", "v"}};
    net::Headers relayed;
    copy_reply_headers(from, relayed, {"x-secret"});
    std::string names;
    for (const auto& h : relayed) names += h.name + ",";
    EXPECT_EQ(names, "x-should-retry,Request-Id,anthropic-organization-id,X-Brand-New,");
    net::Headers with_type;
    copy_reply_headers(from, with_type, {}, true);
    EXPECT_EQ(with_type.front().name, "Content-Type");
}

TEST(ReplyUsage, PiecesAgreeWithTheWholeBody) {
    using Counts = std::optional<TokenCounts>;
    struct Case {
        std::string body;
        Counts expected;
    };
    const Case cases[] = {
        {R"({"id":"x","choices":[{"message":{"content":"a \"usage\": {}"}}],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})",
         TokenCounts{12, 5}},
        {R"({"usage":{"completion_tokens":3,"prompt_tokens_details":{"prompt_tokens":99},"prompt_tokens":4}})",
         TokenCounts{4, 3}},
        {R"({"choices":[{"usage":{"prompt_tokens":9}}],"x":{"usage":{"prompt_tokens":8}}})",
         TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})", TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":null})", TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":1},"usage":{"completion_tokens":6}})", TokenCounts{0, 6}},
        {R"({"usage":[1,2]})", TokenCounts{0, 0}},
        {R"([{"usage":{"prompt_tokens":1}}])", TokenCounts{0, 0}},
        {" {\"usage\":{\"prompt_tokens\":18446744073709551615}} \n",
         TokenCounts{18446744073709551615u, 0}},
        {"<html>502 Bad Gateway</html>", std::nullopt},
        {R"({"usage":{"prompt_tokens":1}} trailing)", std::nullopt},
        {R"({"usage":{"prompt_tokens":1})", std::nullopt},
        {"", std::nullopt},
        // Every part of the syntax, in strings, numbers and literals around the counts.
        {R"({"a":"\u00e9\n\"\\","b":[true,false,null,-0.5e+3,1E2,0,[]],"c":{},"usage":{"prompt_tokens":7,"completion_tokens":2}})",
         TokenCounts{7, 2}},
        {R"({"usage":{"prompt_tokens":-0,"completion_tokens":18446744073709551616}})",
         TokenCounts{0, 0}},
        {R"({"usage":{"prompt_\u0074okens":5,"completion_tokens":1}})", TokenCounts{5, 1}},
        {R"({"usage":{"prompt_tokens\n":5,"prompt_tok\u00e9ns":6,"completion_tokens":1}})",
         TokenCounts{0, 1}},
        {"5", TokenCounts{0, 0}},
        {"\"usage\"", TokenCounts{0, 0}},
        {std::string(1025, '[') + std::string(1025, ']'), std::nullopt},
        {std::string(1000, '[') + std::string(1000, ']'), TokenCounts{0, 0}},
        {R"({"a":tru})", std::nullopt},
        {R"({"a":01})", std::nullopt},
        {R"({"a":1.})", std::nullopt},
        {R"({"a":1e})", std::nullopt},
        {R"({"a":-})", std::nullopt},
        {"{\"a\":\"\x01\"}", std::nullopt},
        {R"({"a":"\x"})", std::nullopt},
        {R"({"a":"\u12g4"})", std::nullopt},
        {R"({"a" 1})", std::nullopt},
        {R"({"a":1,})", std::nullopt},
        {R"([1,])", std::nullopt},
        {R"({"a":[})", std::nullopt},
        {R"({"a":1]})", std::nullopt},
        {R"({1:2})", std::nullopt},
        {R"({"a":1} {"b":2})", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage_from_reply(c.body, false), c.expected) << c.body;
        for (std::size_t size : {1u, 3u, 16u}) {
            UsageScanner scanner;
            for (std::size_t i = 0; i < c.body.size(); i += size) {
                scanner.feed(std::string_view(c.body).substr(i, size));
            }
            EXPECT_EQ(scanner.finish(), c.expected) << size << " " << c.body;
        }
    }
}

TEST(ShownUrls, CredentialsNeverShown) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:KEY@api.example.com/v1", "https://***@api.example.com/v1"},
        {"http://KEY@h:8080/v1?q=a@b", "http://***@h:8080/v1?q=a@b"},
        {"https://api.example.com/v1/a@b", "https://api.example.com/v1/a@b"},
        {"https://h/v1", "https://h/v1"},
        {"h:1", "h:1"},
    };
    for (auto [url, shown] : cases) EXPECT_EQ(redact_userinfo(url), shown) << url;
}

TEST(ProbeTarget, RealHostAndPort) {
    EXPECT_EQ(probe_target("https://api.example.com/v1"), "api.example.com:443");
    EXPECT_EQ(probe_target("http://h:8080/v1"), "h:8080");
    EXPECT_EQ(probe_target("http://h/v1"), "h:80");
    EXPECT_EQ(probe_target("https://[::1]:9/v1"), "[::1]:9");
    EXPECT_EQ(probe_target("https://[::1]/v1"), "[::1]:443");
    EXPECT_EQ(probe_target("https://user:pw@h"), "h:443");
}

}  // namespace
}  // namespace talvorin
