// Each protocol's description read as tables: what its reader takes from a request, where its
// replies and streams report usage, and the shape of its errors.
#include <gtest/gtest.h>

#include "protocols/protocol.hpp"
#include "protocols/reader.hpp"
#include "server/sse_scan.hpp"

namespace talvorin {
namespace {

// Walks the endpoint table and looks each entry up again by path, by endpoint and by protocol
// name, so an entry that another one shadows, or a name that leads to a different protocol, fails
// here.
TEST(ProtocolRegistry, EveryEndpointByItsPathAndName) {
    for (const auto* e : endpoint_infos()) {
        // The pass-through has no path of its own: it takes what no other endpoint serves.
        EXPECT_EQ(endpoint_for_path(e->inbound), e->inbound.empty() ? nullptr : e) << e->inbound;
        // Compares addresses, not contents: the lookup has to return the very entry in the table,
        // since code may hold on to the pointer or compare it.
        EXPECT_EQ(&endpoint_info(e->endpoint), e) << e->name;
        EXPECT_EQ(protocol_from_name(e->protocol->name), e->protocol->protocol) << e->name;
        // The inbound path may put a prefix before the endpoint's own path but has to end with it.
        // For the pass-through, whose inbound path is empty, this holds only if its path is empty
        // as well.
        EXPECT_TRUE(e->inbound.ends_with(e->path)) << e->inbound;
    }
    // Paths match exactly: a trailing slash is not trimmed, and a path that merely shares the /v1/
    // prefix finds nothing.
    EXPECT_EQ(endpoint_for_path("/v1/chat/completions/"), nullptr);
    EXPECT_EQ(endpoint_for_path("/v1/models"), nullptr);
    // Names are matched with their case, so a capital letter is enough to find no protocol.
    EXPECT_FALSE(protocol_from_name("Chat"));
}

// What the reader records of a request: the conversation's length, the last turn the user
// typed, whether it streams, a system prompt outside the list, state held upstream.
TEST(ProtocolReaders, RequestSignals) {
    struct Case {
        const char* name;
        Endpoint endpoint;
        std::string body;
        // Elements the reader lists as messages. Tool calls and tool results that are items of
        // their own count too, and a plain string input counts as one.
        std::size_t items;
        int user_turn;  // index of the last element carrying the user's words, -1 for none
        bool stream;
        bool system_outside;
        bool upstream_state;
    };
    // In the first row the system prompt is an element of the list, so it adds to the 4 items and
    // system_outside stays false; a top-level "system" or "instructions" sets it and adds no item.
    // In the second row the last turn has the user role but holds only a tool result and a
    // reminder, so the user's turn stays at index 0. A completions prompt or an embeddings input
    // gives no items, hence 0 and -1.
    const Case cases[] = {
        {"chat: a tool loop ends in a tool result; the user's turn is the task", Endpoint::Chat,
         R"({"model":"m","stream":true,"messages":[{"role":"system","content":"s"},)"
         R"({"role":"user","content":"fix the bug"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}}]},)"
         R"({"role":"tool","tool_call_id":"c1","content":"a.txt"}]})",
         4, 1, true, false, false},
        {"messages: a tool_result turn is no user turn; a reminder-only block is not typed",
         Endpoint::Messages,
         R"({"model":"m","system":"be brief","messages":[{"role":"user","content":"list files"},)"
         R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a"},)"
         R"({"type":"text","text":"<system-reminder>keep going</system-reminder>"}]}]})",
         3, 0, false, true, false},
        {"messages: thinking blocks ride along in the assistant turn", Endpoint::Messages,
         R"({"model":"m","thinking":{"type":"enabled","budget_tokens":1024},"messages":[)"
         R"({"role":"user","content":"why?"},{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"sig"},{"type":"text","text":"because"}]},)"
         R"({"role":"user","content":[{"type":"text","text":"and then?"}]}]})",
         3, 2, false, false, false},
        {"responses: a function_call_output item after the user's message", Endpoint::Responses,
         R"({"model":"m","instructions":"x","input":[{"role":"user","content":[{"type":"input_text","text":"run it"}]},)"
         R"({"type":"function_call","call_id":"f1","name":"sh","arguments":"{}"},)"
         R"({"type":"function_call_output","call_id":"f1","output":"ok"}],"stream":true})",
         3, 0, true, true, false},
        {"responses: a plain string input is the user's message", Endpoint::Responses,
         R"({"model":"m","input":"hello"})", 1, 0, false, false, false},
        {"responses: a previous response is state the upstream holds", Endpoint::Responses,
         R"({"model":"m","previous_response_id":"resp_1","input":"go on"})", 1, 0, false, false,
         true},
        {"responses: a null previous response is none", Endpoint::Responses,
         R"({"model":"m","previous_response_id":null,"input":"go on"})", 1, 0, false, false, false},
        {"completions: no conversation", Endpoint::Completions,
         R"({"model":"m","prompt":"def f(","stream":true,"stream_options":null})", 0, -1, true,
         false, false},
        {"embeddings: no conversation", Endpoint::Embeddings, R"({"model":"m","input":["a","b"]})",
         0, -1, false, false, false},
    };
    for (const auto& c : cases) {
        auto r = decode_request(c.body, c.endpoint);
        // Stops the test at a body that fails to decode, because the lines below read through the
        // result.
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->model, "m") << c.name;
        EXPECT_EQ(r->messages.size(), c.items) << c.name;
        // Stays -1 when no element qualifies; otherwise the loop overwrites it at each match, so
        // it ends as the index of the last one.
        int last = -1;
        for (std::size_t i = 0; i < r->messages.size(); ++i) {
            const auto& m = r->messages[i];
            // Where the protocol sets typed_user_turns, the role alone is not enough, since a user
            // turn may carry nothing but tool results; the reader's user_text flag decides
            // instead. Elsewhere the role settles it.
            bool user = r->protocol().typed_user_turns ? m.user_text : m.role == MessageRole::User;
            if (user) last = static_cast<int>(i);
        }
        EXPECT_EQ(last, c.user_turn) << c.name;
        // The field is optional, and a body without "stream" is expected to behave as one that
        // says false; this check does not tell the two apart.
        EXPECT_EQ(r->stream.value_or(false), c.stream) << c.name;
        EXPECT_EQ(r->system_bytes > 0, c.system_outside) << c.name;
        EXPECT_EQ(r->previous_response, c.upstream_state) << c.name;
    }
}

// The signals routing rules read, from each protocol's real request shapes.
TEST(ProtocolReaders, RoutingSignals) {
    struct Case {
        const char* name;
        Endpoint endpoint;
        std::string body;
        RequestSignals want;
    };
    // Builds the expected signals by position: declared tools, calls, results, then the flags for
    // newest tool result, media and thinking, then user turns. Three flags stand side by side, so
    // a swapped pair still compiles. For example, sig(1, 1, 1, true, false, true, 1) has one tool,
    // one call, one result that is the newest item, no media, thinking, and one user turn.
    auto sig = [](std::uint32_t tools, std::uint32_t calls, std::uint32_t results, bool newest,
                  bool media, bool thinking, std::uint32_t turns) {
        RequestSignals s;
        s.tools_declared = tools;
        s.tool_calls = calls;
        s.tool_results = results;
        s.newest_tool_result = newest;
        s.media = media;
        s.thinking = thinking;
        s.user_turns = turns;
        return s;
    };
    // The newest-result flag depends on order, not on count: in the second row a user message
    // follows the tool's, so there is 1 result but the flag is false. A reminder beside a
    // tool_result neither clears the flag nor adds a user turn. Thinking is set by an enabled
    // parameter, a reasoning effort or a reasoning item in the history, and an explicit "disabled"
    // leaves it off. A turn with only an image sets media but counts 0 user turns, as it has no
    // typed text.
    const Case cases[] = {
        {"chat: a tool loop with two calls and declared tools", Endpoint::Chat,
         R"({"model":"m","tools":[{"type":"function","function":{"name":"ls"}},{"type":"function","function":{"name":"cat"}}],"messages":[)"
         R"({"role":"user","content":"fix it"},{"role":"assistant","content":null,"tool_calls":[)"
         R"({"id":"a","type":"function","function":{"name":"ls","arguments":"{}"}},{"id":"b","type":"function","function":{"name":"cat","arguments":"{\"p\":1}"}}]},)"
         R"({"role":"tool","tool_call_id":"a","content":"x"},{"role":"tool","tool_call_id":"b","content":"y"}]})",
         sig(2, 2, 2, true, false, false, 1)},
        {"chat: an image part, the user answered after the tool", Endpoint::Chat,
         R"({"model":"m","messages":[{"role":"tool","tool_call_id":"a","content":"x"},)"
         R"({"role":"user","content":[{"type":"text","text":"and this"},{"type":"image_url","image_url":{"url":"data:,"}}]}]})",
         sig(0, 0, 1, false, true, false, 1)},
        {"messages: a tool_result turn with a system-reminder block", Endpoint::Messages,
         R"({"model":"m","tools":[{"name":"Bash","input_schema":{}}],"messages":[{"role":"user","content":"run it"},)"
         R"({"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"t","name":"Bash","input":{"c":"ls"}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"a"},{"type":"text","text":"<system-reminder>x</system-reminder>"}]}]})",
         sig(1, 1, 1, true, false, false, 1)},
        {"messages: thinking blocks and the thinking parameter", Endpoint::Messages,
         R"({"model":"m","thinking":{"type":"enabled","budget_tokens":2048},"messages":[{"role":"user","content":"why"},)"
         R"({"role":"assistant","content":[{"type":"redacted_thinking","data":"x"},{"type":"text","text":"so"}]},{"role":"user","content":"more"}]})",
         sig(0, 0, 0, false, false, true, 2)},
        {"messages: thinking disabled is none", Endpoint::Messages,
         R"({"model":"m","thinking":{"type":"disabled"},"messages":[{"role":"user","content":[{"type":"image","source":{}}]}]})",
         sig(0, 0, 0, false, true, false, 0)},
        {"responses: function_call_output is the newest item", Endpoint::Responses,
         R"({"model":"m","tools":[{"type":"function","name":"sh"}],"input":[{"role":"user","content":[{"type":"input_text","text":"go"}]},)"
         R"({"type":"reasoning","summary":[]},{"type":"function_call","call_id":"f","name":"sh","arguments":"{}"},)"
         R"({"type":"function_call_output","call_id":"f","output":"ok"}]})",
         sig(1, 1, 1, true, false, true, 1)},
        {"responses: a reasoning effort asks for thinking", Endpoint::Responses,
         R"({"model":"m","reasoning":{"effort":"high"},"input":"hello"})",
         sig(0, 0, 0, false, false, true, 1)},
    };
    // Fields are compared one by one rather than as a whole, so that a failure shows which signal
    // differs and in which row.
    for (const auto& c : cases) {
        auto r = decode_request(c.body, c.endpoint);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        const auto& s = r->signals;
        EXPECT_EQ(s.tools_declared, c.want.tools_declared) << c.name;
        EXPECT_EQ(s.tool_calls, c.want.tool_calls) << c.name;
        EXPECT_EQ(s.tool_results, c.want.tool_results) << c.name;
        EXPECT_EQ(s.newest_tool_result, c.want.newest_tool_result) << c.name;
        EXPECT_EQ(s.media, c.want.media) << c.name;
        EXPECT_EQ(s.thinking, c.want.thinking) << c.name;
        EXPECT_EQ(s.user_turns, c.want.user_turns) << c.name;
    }
}

