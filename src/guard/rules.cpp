// The built-in rules and their checks. The patterns find candidates fast; the checks decide,
// with the context a pattern cannot express (what precedes a token, where a key block ends,
// whether a value is random or a word, a template or a code path).
#include "guard/rules.hpp"

#include <array>
#include <cmath>

#include "ascii.hpp"

namespace talvorin::guard {

namespace {

// The byte after a token: anything a token of that alphabet does not hold.
#define TOKEN_END "[^A-Za-z0-9_-]"

constexpr std::array kRules = {
    BuiltinRule{"private-key", R"(-----BEGIN[ A-Z0-9]{0,32}PRIVATE KEY(?: BLOCK)?-----)",
                Check::PrivateKey},
    BuiltinRule{"aws-access-key-id", R"((?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}[^A-Za-z0-9])",
                Check::Token},
    BuiltinRule{"github-token", R"(gh[pousr]_[A-Za-z0-9]{36,251}[^A-Za-z0-9_])", Check::Token},
    BuiltinRule{"github-fine-grained-token", R"(github_pat_[A-Za-z0-9_]{82}[^A-Za-z0-9_])",
                Check::Token},
    BuiltinRule{"gitlab-token", R"(glpat-[A-Za-z0-9_-]{20,50})" TOKEN_END, Check::Token},
    BuiltinRule{"slack-token", R"(xox[abposr]-[A-Za-z0-9-]{10,}[^A-Za-z0-9-])", Check::Token},
    BuiltinRule{
        "slack-webhook",
        R"(hooks\.slack\.com(?:\\?/)services(?:\\?/)T[A-Z0-9]{8,12}(?:\\?/)B[A-Z0-9]{8,12}(?:\\?/)[A-Za-z0-9]{24,32}[^A-Za-z0-9])",
        Check::Token},
    BuiltinRule{
        "discord-webhook",
        R"(discord(?:app)?\.com(?:\\?/)api(?:\\?/)webhooks(?:\\?/)[0-9]{17,20}(?:\\?/)[A-Za-z0-9_-]{60,72})" TOKEN_END,
        Check::Token},
    BuiltinRule{"telegram-bot-token", R"([0-9]{8,10}:AA[A-Za-z0-9_-]{33})" TOKEN_END, Check::Token},
    BuiltinRule{"anthropic-api-key",
                R"(sk-ant-(?:api|admin|oat)[0-9]{2}-[A-Za-z0-9_-]{80,})" TOKEN_END, Check::Token},
    BuiltinRule{"openai-api-key", R"(sk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{20,})" TOKEN_END,
                Check::RandomToken},
    BuiltinRule{"google-api-key", R"(AIza[0-9A-Za-z_-]{35})" TOKEN_END, Check::Token},
    BuiltinRule{"stripe-key", R"((?:sk|rk)_(?:live|test)_[0-9a-zA-Z]{24,99}[^0-9a-zA-Z])",
                Check::Token},
    BuiltinRule{"npm-token", R"(npm_[A-Za-z0-9]{36}[^A-Za-z0-9])", Check::Token},
    BuiltinRule{"pypi-token", R"(pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,})" TOKEN_END, Check::Token},
    BuiltinRule{"huggingface-token", R"(hf_[A-Za-z]{34}[^A-Za-z0-9_])", Check::Token},
    BuiltinRule{"sendgrid-api-key", R"(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})" TOKEN_END,
                Check::Token},
    BuiltinRule{"jwt",
                R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{16,})" TOKEN_END,
                Check::Token},
    BuiltinRule{"bearer-token", R"((?i:bearer)[ \t]+[A-Za-z0-9._~+/-]{20,}=*[^A-Za-z0-9._~+/=-])",
                Check::RandomToken},
    BuiltinRule{"url-password",
                R"([A-Za-z][A-Za-z0-9+.-]{1,20}:(?:\\?/){2}[^\s/:@"'\\]*:[^\s/@"'\\]+@)",
                Check::UrlPassword},
    BuiltinRule{"connection-string", R"((?i:password|pwd)[ \t]*=[ \t]*[^;"'\s\\]+[;"'\s\\])",
                Check::ConnString},
    BuiltinRule{
        "secret-assignment",
        R"((?i:key|secret|token|passw(?:or)?d|pwd|credential|auth)[A-Za-z0-9_.-]*(?:\\?["'])?[ \t]*[=:][ \t]*(?:\\?["'])?(?:[A-Za-z0-9+=_.~!@#$%^&*-]|\\?/){8,}(?:[^A-Za-z0-9+/=_.~!@#$%^&*\\-]|\\[^/]))",
        Check::Assignment},
};

