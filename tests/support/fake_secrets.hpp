// Made-up secrets of the real formats, drawn from a seeded generator so that no value that
// looks like a key is written in the sources. Shared by the guard's tests and benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::test {

inline constexpr std::string_view kUpperDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
inline constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kDigits = "0123456789";

class FakeSecrets {
public:
    explicit FakeSecrets(std::uint64_t seed = 7) : rng_(seed) {}

    std::string draw(std::string_view alphabet, std::size_t n) {
        std::string out;
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        for (std::size_t i = 0; i < n; ++i) out += alphabet[pick(rng_)];
        return out;
    }
    // A random value that has a digit, a lower- and an upper-case letter.
    std::string mixed(std::size_t n) {
        return draw(kLetters.substr(0, 26), 1) + draw(kLetters.substr(26), 1) + draw(kDigits, 1) +
               draw(kAlnum, n - 3);
    }

    struct Kind {
        std::string rule;
        std::string secret;   // what must be found
        std::string context;  // the text it sits in; `@` marks where
    };
    // One fake of every built-in rule, in a line of the kind a tool prints.
    std::vector<Kind> every_kind() {
        std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n";
        for (int i = 0; i < 6; ++i) pem += draw(kBase64, 64) + "\n";
        pem += draw(kBase64, 20) + "==\n-----END RSA PRIVATE KEY-----";
        std::string ssh = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
        for (int i = 0; i < 4; ++i) ssh += draw(kBase64, 70) + "\n";
        ssh += "-----END OPENSSH PRIVATE KEY-----";
        std::string hook_path =
            "T" + draw(kUpperDigits, 8) + "/B" + draw(kUpperDigits, 10) + "/" + draw(kAlnum, 24);
        std::string jwt = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ" + draw(kUrlSafe, 40) + "." +
                          draw(kUrlSafe, 43);
        return {
            {"private-key", pem, "$ cat ~/.ssh/id_rsa\n@\n$ "},
            {"private-key", ssh, "@\n"},
            {"aws-access-key-id", "AKIA" + draw(kUpperDigits, 16),
             "[default]\naws_access_key_id = @\nregion = eu-west-1"},
            {"github-token", "ghp_" + draw(kAlnum, 36), "export GH=@\n"},
            {"github-fine-grained-token", "github_pat_" + draw(kAlnum, 22) + "_" + draw(kAlnum, 59),
             "token: @\n"},
            {"gitlab-token", "glpat-" + draw(kUrlSafe, 20), "CI token @ used"},
            {"slack-token",
             "xoxb-" + draw(kDigits, 11) + "-" + draw(kDigits, 12) + "-" + draw(kAlnum, 24),
             "slack: @\n"},
            {"slack-webhook", "hooks.slack.com/services/" + hook_path, "url=https://@\n"},
            {"discord-webhook",
             "discord.com/api/webhooks/" + draw(kDigits, 18) + "/" + draw(kUrlSafe, 68),
             "POST https://@ 204"},
            {"telegram-bot-token",
             draw("123456789", 1) + draw(kDigits, 8) + ":AA" + draw(kUrlSafe, 33), "bot @ started"},
            {"anthropic-api-key", "sk-ant-api03-" + draw(kUrlSafe, 93) + "AA", "ANTHROPIC=@\n"},
            {"openai-api-key", "sk-proj-" + mixed(48) + "_" + mixed(40), "key @ loaded"},
            {"google-api-key", "AIza" + draw(kUrlSafe, 35), "maps key: @,"},
            {"stripe-key", "sk_live_" + mixed(24), "STRIPE @\n"},
            {"npm-token", "npm_" + draw(kAlnum, 36), "//registry/:_authToken @\n"},
            {"pypi-token", "pypi-AgEIcHlwaS5vcmc" + draw(kUrlSafe, 60), "password @\n"},
            {"huggingface-token", "hf_" + draw(kLetters, 34), "HF @\n"},
            {"sendgrid-api-key", "SG." + draw(kUrlSafe, 22) + "." + draw(kUrlSafe, 43),
             "mail @ ok"},
            {"jwt", jwt, "cookie session=@; Path=/"},
            {"bearer-token", mixed(40), "curl -H 'Authorization: Bearer @' https://api"},
            {"url-password", mixed(14), "DATABASE_URL=postgres://app:@@db.internal:5432/app"},
            {"connection-string", "Xy7!kq2Lm",
             "Server=db01;Database=shop;User Id=sa;Password=@;Encrypt=true"},
            {"secret-assignment", mixed(24), "DB_PASSWORD=@\nDB_HOST=localhost"},
            {"secret-assignment", mixed(32), R"({"client_secret": "@", "scope": "all"})"},
        };
    }
    // `context` with `@` replaced by `secret`.
    static std::string place(const Kind& k) {
        std::string out = k.context;
        auto at = out.find('@');
        out.replace(at, 1, k.secret);
        return out;
    }

private:
    std::mt19937_64 rng_;
};

}  // namespace talvorin::test