// A whole reply's usage in each protocol's names; Messages adds its cached input.
TEST(ProtocolReaders, ReplyUsage) {
    struct Case {
        Protocol protocol;
        std::string body;
        // No value means that no usage could be read at all, which differs from a usage object
        // whose counts come out as zero.
        std::optional<TokenCounts> usage;
    };
    // The Messages row adds both cache counts to the input: 10 + 3 + 5 = 18, with 4 out.
    // Embeddings replies have no completion count, so output is 0 and total_tokens is not taken in
    // its place. The last two rows show the two kinds of nothing: an object with foreign names
    // gives {0, 0}, a body that is not JSON gives no value.
    const Case cases[] = {
        {Protocol::Chat, R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2}})",
         TokenCounts{9, 2}},
        {Protocol::Messages,
         R"({"type":"message","usage":{"input_tokens":10,"cache_creation_input_tokens":3,"cache_read_input_tokens":5,"output_tokens":4}})",
         TokenCounts{18, 4}},
        {Protocol::Responses,
         R"({"object":"response","usage":{"input_tokens":7,"output_tokens":2,"total_tokens":9}})",
         TokenCounts{7, 2}},
        {Protocol::Completions, R"({"usage":{"prompt_tokens":4,"completion_tokens":1}})",
         TokenCounts{4, 1}},
        {Protocol::Embeddings, R"({"data":[],"usage":{"prompt_tokens":6,"total_tokens":6}})",
         TokenCounts{6, 0}},
        // Another protocol's names count nothing.
        {Protocol::Messages, R"({"usage":{"prompt_tokens":9,"completion_tokens":2}})",
         TokenCounts{0, 0}},
        {Protocol::Chat, "not json", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto& protocol = protocol_info(c.protocol);
        EXPECT_EQ(usage_from_reply(c.body, protocol.io_usage_names), c.usage)
            << protocol.name << ": " << c.body;
    }
}