#undef TOKEN_END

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

bool is_template(std::string_view v) {
    return v.starts_with("${") || v.starts_with("$(") || v.starts_with("{{") ||
           v.starts_with('<') || v.starts_with('%') || v.starts_with("$") || v.starts_with("***") ||
           v.starts_with("xxx") || v.starts_with("XXX") || v.starts_with("TALVORIN_SECRET_");
}

bool dictionary_value(std::string_view v) {
    std::string lower = ascii::lower(v);
    static constexpr std::string_view kWords[] = {
        "password", "passwd",  "secret", "changeme", "example",  "postgres",   "root",
        "admin",    "test",    "guest",  "user",     "username", "pass",       "pwd",
        "token",    "default", "dummy",  "sample",   "redacted", "hidden",     "none",
        "null",     "mysql",   "foobar", "qwerty",   "letmein",  "placeholder"};
    for (auto w : kWords) {
        if (lower == w) return true;
    }
    for (auto w : {"your", "here", "example", "placeholder", "changeme", "dummy", "xxxx",
                   "redacted", "insert", "replace"}) {
        if (lower.find(w) != std::string::npos) return true;
    }
    return false;
}

// a.b.c, this.props.token, process.env.API_KEY: code, not a value.
bool identifier_chain(std::string_view v) {
    bool segment_start = true;
    bool dotted = false;
    for (char c : v) {
        if (c == '.') {
            if (segment_start) return false;
            segment_start = true;
            dotted = true;
            continue;
        }
        if (segment_start) {
            if (!ascii::is_alpha(c) && c != '_' && c != '$') return false;
            segment_start = false;
        } else if (!word_byte(c) && c != '$') {
            return false;
        }
    }
    return dotted && !segment_start;
}

bool path_like(std::string_view v) {
    return (v.starts_with('/') || v.starts_with("./") || v.starts_with("~/") ||
            v.starts_with("../")) &&
           v.find('/', 1) != std::string_view::npos;
}

