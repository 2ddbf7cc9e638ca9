// Reading chat requests: what is accepted and relayed byte for byte, what is refused, and the
// edits routing makes to a client's body.
#include <gtest/gtest.h>

#include "protocols/reader.hpp"

namespace talvorin {
namespace {

// Decodes a body that the test expects to be accepted. A refusal is recorded as a non-fatal
// failure with the input and the message, and the caller goes on with a default request, so later
// checks on its contents may fail as well.
ChatCompletionRequest decoded(const std::string& in) {
    auto r = decode_request(in);
    EXPECT_TRUE(r.has_value()) << in << " -> " << (r ? "" : r.error().message);
    return r ? std::move(*r) : ChatCompletionRequest{};
}

// Requests real clients send, each relayed with no byte changed.
TEST(ChatRequest, AcceptsWhatClientsSend) {
    const char* cases[] = {
        // an agent loop's second turn: null content beside tool_calls, then the tool's answer
        R"({"model":"m","messages":[{"role":"user","content":"ls"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"sh","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c1","content":"a.txt"}]})",
        // tools without description or parameters, strict, custom tools, allowed_tools
        R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}},{"type":"function","function":{"name":"g","strict":true,"parameters":{"type":"object","properties":{"reasoning":{},"answer":{}}}}},{"type":"custom","custom":{"name":"c"}}],"tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[]}}})",
        // developer and function roles, stop as one string, other part types, absent content
        R"({"model":"m","messages":[{"role":"developer","content":"be brief"},{"role":"function","name":"f","content":"x"},{"role":"assistant"},{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}},{"type":"file","file":{"file_id":"f"}},{"type":"refusal","refusal":"no"},{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}],"stop":"END"})",
        // numbers as written, also beyond a double; stream options the proxy does not know
        R"({"model":"m","messages":[],"temperature":0.123456789,"top_p":1,"n":1e400,"seed":-0,"stream":true,"stream_options":{"include_usage":true,"include_obfuscation":false}})",
        // white space, escapes and a lone surrogate (an emoji cut in half) stay as sent
        "{ \"model\" : \"m\\u00e9\" ,\n \"messages\" : [ {\"role\":\"user\",\"content\":\"half "
        "\\ud83d cut\"} ] }",
        // a later key of a field the proxy ignores
        R"({"model":"m","messages":[],"user":"a","user":"b","stream":null,"stream_options":null})",
    };
    for (const char* in : cases) {
        auto r = decoded(in);
        // Empty edits must give back the input itself, which compares number spellings, escapes
        // and white space too. The copying call comes first because the one below takes the body
        // out of r.
        EXPECT_EQ(edited_body(r, {}), in);
        EXPECT_EQ(take_edited_body(r, {}), in);
    }
}