// A stream's usage as its protocol reports it, each report the total so far.
TEST(ProtocolReaders, StreamUsage) {
    struct Case {
        Protocol protocol;
        std::vector<std::string> lines;
        // The last report the reader gave, or no value if none of the lines held one.
        std::optional<TokenCounts> last;
    };
    // In the Messages stream the input comes first and the output later: message_start gives 3 + 8
    // = 11 in and 1 out, then message_delta brings only an output of 6. The result is {11, 6}, so
    // the input is carried over and the output replaced, not summed to 7. The text delta between
    // them contains the word "usage" only as content. Responses nests its usage inside "response",
    // and an embeddings stream reports none even when a line holds a usage object.
    const Case cases[] = {
        {Protocol::Chat,
         {R"(data: {"choices":[{"delta":{"content":"hi"}}]})",
          R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7}})",
          "data: [DONE]"},
         TokenCounts{5, 7}},
        {Protocol::Messages,
         {"event: message_start",
          R"(data: {"type":"message_start","message":{"usage":{"input_tokens":3,"cache_read_input_tokens":8,"output_tokens":1}}})",
          R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"usage"}})",
          R"(data: {"type":"message_delta","usage":{"output_tokens":6}})",
          R"(data: {"type":"message_stop"})"},
         TokenCounts{11, 6}},
        {Protocol::Responses,
         {R"(data: {"type":"response.output_text.delta","delta":"x"})",
          R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":4,"output_tokens":2}}})"},
         TokenCounts{4, 2}},
        {Protocol::Completions,
         {R"(data: {"choices":[{"text":"x"}]})",
          R"(data: {"choices":[],"usage":{"prompt_tokens":2,"completion_tokens":1}})"},
         TokenCounts{2, 1}},
        // A Responses event in a chat stream is no report of chat's.
        {Protocol::Chat,
         {R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":4,"output_tokens":2}}})"},
         std::nullopt},
        {Protocol::Embeddings,
         {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1}})"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        // One reader for each stream, made afresh for every row: it remembers counts between
        // lines, and sharing it would carry one row's input into the next.
        SseUsageReader reader(protocol_info(c.protocol));
        std::optional<TokenCounts> last;
        for (const auto& line : c.lines) {
            // Lines without a report leave the previous one in place, so a closing [DONE] or
            // message_stop does not erase the totals.
            if (auto u = reader.read(line)) last = u;
        }
        EXPECT_EQ(last, c.last) << protocol_info(c.protocol).name;
    }
}