std::optional<Range> private_key(std::string_view text, std::size_t from, std::size_t to) {
    constexpr std::size_t kMaxBlock = 64 * 1024;
    std::string_view rest = text.substr(to, kMaxBlock);
    if (auto end = rest.find("-----END"); end != std::string_view::npos) {
        auto close = rest.find("-----", end + 8);
        if (close != std::string_view::npos && close - end < 64) {
            return Range{from, to + close + 5};
        }
    }
    // A block printed in part (head -5 id_rsa): as far as its base64 and line breaks go.
    std::size_t i = to;
    while (i < text.size()) {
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
    return Range{from, i};
}

std::optional<Range> url_password(std::string_view text, std::size_t from, std::size_t to) {
    std::string_view m = text.substr(from, to - from);
    auto slashes = m.find("//");
    std::size_t user = slashes == std::string_view::npos ? m.find("\\/\\/") + 4 : slashes + 2;
    if (slashes == std::string_view::npos && m.find("\\/\\/") == std::string_view::npos) {
        user = m.find(":\\/") + 4;
    }
    auto colon = m.find(':', user);
    if (colon == std::string_view::npos || colon + 1 >= m.size() - 1) return std::nullopt;
    std::string_view password = m.substr(colon + 1, m.size() - 1 - (colon + 1));
    if (password.size() < 3 || is_template(password) || dictionary_value(password)) {
        return std::nullopt;
    }
    return Range{from + colon + 1, to - 1};
}

std::optional<Range> conn_string(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t eq = text.find('=', from);
    std::size_t v = eq + 1;
    while (v < to && (text[v] == ' ' || text[v] == '\t')) ++v;
    std::string_view value = text.substr(v, to - 1 - v);
    if (value.size() < 3 || is_template(value) || dictionary_value(value)) return std::nullopt;
    // A connection string has other Key=value; parts around the password.
    std::size_t lo = from > 256 ? from - 256 : 0;
    std::string before = ascii::lower(text.substr(lo, from - lo));
    bool keyed = false;
    for (auto k : {"server=", "data source=", "host=", "user id=", "uid=", "database=",
                   "initial catalog=", "username="}) {
        if (before.find(k) != std::string::npos) keyed = true;
    }
    if (!keyed || before.find(';') == std::string::npos) return std::nullopt;
    return Range{v, to - 1};
}

std::optional<Range> assignment(std::string_view text, std::size_t from, std::size_t to,
                                const CheckSettings& settings) {
    std::size_t i = from;
    while (i < to && (word_byte(text[i]) || text[i] == '.' || text[i] == '-')) ++i;
    while (i < to && (text[i] == '\\' || text[i] == '"' || text[i] == '\'' || text[i] == ' ' ||
                      text[i] == '\t')) {
        ++i;
    }
    if (i >= to || (text[i] != '=' && text[i] != ':')) return std::nullopt;
    ++i;
    while (i < to && (text[i] == '\\' || text[i] == '"' || text[i] == '\'' || text[i] == ' ' ||
                      text[i] == '\t')) {
        ++i;
    }
    std::size_t end = to - 1;
    if (end > i && text[end] == '\\') {
        // the match ended with an escape of its own (`\n`, `\"`): the value stops before it
    } else if (to >= 2 && text[to - 2] == '\\' && text[to - 1] != '/') {
        end = to - 2;
    }
    if (end <= i) return std::nullopt;
    std::string_view value = text.substr(i, end - i);
    // `:` also starts a YAML value or a type annotation: `key: str`.
    if (!random_enough(value, settings)) return std::nullopt;
    return Range{i, end};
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

double entropy(std::string_view s) {
    if (s.empty()) return 0;
    std::array<std::uint32_t, 256> counts{};
    for (char c : s) ++counts[static_cast<unsigned char>(c)];
    double h = 0;
    const double n = static_cast<double>(s.size());
    for (auto c : counts) {
        if (c == 0) continue;
        double p = c / n;
        h -= p * std::log2(p);
    }
    return h;
}

bool random_enough(std::string_view value, const CheckSettings& settings) {
    if (value.size() < settings.min_length) return false;
    if (is_template(value) || dictionary_value(value) || identifier_chain(value) ||
        path_like(value)) {
        return false;
    }
    bool lower = false, upper = false, digit = false, other = false;
    for (char c : value) {
        lower |= ascii::is_lower(c);
        upper |= ascii::is_upper(c);
        digit |= ascii::is_digit(c);
        other |= !ascii::is_alnum(c);
    }
    if (!lower && !upper) return false;  // a number, a date, a version
    int classes = lower + upper + digit + other;
    if (classes < 2) return false;
    if (!digit && (value.size() < 20 || classes < 3)) return false;
    return entropy(value) >= settings.entropy_min;
}

std::optional<Range> extract(Check check, std::string_view text, std::size_t from, std::size_t to,
                             const CheckSettings& settings) {
    switch (check) {
        case Check::Token:
        case Check::RandomToken: {
            if (!starts_token(text, from)) return std::nullopt;
            std::size_t end = to - 1;
            std::string_view token = text.substr(from, end - from);
            if (check == Check::RandomToken) {
                if (token.starts_with("sk-ant-")) return std::nullopt;  // its own rule
                std::size_t skip = 0;
                if (ascii::starts_with_lower(token, "bearer")) {
                    skip = 6;
                    while (skip < token.size() && (token[skip] == ' ' || token[skip] == '\t'))
                        ++skip;
                }
                CheckSettings loose = settings;
                loose.min_length = 20;
                if (!random_enough(token.substr(skip), loose)) return std::nullopt;
                from += skip;
            }
            return Range{from, end};
        }
        case Check::PrivateKey: return private_key(text, from, to);
        case Check::UrlPassword: return url_password(text, from, to);
        case Check::ConnString: return conn_string(text, from, to);
        case Check::Assignment: return assignment(text, from, to, settings);
        case Check::Literal:
        case Check::Whole: return Range{from, to};
    }
    return std::nullopt;
}

}  // namespace talvorin::guard
