// Decoding and re-encoding of chat requests: JSON in, JSON or message out.
#include <gtest/gtest.h>

#include "types.hpp"

namespace talvorin {
namespace {

std::string roundtrip(const std::string& in) {
    auto r = decode_request(in);
    EXPECT_TRUE(r.has_value()) << in << " -> " << (r ? "" : r.error().message);
    return r ? encode(*r) : "";
}

TEST(ChatEncoding, RoundTrips) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // declaration order, absent optionals left out, nulls equal absence
        {R"({"stream":true,"model":"m","messages":[],"temperature":null,"tools":null})",
         R"({"model":"m","messages":[],"stream":true})"},
        // float forms
        {R"({"model":"m","messages":[],"temperature":1,"top_p":0.123456789})",
         R"({"model":"m","messages":[],"temperature":1.0,"top_p":0.12345679})"},
        {R"({"model":"m","messages":[],"temperature":0.7,"max_tokens":4294967295})",
         R"({"model":"m","messages":[],"temperature":0.7,"max_tokens":4294967295})"},
        // extra keys after the named ones, nested objects sorted, numbers kept
        {R"({"response_format":{"z":1,"a":{"y":2.5,"b":-3}},"model":"m","messages":[],"stop":["x"]})",
         R"({"model":"m","messages":[],"stop":["x"],"response_format":{"a":{"b":-3,"y":2.5},"z":1}})"},
        // a message keeps unknown keys; a content part loses them; arrays stay arrays
        {R"({"model":"m","messages":[{"role":"assistant","content":"","reasoning_content":"r","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"},"x":1}]},{"role":"user","content":[{"type":"text","text":"hi","cache_control":{}},{"image_url":{"url":"data:x","detail":"low"},"type":"image_url"}],"name":"n"}]})",
         R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"r"},{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"data:x","detail":"low"}}],"name":"n"}]})"},
        // tools with sorted parameters, both tool_choice forms, stream options
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{"b":{},"a":{}}}}}],"tool_choice":{"type":"function","function":{"name":"f"}},"stream_options":{"include_usage":false}})",
         R"({"model":"m","messages":[],"stream_options":{"include_usage":false},"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"properties":{"a":{},"b":{}},"type":"object"}}}],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
        {R"({"model":"m","messages":[],"tool_choice":"auto"})", R"({"model":"m","messages":[],"tool_choice":"auto"})"},
        // escapes and unicode survive
        {R"({"model":"m\u00e9\"\n","messages":[{"role":"user","content":"\ud83d\ude00 \t"}]})",
         "{\"model\":\"m\xC3\xA9\\\"\\n\",\"messages\":[{\"role\":\"user\",\"content\":\"\xF0\x9F\x98\x80 \\t\"}]}"},
        // an extra key given twice keeps the later value
        {R"({"model":"m","messages":[],"user":"a","user":"b"})", R"({"model":"m","messages":[],"user":"b"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roundtrip(c.in), c.out);
    }
}

TEST(ChatEncoding, ExtraNumbersKeepTheirForm) {
    auto r = decode_request(R"({"model":"m","messages":[],"a":18446744073709551615,"b":-5,"c":1.0,"d":1e300})");
    ASSERT_TRUE(r);
    std::string out = encode(*r);
    EXPECT_NE(out.find(R"("a":18446744073709551615)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("b":-5)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("c":1.0)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("d":1e300)"), std::string::npos) << out;
}