// Refusals and relay errors in the shape each protocol's clients read.
TEST(ProtocolReaders, ErrorShapes) {
    struct Case {
        Protocol protocol;
        // Chooses which of the protocol's two renderers is tried: refusal when true, relay_error
        // when false.
        bool refusal;
        int status;
        std::string body;
        // The reply's content type, not the error type named inside the body.
        std::string_view type;
    };
    // A chat refusal is the bare message as plain text, while a chat relay error wraps code and
    // message in JSON; the Responses row has the JSON form for a refusal too. Messages leaves the
    // code out and derives its error type from the status: 429 gives rate_limit_error, 529
    // overloaded_error, 502 api_error, and 501 gives not_found_error although it is a 5xx status.
    const Case cases[] = {
        {Protocol::Chat, true, 415, "no json", "text/plain; charset=utf-8"},
        {Protocol::Chat, false, 502, R"({"error":{"code":"UPSTREAM","message":"no json"}})",
         "application/json"},
        {Protocol::Messages, true, 429,
         R"({"type":"error","error":{"type":"rate_limit_error","message":"no json"}})",
         "application/json"},
        {Protocol::Messages, false, 529,
         R"({"type":"error","error":{"type":"overloaded_error","message":"no json"}})",
         "application/json"},
        {Protocol::Messages, true, 501,
         R"({"type":"error","error":{"type":"not_found_error","message":"no json"}})",
         "application/json"},
        {Protocol::Messages, false, 502,
         R"({"type":"error","error":{"type":"api_error","message":"no json"}})",
         "application/json"},
        {Protocol::Responses, true, 400, R"({"error":{"code":"UPSTREAM","message":"no json"}})",
         "application/json"},
        {Protocol::Embeddings, false, 504, R"({"error":{"code":"UPSTREAM","message":"no json"}})",
         "application/json"},
    };
    for (const auto& c : cases) {
        const auto& protocol = protocol_info(c.protocol);
        // Both renderers need the same signature, as the choice between them is made at run time
        // and the call below is shared.
        auto render = c.refusal ? protocol.refusal : protocol.relay_error;
        // Every row passes the same code and message, so differences between the bodies come only
        // from the protocol, the renderer and the status.
        auto reply = render(c.status, "UPSTREAM", "no json");
        EXPECT_EQ(reply.status, c.status) << protocol.name;
        EXPECT_EQ(reply.body, c.body) << protocol.name << " " << c.status;
        EXPECT_EQ(reply.content_type, c.type) << protocol.name;
    }
}

}  // namespace
}  // namespace talvorin