TEST(ChatRequest, RefusesWhatIsNotAChatRequest) {
    // One refused body. `syntax` separates text that is not JSON (true) from well-formed JSON of
    // the wrong shape (false). `message` holds only the start of the expected text, so most rows
    // leave out the position.
    struct Case {
        const char* in;
        bool syntax;
        const char* message;
    };
    // The first row gives its position in full: `{"messages":[]}` is 15 bytes long, and column 15
    // is the closing brace, where it becomes certain that no `model` follows. Rows about nested
    // values begin with the path, such as `messages[0].role`.
    const Case cases[] = {
        {R"({"messages":[]})", false, "missing field `model` at line 1 column 15"},
        {R"({"model":"m"})", false, "missing field `messages`"},
        {R"({"model":"m","model":"n","messages":[]})", false, "duplicate field `model`"},
        {R"({"model":"m","messages":[],"messages":[]})", false, "duplicate field `messages`"},
        {R"({"model":"m","messages":[],"stream":true,"stream":false})", false,
         "duplicate field `stream`"},
        {R"({"model":"m","messages":[],"stream_options":{},"stream_options":{}})", false,
         "duplicate field `stream_options`"},
        {R"({"model":5,"messages":[]})", false,
         "model: invalid type: integer `5`, expected a string"},
        {R"({"model":"m","messages":"hi"})", false,
         "messages: invalid type: string \"hi\", expected a sequence"},
        {R"({"model":"m","messages":["hi"]})", false,
         "messages[0]: invalid type: string \"hi\", expected struct ChatMessage"},
        {R"({"model":"m","messages":[{"content":"x"}]})", false,
         "messages[0]: missing field `role`"},
        {R"({"model":"m","messages":[{"role":null}]})", false,
         "messages[0].role: invalid type: null, expected a string"},
        {R"({"model":"m","messages":[],"stream":"yes"})", false,
         "stream: invalid type: string \"yes\", expected a boolean"},
        {R"({"model":"m","messages":[],"stream_options":true})", false,
         "stream_options: invalid type: boolean `true`, expected struct StreamOptions"},
        {R"({"model":"m","messages":[],"stream_options":{"include_usage":1}})", false,
         "stream_options.include_usage: invalid type: integer `1`, expected a boolean"},
        {R"([])", false, "invalid type: sequence, expected struct ChatCompletionRequest"},
        {R"({"model":"m",)", true, "EOF while parsing an object"},
        {R"({"model":"m","messages":[]} x)", true, "trailing characters"},
        {R"(not json)", true, "expected ident"},
        {R"({"model":"m","messages":[],"x":01})", true, "invalid number"},
        {"{\"model\":\"\xFF\",\"messages\":[]}", true, "invalid unicode code point"},
        {"{\"model\":\"m\",\"messages\":[],\"x\":\"\xED\xA0\x80\"}", true,
         "invalid unicode code point"},
    };
    for (const auto& c : cases) {
        auto r = decode_request(c.in);
        // Fatal, because the lines below read r.error(), which exists only when decoding was
        // refused.
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().syntax, c.syntax) << c.in << " -> " << r.error().message;
        // rfind with start 0 can match at the front alone, so a result of 0 means that the message
        // begins with the expected text. The next check asks for a position in the message, which
        // the prefix usually omits.
        EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << c.in << " -> " << r.error().message;
        EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
    // Nesting is bounded even under a key the proxy ignores. With the outer object, 100 brackets
    // make 101 levels and are accepted, while 200 make 201 and are refused. The limit lies
    // somewhere between and is not pinned here.
    auto deep = std::string(R"({"model":"m","messages":[],"x":)") + std::string(100, '[') +
                std::string(100, ']') + "}";
    EXPECT_TRUE(decode_request(deep));
    auto too_deep = std::string(R"({"model":"m","messages":[],"x":)") + std::string(200, '[') +
                    std::string(200, ']') + "}";
    EXPECT_FALSE(decode_request(too_deep));
}

TEST(ChatRequest, RolesAndTextLengths) {
    // Keys come in unusual orders, `content` before `role` and `model` last, so decoding must not
    // depend on their order.
    auto r = decoded(
        R"({"messages":[{"role":"developer","content":"abc"},{"content":[{"text":"ab","type":"text"},{"type":"image_url","image_url":{"url":"data:x"}},{"type":"text","text":"c\u00e9"}],"role":"user"},{"role":"assistant","content":null},{"role":"function","content":"\ud83d"}],"model":"m"})");
    // Fatal, since the lines below index four messages.
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages[0].role, MessageRole::System);
    EXPECT_EQ(r.messages[1].role, MessageRole::User);
    EXPECT_EQ(r.messages[2].role, MessageRole::Assistant);
    EXPECT_EQ(r.messages[3].role, MessageRole::Other);
    EXPECT_EQ(r.messages[0].text_length, 3u);
    EXPECT_EQ(r.messages[1].text_length, 6u);  // "ab" "\n" "c\u00e9"
    EXPECT_EQ(r.messages[2].text_length, 0u);
    EXPECT_EQ(r.messages[3].text_length, 3u);  // U+FFFD
    auto user = content_of(r, r.messages[1]);
    EXPECT_EQ(user.text_content(), "ab\nc\xC3\xA9");
    // The length stored while decoding must equal the one computed from the content, so a change
    // to how parts are joined has to be made in both places.
    EXPECT_EQ(user.text_length(), r.messages[1].text_length);
    // The decoded text replaces a lone surrogate with U+FFFD, whereas the relayed body keeps the
    // escape as the client sent it.
    EXPECT_EQ(content_of(r, r.messages[3]).text, "\xEF\xBF\xBD");
    EXPECT_EQ(content_of(r, r.messages[2]).text_content(), "");
}

