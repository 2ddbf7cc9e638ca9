// The built-in rules and their checks. The patterns find candidates fast; the checks decide,
// with the context a pattern cannot express (what precedes a token, where a key block ends,
// whether a value is random or a word, a template or a code path).
#include "guard/rules.hpp"

#include <array>

#include "ascii.hpp"
#include "guard/value_checks.hpp"

namespace talvorin::guard {

namespace {

using enum Check;
using A = Alphabet;

constexpr RuleShape token(Alphabet a, std::uint16_t min, std::uint16_t max, Check c = Token) {
    return {c, a, min, max};
}

// Triggers are literal beginnings, so that the matcher's cost stays that of finding literals;
// the assignment's trigger takes the byte after the name too, which keeps it from firing on
// every "key" in a text.
constexpr std::array kRules = {
    BuiltinRule{"private-key",
                R"(-----BEGIN[ A-Z0-9]{0,32}PRIVATE KEY(?: BLOCK)?-----)",
                true,
                {PrivateKey}},
    BuiltinRule{"aws-access-key-id", R"((?:AKIA|ASIA|ABIA|ACCA))", true,
                token(A::UpperDigits, 16, 16)},
    BuiltinRule{"github-token", R"(gh[pousr]_)", true, token(A::Alnum, 36, 251)},
    BuiltinRule{"github-fine-grained-token", R"(github_pat_)", true, token(A::Word, 82, 82)},
    BuiltinRule{"gitlab-token", R"(glpat-)", true, token(A::UrlSafe, 20, 50)},
    BuiltinRule{"slack-token", R"(xox[abposr]-)", true, token(A::UrlSafe, 10, 250)},
    BuiltinRule{"slack-webhook", R"(hooks\.slack\.com(?:\\?/)services(?:\\?/)T)", true,
                token(A::Path, 40, 80)},
    BuiltinRule{"discord-webhook", R"(discord(?:app)?\.com(?:\\?/)api(?:\\?/)webhooks(?:\\?/))",
                true, token(A::Path, 70, 100)},
    BuiltinRule{"telegram-bot-token", R"([0-9]{8,10}:AA)", true, token(A::UrlSafe, 33, 33)},
    BuiltinRule{"anthropic-api-key", R"(sk-ant-(?:api|admin|oat)[0-9]{2}-)", true,
                token(A::UrlSafe, 80, 120)},
    BuiltinRule{"openai-api-key", R"(sk-)", true, token(A::UrlSafe, 20, 250, RandomToken)},
    BuiltinRule{"google-api-key", R"(AIza)", true, token(A::UrlSafe, 35, 35)},
    BuiltinRule{"stripe-key", R"((?:sk|rk)_(?:live|test)_)", true, token(A::Alnum, 24, 99)},
    BuiltinRule{"npm-token", R"(npm_)", true, token(A::Alnum, 36, 36)},
    BuiltinRule{"pypi-token", R"(pypi-AgEIcHlwaS5vcmc)", true, token(A::UrlSafe, 50, 400)},
    BuiltinRule{"huggingface-token", R"(hf_)", true, token(A::Letters, 34, 34)},
    BuiltinRule{"sendgrid-api-key", R"(SG\.[A-Za-z0-9_-]{22}\.)", true, token(A::UrlSafe, 43, 43)},
    BuiltinRule{"jwt", R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ)", true, {Jwt}},
    BuiltinRule{"bearer-token", R"((?i:bearer)[ \t]+)", false, {Bearer}},
    BuiltinRule{"url-password", R"(:(?:\\?/){2}[^\s/:@"'\\]*:[^\s/@"'\\]+@)", false, {UrlPassword}},
    BuiltinRule{"connection-string", R"((?i:password|pwd)[ \t]*=)", false, {ConnString}},
    BuiltinRule{
        "secret-assignment",
        R"((?i:key[=:"'\\ ]|secret[=:"'\\ ]|token[=:"'\\ ]|passw(?:or)?d[=:"'\\ ]|pwd[=:"'\\ ]|pass[=:]|credentials?[=:"'\\ ]|auth[=:"'\\ ]))",
        false,
        {Assignment}},
};

bool word_byte(char c) {
    return ascii::is_alnum(c) || c == '_';
}

// Whether a token may start at `pos`: the byte before it is no part of a word, or is the
// letter of an escape such as `\n`.
bool starts_token(std::string_view text, std::size_t pos) {
    if (pos == 0 || !word_byte(text[pos - 1])) return true;
    char c = text[pos - 1];
    return (c == 'n' || c == 'r' || c == 't') && pos >= 2 && text[pos - 2] == '\\' &&
           !(pos >= 3 && text[pos - 3] == '\\');
}

std::optional<Range> private_key(std::string_view text, std::size_t from, std::size_t to) {
    // The block's own bytes: base64, line breaks and the headers of an encrypted key.
    std::size_t i = to;
    while (i < text.size() && i - to < 64 * 1024) {
        char c = text[i];
        if (ascii::is_alnum(c) || c == '+' || c == '/' || c == '=' || c == ' ' || c == '\n' ||
            c == '\r' || c == ':' || c == ',' || c == '-') {
            ++i;
        } else if (c == '\\' && i + 1 < text.size() &&
                   (text[i + 1] == 'n' || text[i + 1] == 'r' || text[i + 1] == '/')) {
            i += 2;
        } else {
            break;
        }
    }
    // A header alone (a parser's constant) is no key.
    if (i - to < 32) return std::nullopt;
    // The block ends after its END line; a block printed in part (head -5 id_rsa) as far as
    // its bytes go.
    std::string_view block = text.substr(to, i - to);
    if (auto end = block.find("-----END"); end != std::string_view::npos) {
        auto close = block.find("-----", end + 8);
        if (close != std::string_view::npos) return Range{from, to + close + 5};
    }
    return Range{from, i};
}

bool in_alphabet(Alphabet a, char c) {
    switch (a) {
        case Alphabet::UpperDigits: return ascii::is_upper(c) || ascii::is_digit(c);
        case Alphabet::Alnum: return ascii::is_alnum(c);
        case Alphabet::Word: return word_byte(c);
        case Alphabet::UrlSafe: return word_byte(c) || c == '-';
        case Alphabet::Letters: return ascii::is_alpha(c);
        case Alphabet::Path: return word_byte(c) || c == '-' || c == '/';
        case Alphabet::None: return false;
    }
    return false;
}

// The end of the run of `a` that starts at `at`, looking no further than `limit` bytes.
std::size_t run_end(std::string_view text, std::size_t at, Alphabet a, std::size_t limit) {
    std::size_t end = at;
    while (end < text.size() && end - at <= limit) {
        if (in_alphabet(a, text[end])) {
            ++end;
        } else if (a == Alphabet::Path && text[end] == '\\' && end + 1 < text.size() &&
                   text[end + 1] == '/') {
            end += 2;  // JSON's \/
        } else {
            break;
        }
    }
    return end;
}

std::optional<Range> token_run(const RuleShape& shape, std::string_view text, std::size_t from,
                               std::size_t to, const CheckSettings& settings) {
    if (!starts_token(text, from)) return std::nullopt;
    std::size_t end = run_end(text, to, shape.alphabet, shape.max);
    std::size_t len = end - to;
    if (len < shape.min || len > shape.max) return std::nullopt;
    // A longer word is no token of this format.
    if (end < text.size() && (ascii::is_alnum(text[end]) || text[end] == '_')) return std::nullopt;
    if (shape.check == Check::RandomToken) {
        std::string_view t = text.substr(from, end - from);
        if (t.starts_with("sk-ant-")) return std::nullopt;  // its own rule
        CheckSettings loose = settings;
        loose.min_length = 20;
        if (!random_enough(t, loose)) return std::nullopt;
    }
    return Range{from, end};
}

std::optional<Range> bearer(std::string_view text, std::size_t to, const CheckSettings& settings) {
    std::size_t end = to;
    while (end < text.size() && end - to < 4096 &&
           (ascii::is_alnum(text[end]) ||
            std::string_view("._~+/-").find(text[end]) != std::string_view::npos)) {
        ++end;
    }
    while (end < text.size() && text[end] == '=') ++end;
    CheckSettings loose = settings;
    loose.min_length = 20;
    if (!random_enough(text.substr(to, end - to), loose)) return std::nullopt;
    return Range{to, end};
}

std::optional<Range> jwt(std::string_view text, std::size_t from, std::size_t to) {
    if (!starts_token(text, from)) return std::nullopt;
    std::size_t payload = run_end(text, to, Alphabet::UrlSafe, 8192);
    if (payload - to < 4 || payload >= text.size() || text[payload] != '.') return std::nullopt;
    std::size_t sig = run_end(text, payload + 1, Alphabet::UrlSafe, 1024);
    if (sig - payload - 1 < 16) return std::nullopt;
    return Range{from, sig};
}

// The match ends at the '@' after the password; it starts at the scheme's colon.
std::optional<Range> url_password(std::string_view text, std::size_t to) {
    std::size_t at = to - 1;
    std::size_t lo = at > 512 ? at - 512 : 0;
    std::string_view before = text.substr(lo, at - lo);
    auto slashes = before.rfind("//");
    std::size_t user = 0;
    std::size_t colon_at = 0;
    if (slashes != std::string_view::npos && slashes > 0 && before[slashes - 1] == ':') {
        user = lo + slashes + 2;
        colon_at = lo + slashes - 1;
    } else if (auto esc = before.rfind("\\/\\/");
               esc != std::string_view::npos && esc > 0 && before[esc - 1] == ':') {
        user = lo + esc + 4;
        colon_at = lo + esc - 1;
    } else {
        return std::nullopt;
    }
    if (colon_at == 0 || !ascii::is_alpha(text[colon_at - 1])) return std::nullopt;
    auto colon = text.find(':', user);
    if (colon == std::string_view::npos || colon >= at) return std::nullopt;
    std::string_view password = text.substr(colon + 1, at - colon - 1);
    if (password.size() < 3 || is_template(password) || dictionary_value(password)) {
        return std::nullopt;
    }
    return Range{colon + 1, at};
}

std::optional<Range> conn_string(std::string_view text, std::size_t to) {
    std::size_t v = to;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    std::size_t end = v;
    while (end < text.size() && end - v <= 128 &&
           std::string_view(";\"' \t\r\n\\").find(text[end]) == std::string_view::npos) {
        ++end;
    }
    if (end >= text.size() || end - v > 128) return std::nullopt;
    std::string_view value = text.substr(v, end - v);
    if (value.size() < 3 || is_template(value) || dictionary_value(value)) return std::nullopt;
    // A connection string has other Key=value; parts around the password.
    std::size_t lo = to > 256 ? to - 256 : 0;
    std::string before = ascii::lower(text.substr(lo, to - lo));
    bool keyed = false;
    for (auto k : {"server=", "data source=", "host=", "user id=", "uid=", "database=",
                   "initial catalog=", "username="}) {
        if (before.find(k) != std::string::npos) keyed = true;
    }
    if (!keyed || before.find(';') == std::string::npos) return std::nullopt;
    return Range{v, end};
}

// name= : the next parameter of a query string, where a value ends.
bool next_parameter(std::string_view rest) {
    std::size_t n = 0;
    while (n < rest.size() && n < 64 && (word_byte(rest[n]) || rest[n] == '-')) ++n;
    return n > 0 && n < rest.size() && rest[n] == '=';
}

bool value_byte(char c) {
    return ascii::is_alnum(c) ||
           std::string_view("+=_.~!@#$%^&*-").find(c) != std::string_view::npos;
}

// The trigger ends one byte after the secret's name: the separator, or a quote or a space
// before it.
std::optional<Range> assignment(std::string_view text, std::size_t to,
                                const CheckSettings& settings) {
    std::size_t i = to - 1;
    auto skip_quoting = [&] {
        while (i < text.size() && (text[i] == '\\' || text[i] == '"' || text[i] == '\'' ||
                                   text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
    };
    skip_quoting();
    if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return std::nullopt;
    ++i;
    skip_quoting();
    std::size_t begin = i;
    while (i < text.size() && i - begin <= 512) {
        if (text[i] == '&' && next_parameter(text.substr(i + 1))) break;
        if (value_byte(text[i])) {
            ++i;
        } else if (text[i] == '/' ||
                   (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '/')) {
            i += text[i] == '/' ? 1 : 2;
        } else {
            break;
        }
    }
    if (i - begin > 512) return std::nullopt;
    if (i < text.size() && (text[i] == '(' || text[i] == '[')) return std::nullopt;  // code
    std::string_view value = text.substr(begin, i - begin);
    if (!random_enough(value, settings)) return std::nullopt;
    return Range{begin, i};
}

}  // namespace

std::string_view action_name(Action action) {
    switch (action) {
        case Action::Redact: return "redact";
        case Action::Local: return "local";
        case Action::Block: return "block";
        case Action::Log: return "log";
        case Action::Off: return "off";
    }
    return "redact";
}

std::optional<Action> action_from_name(std::string_view name) {
    for (Action a : {Action::Redact, Action::Local, Action::Block, Action::Log, Action::Off}) {
        if (name == action_name(a)) return a;
    }
    return std::nullopt;
}

std::span<const BuiltinRule> builtin_rules() {
    return kRules;
}

std::optional<Range> extract(const RuleShape& shape, std::string_view text, std::size_t from,
                             std::size_t to, const CheckSettings& settings) {
    switch (shape.check) {
        case Check::Token:
        case Check::RandomToken: return token_run(shape, text, from, to, settings);
        case Check::Bearer: return bearer(text, to, settings);
        case Check::Jwt: return jwt(text, from, to);
        case Check::PrivateKey: return private_key(text, from, to);
        case Check::UrlPassword: return url_password(text, to);
        case Check::ConnString: return conn_string(text, to);
        case Check::Assignment: return assignment(text, to, settings);
        case Check::Literal:
        case Check::Whole: return Range{from, to};
    }
    return std::nullopt;
}

}  // namespace talvorin::guard
