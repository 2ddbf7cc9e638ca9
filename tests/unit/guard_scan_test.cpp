// The secret scan as tables: each built-in rule against made-up values of its real format, in
// the lines tools print and inside JSON strings with their escapes; look-alikes that must
// not match; the user's patterns, actions and exemptions; the configuration's refusals.
#include <gtest/gtest.h>

#include "config.hpp"
#include "guard/json_text.hpp"
#include "guard/scanner.hpp"
#include "support/fake_secrets.hpp"

namespace talvorin::guard {
namespace {

using test::FakeSecrets;

std::shared_ptr<const Scanner> scanner(GuardConfig config = {},
                                       std::vector<std::string> keys = {}) {
    auto s = Scanner::build(config, keys);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
}

// A chat body whose one message holds `text`, escaped as a client writes it.
std::string body_with(std::string_view text) {
    return R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c1","content":")" +
           escaped(text) + R"("}],"max_tokens":1024})";
}

struct Found {
    std::string rule;
    std::string value;  // decoded
};

std::vector<Found> found(const Scanner& s, std::string_view body) {
    std::vector<Found> out;
    for (const auto& f : s.scan(body)) {
        out.push_back({s.rule(f).name, decode_content(body.substr(f.begin, f.end - f.begin))});
    }
    return out;
}

TEST(GuardScan, EveryBuiltInRuleFindsItsFormat) {
    // Each fake sits in a line of tool output inside a JSON string (line breaks as \n):
    // exactly that value is found, under its own rule.
    auto s = scanner();
    FakeSecrets fakes;
    for (const auto& k : fakes.every_kind()) {
        std::string body = body_with(FakeSecrets::place(k));
        auto f = found(*s, body);
        ASSERT_EQ(f.size(), 1u) << k.rule << ": " << body;
        EXPECT_EQ(f[0].rule, k.rule) << body;
        EXPECT_EQ(f[0].value, k.secret) << k.rule;
    }
}

TEST(GuardScan, EveryRuleFoundInEachJsonEscapeForm) {
    // The same secrets with the escapes other encoders write: slashes as \/ (PHP), printable
    // characters as \u00XX (some encoders escape = & < >), the whole text as a JSON string
    // inside a JSON string (tool-call arguments).
    auto s = scanner();
    FakeSecrets fakes;
    for (const auto& k : fakes.every_kind()) {
        std::string text = FakeSecrets::place(k);
        std::string slashes = escaped(text);
        for (std::size_t p = 0; (p = slashes.find('/', p)) != std::string::npos; p += 2) {
            slashes.insert(p, "\\");
        }
        std::string unicode = escaped(text);
        for (std::size_t p = 0; (p = unicode.find('=', p)) != std::string::npos;) {
            unicode.replace(p, 1, "\\u003d");
        }
        for (const auto& content : {slashes, unicode}) {
            std::string body = R"({"messages":[{"role":"user","content":")" + content + R"("}]})";
            auto f = found(*s, body);
            ASSERT_EQ(f.size(), 1u) << k.rule << ": " << body;
            EXPECT_EQ(f[0].rule, k.rule) << body;
            EXPECT_EQ(f[0].value, k.secret) << k.rule << ": " << body;
        }
    }
}

TEST(GuardScan, SecretsInsideToolCallArgumentsAreFound) {
    // Arguments are JSON text inside a JSON string: a key in them is found once.
    auto s = scanner();
    FakeSecrets fakes;
    std::string key = "AKIA" + fakes.draw(test::kUpperDigits, 16);
    std::string args = R"({"command":"aws configure set aws_access_key_id )" + key + R"("})";
    std::string body =
        R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"sh","arguments":")" +
        escaped(args) + R"("}}]}]})";
    auto f = found(*s, body);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].value, key);
}

TEST(GuardScan, LookAlikesAreNotSecrets) {
    // Values of the same shapes that are not credentials, and secret names with short,
    // dictionary or template values.
    auto s = scanner();
    FakeSecrets fakes;
    std::string image = "data:image/png;base64," + fakes.draw(test::kBase64, 64 * 1024) + "==";
    const std::string cases[] = {
        "request 123e4567-e89b-12d3-a456-426614174000 done",
        "commit 9fceb02d0ae598e95dc970b74767f19372d61af8\nAuthor: A <a@b.c>",
        "sha256:" + fakes.draw("0123456789abcdef", 64),
        image,
        "function(e){return e.token=t.data.accessToken,e.apiKey=n.apiKey,e.secret=r.s}",
        "const secretKey = process.env.SECRET_KEY;\nlet authToken = this.props.authToken;",
        "API_KEY=abc123\nTOKEN=short",
        "PASSWORD=changeme\nSECRET_KEY=your_secret_key_here\nAPI_TOKEN=${GITHUB_TOKEN}",
        R"({"password": "password", "token": "<your token>", "api_key": "xxxxxxxxxxxxxxxx"})",
        "postgres://user:password@localhost/db and https://example.com/a/b?c=d",
        "pip install scikit-learn; import sklearn; task-manager-service-worker-pool",
        "auth: required\nauthor: Jane Doe\nkeyboard: us-international-layout",
        "max_tokens: 4096, input_tokens=1234567890123, total_tokens: 99",
        "sk-learn-preprocessing-module-standard-scaler is a name",
        "KEY_FILE=/etc/ssl/private/server-2024.key",
        "TOKEN=TALVORIN_SECRET_3F9A2C1D",
        "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC "
        "KEY-----",
        "version 1.2.3-beta+build.2024-01-01T00:00:00Z",
        // Met in system headers, Python and Perl sources:
        "toolskey = \"VS%0.f0COMNTOOLS\" % version",
        "# overload key: 3way_comparison",
        "password = utf8_to_utf16_dup(v);",
        "def exchange(self, peer_public_key: X448PublicKey) -> bytes:",
        "credentials = standard_b64encode(credentials).decode('ascii')",
        "'oauth_token=lsdkfol23w54jlksdef&oauth_token_secret=qwe089234lkjsdf'",
        "_SK_START = b\"-----BEGIN OPENSSH PRIVATE KEY-----\"\n_SK_END = b\"-----END OPENSSH",
        "self.assertEqual(\"oauth_token_secret=secret%3Dpassword&oauth_token=lock%26key\")",
    };
    for (const auto& text : cases) {
        auto f = found(*s, body_with(text));
        EXPECT_TRUE(f.empty()) << text.substr(0, 120) << " → " << (f.empty() ? "" : f[0].rule)
                               << " " << (f.empty() ? "" : f[0].value);
    }
}

