// The cut's costs read from a request's bytes, and a cut whose start holds still from turn to
// turn.
#include <gtest/gtest.h>

#include "protocols/reader.hpp"
#include "server/cut_costs.hpp"
#include "server/token_count.hpp"
#include "server/truncate.hpp"

namespace talvorin {
namespace {

CutCosts costs_of(const std::string& body, Endpoint endpoint = Endpoint::Chat) {
    auto r = decode_request(body, endpoint);
    EXPECT_TRUE(r) << body;
    return r ? cut_costs(*r) : CutCosts{};
}

// Each message costs its text, tool calls included, with every byte that is not ASCII twice;
// tool definitions and a system prompt outside the list cost every prompt.
TEST(CutCosts, CountWhatTheLocalServerReads) {
    const std::string call =
        R"({"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"path\":\"src\"}"}})";
    const std::string tools =
        R"([{"type":"function","function":{"name":"ls","parameters":{"type":"object"}}}])";
    struct Case {
        const char* name;
        std::string body;
        Endpoint endpoint;
        std::vector<std::uint64_t> messages;
        std::uint64_t fixed;
    };
    const Case cases[] = {
        {"ascii",
         R"({"model":"m","messages":[{"role":"user","content":"hello"}]})",
         Endpoint::Chat,
         {5},
         0},
        {"accent and emoji",
         R"({"model":"m","messages":[{"role":"user","content":"é😀"}]})",
         Endpoint::Chat,
         {12},
         0},
        {"tool call",
         R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[)" + call +
             "]}]}",
         Endpoint::Chat,
         {call.size() + 2},
         0},
        {"tools",
         R"({"model":"m","tools":)" + tools + R"(,"messages":[{"role":"user","content":"a"}]})",
         Endpoint::Chat,
         {1},
         tools.size()},
        {"messages system",
         R"({"model":"m","max_tokens":5,"system":"Ω","messages":[{"role":"user","content":"hi"}]})",
         Endpoint::Messages,
         {},
         6},  // the member as written (4 bytes) and Ω's 2 again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = costs_of(c.body, c.endpoint);
        if (c.endpoint == Endpoint::Chat) {
            EXPECT_EQ(got.messages, c.messages);
        }
        EXPECT_EQ(got.fixed, c.fixed);
    }
    // Messages counts a whole element, its weight included.
    auto m = costs_of(R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"ü"}]})",
                      Endpoint::Messages);
    ASSERT_EQ(m.messages.size(), 1u);
    EXPECT_EQ(m.messages[0], std::string(R"({"role":"user","content":"ü"})").size() + 2);
}

ChatMessage turn(MessageRole role, std::uint64_t bytes) {
    ChatMessage m;
    m.role = role;
    m.text_length = bytes;
    return m;
}

// A conversation growing turn by turn: once the cut is needed its start holds while the rest
// fits and then moves at least two thirds of the allowance forward, where the newest tail
// that fits would move every turn. Every cut still fits.
TEST(TruncateForLocal, StartHoldsStillFromTurnToTurn) {
    const std::uint64_t budget = 3000;  // allowance 6000 less the system message
    std::vector<ChatMessage> conversation{turn(MessageRole::System, 400)};
    std::size_t moves = 0, previous = 0;
    for (int t = 0; t < 30; ++t) {
        conversation.push_back(turn(MessageRole::User, 300 + 37 * (t % 5)));
        conversation.push_back(turn(MessageRole::Assistant, 500));
        auto kept = truncate_for_local(conversation, budget);
        ASSERT_GE(kept.size(), 3u);
        EXPECT_EQ(kept[0], 0u);
        std::uint64_t cost = 400;
        for (std::size_t k = 1; k < kept.size(); ++k) {
            cost += conversation[kept[k]].text_length + 200;
            EXPECT_EQ(kept[k], kept[1] + k - 1);  // the tail, unbroken
        }
        EXPECT_LE(cost, 2 * budget);
        EXPECT_EQ(conversation[kept[1]].role, MessageRole::User);
        if (t > 0 && kept[1] != previous) {
            ++moves;
            std::uint64_t skipped = 0;
            for (std::size_t i = previous; i < kept[1]; ++i) {
                skipped += conversation[i].text_length + 200;
            }
            EXPECT_GE(skipped, (2 * budget - 400) / 3 * 2);
        }
        previous = kept[1];
    }
    EXPECT_GT(moves, 0u);
    EXPECT_LT(moves, 15u) << moves;  // the newest tail would have moved on almost every turn
}

}  // namespace
}  // namespace talvorin

namespace talvorin {
namespace {

// What the local server's /tokenize is given: each message's role and text as its template
// reads them (a string's inside as written, so the server decodes its escapes), tool
// definitions and tool inputs as JSON, no ids, kinds or media; and what its answer counts.
TEST(TokenCount, TheTextTheTemplateReads) {
    struct Case {
        const char* name;
        std::string body;
        Endpoint endpoint;
        std::string content;  // between {"content":" and ","add_special":true}
    };
    const Case cases[] = {
        {"chat with a tool call",
         R"({"model":"m","tools":[{"type":"function","function":{"name":"ls"}}],"messages":[{"role":"system","content":"be \"brief\""},{"role":"user","content":"list\nfiles"},{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"p\":1}"}}]},{"role":"tool","tool_call_id":"c1","content":"a.txt"}]})",
         Endpoint::Chat,
         R"([{\"type\":\"function\",\"function\":{\"name\":\"ls\"}}]\nsystem be \"brief\"\nuser list\nfiles\nassistant ls {\"p\":1}\ntool a.txt\n)"},
        {"chat parts with an image",
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what is it"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})",
         Endpoint::Chat, R"(user what is it\n)"},
        {"messages with a system prompt and a tool use",
         R"({"model":"m","system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{"p":"src"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"x.c"},{"type":"image","source":{"type":"base64","data":"AAAA"}}]}]})",
         Endpoint::Messages, R"(sys\nuser hi\nassistant ls {\"p\":\"src\"}\nuser x.c\n)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_request(c.body, c.endpoint);
        ASSERT_TRUE(r);
        EXPECT_EQ(tokenize_body(*r), R"({"content":")" + c.content + R"(","add_special":true})");
    }
    EXPECT_EQ(tokens_in_answer(R"({"tokens":[1,356,333]})"), 3u);
    EXPECT_EQ(tokens_in_answer(R"({"tokens":[{"id":1,"piece":"a"},{"id":2,"piece":[255]}]})"), 2u);
    EXPECT_EQ(tokens_in_answer(R"({"tokens":[]})"), 0u);
    for (const char* bad : {R"({"count":3})", R"({"tokens":3})", R"({"tokens":[1,)", "[1,2]", ""}) {
        EXPECT_EQ(tokens_in_answer(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace talvorin
