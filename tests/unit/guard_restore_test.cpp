// Redaction and restoring as round trips: placeholders are stable and bounded, a buffered
// reply gets its secrets back with the escapes of where they stand, and a stream gets them
// back wherever the placeholder is split, while events that need no change pass byte for byte.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "guard/json_text.hpp"
#include "guard/redact.hpp"
#include "guard/restore.hpp"
#include "support/fake_secrets.hpp"

namespace talvorin::guard {
namespace {

namespace bj = boost::json;

// Placeholders minted by a vault, kept as the secrets one request may have restored.
struct Minted {
    Vault vault;
    std::shared_ptr<Secrets> secrets = std::make_shared<Secrets>();
    std::string placeholder(const std::string& secret) {
        auto p = vault.placeholder(secret);
        (*secrets)[p] = secret;
        return p;
    }
};

TEST(GuardVault, PlaceholdersAreStableShapedAndBounded) {
    // The same secret always gets the same placeholder, a variable name that JSON writes as it
    // is; another key gives other placeholders; the oldest entry goes when the map is full.
    Vault v(1, 2, 2);
    std::string a = v.placeholder("alpha-secret");
    EXPECT_EQ(a, v.placeholder("alpha-secret"));
    EXPECT_TRUE(starts_with_placeholder(a));
    EXPECT_EQ(a.size(), kPlaceholderSize);
    EXPECT_EQ(escaped(a), a);
    EXPECT_NE(a, v.placeholder("beta-secret"));
    EXPECT_NE(a, Vault(3, 4).placeholder("alpha-secret"));
    EXPECT_EQ(v.secret(a), "alpha-secret");
    (void)v.placeholder("gamma-secret");  // alpha was used last after beta: beta goes
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.secret(a), "alpha-secret");
    EXPECT_FALSE(v.secret("TALVORIN_SECRET_00000000"));
}

TEST(GuardJsonText, DecodingMapsBackToRawOffsets) {
    // Each escape form decodes and each decoded byte knows where it came from.
    struct Case {
        std::string raw;
        std::string decoded;
    };
    const Case cases[] = {
        {R"(a\nb)", "a\nb"},
        {R"(http:\/\/x)", "http://x"},
        {R"(k\u003dv)", "k=v"},
        {R"(\"q\"\\)", "\"q\"\\"},
        {R"(\u00e9\ud83d\ude00)", "\xc3\xa9\xf0\x9f\x98\x80"},
        {R"(bad\x)", R"(bad\x)"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> offsets;
        EXPECT_EQ(decode_content(c.raw, &offsets), c.decoded) << c.raw;
        EXPECT_EQ(offsets.size(), c.decoded.size() + 1);
        EXPECT_EQ(offsets.back(), c.raw.size());
    }
    std::vector<std::uint32_t> offsets;
    decode_content(R"(k\u003dv)", &offsets);
    EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 1, 7, 8}));
    EXPECT_EQ(escaped("a\"b\nc", 2), R"(a\\\"b\\nc)");
}

// What a client reads of a chat reply's tool call: the command in the arguments.
std::string command_of(const std::string& reply) {
    auto v = bj::parse(reply);
    auto args =
        v.at("choices").at(0).at("message").at("tool_calls").at(0).at("function").at("arguments");
    return std::string(bj::parse(args.as_string()).at("command").as_string());
}

TEST(GuardRestore, BufferedRepliesGetTheirSecretsBack) {
    // A secret with quotes, backslashes and line breaks comes back decoded exactly, in plain
    // content and inside the JSON text of tool-call arguments; an unknown placeholder and a
    // reply without any stay as they are.
    Minted v{Vault(5, 6)};
    const std::string secret = "p\"w\\d\nline2/" + test::FakeSecrets().mixed(20);
    std::string ph = v.placeholder(secret);
    std::string args = escaped(R"({"command":"export DB_URL=)" + ph + R"("})");
    std::string reply =
        R"({"choices":[{"message":{"role":"assistant","content":"use )" + ph +
        R"( now","tool_calls":[{"id":"c","type":"function","function":{"name":"sh","arguments":")" +
        args + R"("}}]}}]})";
    auto restored = restore_json(reply, *v.secrets);
    ASSERT_TRUE(restored);
    EXPECT_EQ(command_of(*restored), "export DB_URL=" + secret);
    EXPECT_EQ(std::string(
                  bj::parse(*restored).at("choices").at(0).at("message").at("content").as_string()),
              "use " + secret + " now");
    EXPECT_FALSE(restore_json(R"({"a":"TALVORIN_SECRET_0000ABCD"})", *v.secrets));
    EXPECT_FALSE(restore_json(R"({"a":"nothing here"})", *v.secrets));
    // Minted for another request: not this reply's to restore.
    EXPECT_FALSE(restore_json(R"({"a":")" + v.vault.placeholder("other") + R"("})", *v.secrets));
    EXPECT_FALSE(restore_json(R"({"a":"X)" + ph + R"("})", *v.secrets)) << "inside a longer word";
}