TEST(GuardScan, ThresholdsDecideAssignments) {
    // A value just at the length and entropy thresholds is a secret; just below is not.
    GuardConfig c;
    c.min_length = 16;
    auto s = scanner(c);
    EXPECT_EQ(found(*s, body_with("API_SECRET=aB3dE5gH7jK9mN1p")).size(), 1u);
    EXPECT_TRUE(found(*s, body_with("API_SECRET=aB3dE5gH7jK9mN1")).empty());
    c.min_length = 12;
    c.entropy_min = 4.5f;
    EXPECT_TRUE(found(*scanner(c), body_with("API_SECRET=aB3dE5gH7jK9mN1p")).empty());
}

TEST(GuardScan, ConfiguredKeysAndUserPatterns) {
    // The proxy's own keys are found as they are wherever they sit; a user's pattern carries
    // its own action; a built-in rule's action can be changed or turned off.
    GuardConfig c;
    c.patterns.push_back({"internal-token", "itk_[a-z0-9]{16}", "block", 3});
    c.patterns.push_back({"jwt", std::nullopt, "log", 6});
    c.patterns.push_back({"aws-access-key-id", std::nullopt, "off", 8});
    auto s = scanner(c, {"upstream-key-0123456789", "short"});
    FakeSecrets fakes;
    std::string jwt;
    for (const auto& k : fakes.every_kind()) {
        if (k.rule == "jwt") jwt = k.secret;
    }
    std::string text = "paste upstream-key-0123456789 here; itk_" + fakes.draw("abc123", 16) +
                       "; " + jwt + "; AKIA" + fakes.draw(test::kUpperDigits, 16) + " short";
    std::string body = body_with(text);
    auto findings = s->scan(body);
    ASSERT_EQ(findings.size(), 3u) << body;
    EXPECT_EQ(s->rule(findings[0]).name, "configured-key");
    EXPECT_EQ(s->action(findings[0]), Action::Redact);
    EXPECT_EQ(s->rule(findings[1]).name, "internal-token");
    EXPECT_EQ(s->action(findings[1]), Action::Block);
    EXPECT_EQ(s->rule(findings[2]).name, "jwt");
    EXPECT_EQ(s->action(findings[2]), Action::Log);
}

TEST(GuardScan, AllowedValuesAndPathsAreExempt) {
    // An exempt value (exact or glob) and a finding under an exempt request path are dropped;
    // the same secret elsewhere is still found.
    FakeSecrets fakes;
    std::string a = "ghp_" + fakes.draw(test::kAlnum, 36);
    std::string b = "ghp_" + fakes.draw(test::kAlnum, 36);
    GuardConfig c;
    c.allow = {a, "sk_test_*", "$.tools"};
    auto s = scanner(c);
    std::string stripe = "sk_test_" + fakes.mixed(24);
    std::string body = R"({"tools":[{"name":"t","description":")" + b +
                       R"("}],"messages":[{"role":"user","content":")" + a + " " + stripe + " " +
                       b + R"("}]})";
    auto f = found(*s, body);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].value, b);
}

TEST(GuardScan, ConfigurationRefusals) {
    // Each refused guard section names the key, and a regex that does not compile names
    // its pattern and the file's line.
    struct Case {
        std::string yaml;
        std::string message;
    };
    const Case cases[] = {
        {"guard:\n  patterns:\n    - name: bad\n      regex: \"(ab\"\n",
         "guard.patterns[0] (bad) at line 3: the regex does not compile"},
        {"guard:\n  action: shred\n", "guard.action must be redact, local, block or log"},
        {"guard:\n  patterns:\n    - {name: x, regex: \"a\", action: burn}\n",
         "guard.patterns[0] (x) at line 3: action must be"},
        {"guard:\n  patterns:\n    - {name: nothing}\n", "a pattern needs a regex"},
        {"guard:\n  patterns:\n    - {name: jwt, regex: \"x\"}\n", "the name is taken"},
        {"guard:\n  entropy_min: 9\n", "guard.entropy_min must be between 0.0 and 8.0"},
        {"guard:\n  min_length: 2\n", "guard.min_length must be between 4 and 4096"},
    };
    for (const auto& c : cases) {
        auto config = Config::from_yaml(c.yaml);
        ASSERT_FALSE(config) << c.yaml;
        EXPECT_NE(config.error().display().find(c.message), std::string::npos)
            << config.error().display();
    }
    auto off = Config::from_yaml("guard:\n  enabled: false\n  patterns:\n    - {name: a}\n");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->guard.scanner, nullptr);
    auto on = Config::from_yaml("{}");
    ASSERT_TRUE(on);
    EXPECT_NE(on->guard.scanner, nullptr);
}

}  // namespace
}  // namespace talvorin::guard