TEST(ChatDecoding, FixedMessages) {
    struct Case {
        const char* in;
        bool syntax;
        const char* message;
    };
    const Case cases[] = {
        {R"({"messages":[]})", false, "missing field `model` at line 1 column 15"},
        {R"({"model":"m"})", false, "missing field `messages`"},
        {R"({"model":"m","messages":[],"stop":["a"],"stop":["b"]})", false, "duplicate field `stop`"},
        {R"({"model":"m","messages":[{"role":"developer","content":"x"}]})", false,
         "messages[0].role: unknown variant `developer`, expected one of `system`, `user`, `assistant`, `tool`"},
        {R"({"model":"m","messages":[{"role":"user","content":null}]})", false,
         "messages[0].content: data did not match any variant of untagged enum MessageContent"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"x"}]}]})", false,
         "messages[0].content: data did not match any variant of untagged enum MessageContent"},
        {R"({"model":"m","messages":[{"role":"user","content":5}]})", false,
         "messages[0].content: data did not match any variant of untagged enum MessageContent"},
        {R"({"model":"m","messages":[],"tool_choice":5})", false,
         "tool_choice: data did not match any variant of untagged enum ToolChoice"},
        {R"({"model":"m","messages":[],"stop":"x"})", false, "stop: invalid type: string \"x\", expected a sequence"},
        {R"({"model":"m","messages":[],"max_tokens":4294967296})", false,
         "max_tokens: invalid value: integer `4294967296`, expected u32"},
        {R"({"model":"m","messages":[],"max_tokens":-1})", false, "max_tokens: invalid value: integer `-1`, expected u32"},
        {R"({"model":"m","messages":[],"max_tokens":1.5})", false,
         "max_tokens: invalid type: floating point `1.5`, expected u32"},
        {R"({"model":"m","messages":[],"max_tokens":"5"})", false,
         "max_tokens: invalid type: string \"5\", expected u32"},
        {R"({"model":"m","messages":[],"stream_options":{}})", false, "stream_options: missing field `include_usage`"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
         false, "tools[0].function: missing field `description`"},
        {R"({"model":"m","messages":"hi"})", false, "messages: invalid type: string \"hi\", expected a sequence"},
        {R"([])", false, "invalid type: sequence, expected struct ChatCompletionRequest"},
        {R"({"model":"m",)", true, "EOF while parsing an object"},
        {R"({"model":"m","messages":[]} x)", true, "trailing characters"},
        {R"(not json)", true, "expected ident"},
        {R"({"model":"m","messages":[],"n":1e400})", true, "number out of range"},
        {"{\"model\":\"\xFF\",\"messages\":[]}", true, "invalid unicode code point"},
    };
    for (const auto& c : cases) {
        auto r = decode_request(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().syntax, c.syntax) << c.in << " -> " << r.error().message;
        EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << c.in << " -> " << r.error().message;
        EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
}

TEST(ChatDecoding, ContentPartMessagesOnTheirOwn) {
    auto missing = decode_content_part(R"({"text":"x"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("missing field `type`", 0), 0u);
    auto unknown = decode_content_part(R"({"type":"x"})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message.rfind("unknown variant `x`, expected `text` or `image_url`", 0), 0u);
    auto tag_last = decode_content_part(R"({"text":"x","type":"text"})");
    ASSERT_TRUE(tag_last);
    EXPECT_EQ(tag_last->text, "x");
}

TEST(ChatDecoding, AcceptedForms) {
    for (const char* ok : {
             R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[]}]})",
             R"({"model":"m","messages":[],"stop":["only"]})",
             R"({"model":"m","messages":[{"role":"user","content":[]}]})",
             R"( {"model":"m","messages":[]} )",
         }) {
        EXPECT_TRUE(decode_request(ok)) << ok;
    }
    auto deep = std::string(R"({"model":"m","messages":[],"x":)") + std::string(100, '[') +
                std::string(100, ']') + "}";
    EXPECT_TRUE(decode_request(deep));
    auto too_deep = std::string(R"({"model":"m","messages":[],"x":)") + std::string(200, '[') +
                    std::string(200, ']') + "}";
    EXPECT_FALSE(decode_request(too_deep));
}

TEST(MessageContentText, JoinAndContains) {
    MessageContent parts;
    parts.is_parts = true;
    ContentPart a;
    a.text = "ab";
    ContentPart img;
    img.type = ContentPart::Type::ImageUrl;
    ContentPart b;
    b.text = "cd";
    parts.parts = {a, img, b};
    EXPECT_EQ(parts.text_content(), "ab\ncd");
    EXPECT_EQ(parts.text_length(), 5u);
    EXPECT_FALSE(parts.contains("bc"));
    EXPECT_TRUE(parts.contains("b\nc"));
    MessageContent images;
    images.is_parts = true;
    images.parts = {img};
    EXPECT_EQ(images.text_content(), "");
    EXPECT_FALSE(images.contains("a"));
    EXPECT_TRUE(images.contains(""));
    auto text = MessageContent::from_text(" Build it\n");
    EXPECT_FALSE(text.contains("build"));
    EXPECT_TRUE(text.contains("Build"));
    EXPECT_EQ(text.text_content(), " Build it\n");
}

}  // namespace
}  // namespace talvorin