TEST(ChatRequest, EditsChangeOnlyWhatRoutingNeeds) {
    const std::string in =
        R"({ "model": "gpt", "messages": [ {"role":"system","content":"s"}, {"role":"user","content":"old"},)"
        R"( {"role":"assistant","content":"a","x":1}, {"role":"user","content":"new"} ], "tools": [{"b":1,"a":2}] })";
    auto r = decoded(in);
    BodyEdits cut;
    // The new name contains a quote, so it has to be escaped when written into the body.
    cut.model = "local\"q";
    // Positions of the messages to keep, in order. Leaving out 1 drops the "old" message. The kept
    // ones are copied as sent, the unknown `x` included, but the array around them is written
    // anew, so the spaces between its elements disappear.
    cut.messages = std::vector<std::size_t>{0, 2, 3};
    EXPECT_EQ(
        edited_body(r, cut),
        R"({ "model": "local\"q", "messages": [{"role":"system","content":"s"},{"role":"assistant","content":"a","x":1},{"role":"user","content":"new"}], "tools": [{"b":1,"a":2}] })");

    BodyEdits usage;
    usage.request_usage = true;
    EXPECT_NE(edited_body(r, usage), r.body);
    std::string with_usage = edited_body(r, usage);
    // The new member goes directly before the final brace. The space that stood before that brace
    // therefore ends up before the comma.
    EXPECT_EQ(with_usage,
              in.substr(0, in.size() - 1) + R"(,"stream_options":{"include_usage":true}})");
    EXPECT_TRUE(decode_request(with_usage));

    // A null stream_options is replaced in place; one the client sent stays as sent.
    auto null_options = decoded(R"({"model":"m","stream_options":null,"messages":[]})");
    EXPECT_EQ(edited_body(null_options, usage),
              R"({"model":"m","stream_options":{"include_usage":true},"messages":[]})");
    auto own =
        decoded(R"({"model":"m","messages":[],"stream_options":{"include_obfuscation":false}})");
    // An object from the client wins even when it does not mention include_usage, so routing's
    // wish for usage is not applied here.
    EXPECT_EQ(edited_body(own, usage), own.body);

    // Every edit at once, the insertion after the last member.
    cut.request_usage = true;
    // An empty list differs from an unset one: it empties the array, while the `usage` edits above
    // leave `messages` unset and the array untouched.
    cut.messages = std::vector<std::size_t>{};
    EXPECT_EQ(
        edited_body(r, cut),
        R"({ "model": "local\"q", "messages": [], "tools": [{"b":1,"a":2}] ,"stream_options":{"include_usage":true}})");
    // Taking the body gives the same bytes as copying it.
    for (auto* req : {&r, &null_options, &own}) {
        // The copy must be made before the body is taken. The three requests cover an inserted
        // member, a replaced null and no change.
        std::string copied = edited_body(*req, usage);
        EXPECT_EQ(take_edited_body(*req, usage), copied);
    }
}

TEST(MessageContentText, JoinAndContains) {
    MessageContent parts;
    parts.is_parts = true;
    ContentPart a;
    a.text = "ab";
    ContentPart img;
    img.type = ContentPart::Type::Other;
    ContentPart b;
    b.text = "cd";
    // The image sits between two texts, so the join must skip it without leaving an empty line: 2
    // + 1 + 2 = 5 bytes.
    parts.parts = {a, img, b};
    EXPECT_EQ(parts.text_content(), "ab\ncd");
    EXPECT_EQ(parts.text_length(), 5u);
    // Searching works on the joined text, so "bc" does not match across the part boundary but
    // "b\nc" does.
    EXPECT_FALSE(parts.contains("bc"));
    EXPECT_TRUE(parts.contains("b\nc"));
    MessageContent images;
    images.is_parts = true;
    images.parts = {img};
    EXPECT_EQ(images.text_content(), "");
    EXPECT_FALSE(images.contains("a"));
    // An empty search string is found even where there is no text at all.
    EXPECT_TRUE(images.contains(""));
    // Without is_parts the plain `text` is used. It is neither trimmed nor folded to one case.
    auto text = MessageContent{.text = " Build it\n"};
    EXPECT_FALSE(text.contains("build"));
    EXPECT_TRUE(text.contains("Build"));
    EXPECT_EQ(text.text_content(), " Build it\n");
}

}  // namespace
}  // namespace talvorin