TEST(GuardRestore, RedactThenRestoreRoundTrip) {
    // Every secret of every kind, redacted out of a body and written back by a model in its
    // reply, comes back as it was.
    Minted v{Vault(7, 8)};
    auto s = Scanner::build({}, {});
    ASSERT_TRUE(s);
    test::FakeSecrets fakes;
    for (const auto& k : fakes.every_kind()) {
        std::string body = R"({"messages":[{"role":"user","content":")" +
                           escaped(test::FakeSecrets::place(k)) + R"("}]})";
        auto r = redact(body, (*s)->scan(body), **s, v.vault);
        (void)v.placeholder(k.secret);
        ASSERT_EQ(r.count, 1u) << k.rule;
        EXPECT_EQ(r.body.find(k.secret.substr(0, 16)), std::string::npos) << k.rule;
        auto sent = bj::parse(r.body).at("messages").at(0).at("content").as_string();
        auto restored = restore_json(R"({"content":")" + escaped(sent) + R"("})", *v.secrets);
        ASSERT_TRUE(restored) << k.rule;
        EXPECT_EQ(bj::parse(*restored).at("content").as_string(), test::FakeSecrets::place(k))
            << k.rule;
    }
}

// A chat stream whose tool-call arguments arrive in `pieces`, one event each.
std::string chat_events(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) {
        out +=
            R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" +
            escaped(p) + "\"}}]}}]}\n\n";
    }
    return out + "data: [DONE]\n\n";
}

// The arguments a client puts together from a chat stream.
std::string arguments_of(const std::string& stream) {
    std::string args;
    std::size_t pos = 0;
    while ((pos = stream.find("data: {", pos)) != std::string::npos) {
        auto end = stream.find('\n', pos);
        auto v = bj::parse(stream.substr(pos + 6, end - pos - 6));
        args += v.at("choices")
                    .at(0)
                    .at("delta")
                    .at("tool_calls")
                    .at(0)
                    .at("function")
                    .at("arguments")
                    .as_string();
        pos = end;
    }
    return args;
}

std::string through(SseRestorer& r, const std::string& stream, std::size_t chunk) {
    std::string out;
    for (std::size_t i = 0; i < stream.size(); i += chunk) out += r.feed(stream.substr(i, chunk));
    return out + r.finish();
}

TEST(GuardRestore, StreamsRestoreAPlaceholderSplitAtEveryByte) {
    // The arguments `{"command":"export DB_URL=<placeholder> && run"}` split into two events at
    // every byte position (and into three around the placeholder), fed in chunks of 1, 7 and
    // whole: the client puts together the command with the real secret.
    Minted v{Vault(9, 10)};
    const std::string secret = "postgres://app:q\"7\\Zr" + test::FakeSecrets().mixed(12) + "@db";
    std::string ph = v.placeholder(secret);
    std::string args = R"({"command":"export DB_URL=)" + ph + R"( && run"})";
    std::string expected = R"({"command":"export DB_URL=)" + escaped(secret) + R"( && run"})";
    std::size_t at = args.find(ph);
    for (std::size_t cut = 0; cut <= args.size(); ++cut) {
        std::vector<std::vector<std::string>> splits = {{args.substr(0, cut), args.substr(cut)}};
        if (cut > at + 2 && cut < at + ph.size()) {
            splits.push_back(
                {args.substr(0, at + 2), args.substr(at + 2, cut - at - 2), args.substr(cut)});
        }
        for (const auto& pieces : splits) {
            for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
                SseRestorer r(v.secrets);
                std::string out = through(r, chat_events(pieces), chunk);
                EXPECT_EQ(arguments_of(out), expected) << "cut " << cut << " chunk " << chunk;
                EXPECT_EQ(r.restored(), 1u) << "cut " << cut;
                EXPECT_NE(out.find("data: [DONE]\n\n"), std::string::npos);
            }
        }
    }
}

TEST(GuardRestore, StreamsOfEveryProtocolAndUnchangedEvents) {
    // Messages (text and input JSON deltas), Responses and chat content: each placeholder
    // comes back; a stream with nothing to restore, or a look-alike held for a moment, goes
    // out byte for byte.
    Minted v{Vault(11, 12)};
    std::string ph = v.placeholder("s3cr3t-Value-9");
    std::string half1 = ph.substr(0, 10), half2 = ph.substr(10);
    const std::string messages =
        "event: content_block_delta\ndata: "
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"key )" +
        half1 + "\"}}\n\nevent: content_block_delta\ndata: " +
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + half2 +
        " ok\"}}\n\nevent: content_block_delta\ndata: " +
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\": \"echo )" +
        ph + "\\\"}\"}}\n\n";
    SseRestorer m(v.secrets);
    std::string out = through(m, messages, 5);
    EXPECT_EQ(m.restored(), 2u);
    EXPECT_NE(out.find(R"("text":"key ")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("text":"s3cr3t-Value-9 ok")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(echo s3cr3t-Value-9\"})"), std::string::npos) << out;

    const std::string responses =
        "event: response.output_text.delta\ndata: "
        R"({"type":"response.output_text.delta","delta":"run )" +
        ph + "\"}\n\n";
    SseRestorer r(v.secrets);
    EXPECT_EQ(through(r, responses, 3),
              "event: response.output_text.delta\ndata: "
              R"({"type":"response.output_text.delta","delta":"run )"
              "s3cr3t-Value-9\"}\n\n");

    const std::string plain = chat_events({"{\"command\":\"ls", " -la TALVORIN_SEC", "RET_X\"}"});
    SseRestorer p(v.secrets);
    EXPECT_EQ(through(p, plain, 4), plain);
    EXPECT_EQ(p.restored(), 0u);
    const std::string crlf = "data: {\"a\":\"T\"}\r\n\r\ndata: {\"a\":\"b\"}\r\n\r\n: ping\r\n";
    SseRestorer c(v.secrets);
    EXPECT_EQ(through(c, crlf, 2), crlf);
}

}  // namespace
}  // namespace talvorin::guard
