// The value checks. Each rejection below was met in real text: documentation, test suites,
// type annotations and minified code all assign random-looking words to names like "key".
#include "guard/value_checks.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>

#include "ascii.hpp"

namespace talvorin::guard {

namespace {

bool word_byte(char c) {
    return ascii::is_alnum(c) || c == '_';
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

// printf and Python formats (%s, %0.f, %(name)s); a URL's %XX escapes are no format.
bool has_format(std::string_view v) {
    for (std::size_t i = v.find('%'); i != std::string_view::npos; i = v.find('%', i + 1)) {
        bool hex2 = i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(v[i + 2]));
        if (!hex2) return true;
    }
    return false;
}

// PublicKey, X448PublicKey, parseHTTPResponse2: humps of a capital and two or more small
// letters, or of capitals and digits, after an optional small-letter start.
bool camel_words(std::string_view p) {
    std::size_t i = 0;
    while (i < p.size() && ascii::is_lower(p[i])) ++i;
    int humps = i > 0;
    while (i < p.size()) {
        std::size_t start = i;
        if (ascii::is_upper(p[i]) && i + 2 < p.size() && ascii::is_lower(p[i + 1]) &&
            ascii::is_lower(p[i + 2])) {
            i += 3;
            while (i < p.size() && ascii::is_lower(p[i])) ++i;
        } else {
            while (i < p.size() && i - start < 5 &&
                   (ascii::is_upper(p[i]) || ascii::is_digit(p[i])))
                ++i;
            // Capitals run into the next hump's capital: give it back.
            if (i < p.size() && ascii::is_lower(p[i]) && i - start > 1) --i;
            if (i == start) return false;
        }
        ++humps;
    }
    return humps >= 2;
}

// Words joined by _ - or . (3way_comparison, max-retry-count, Content_Type_2): each part
// lower, upper or capitalised letters with at most one digit. Random values mix cases and
// digits within a part.
bool word_like(std::string_view v) {
    std::size_t parts = 0;
    std::size_t start = 0;
    while (start <= v.size()) {
        std::size_t end = v.find_first_of("_-.", start);
        if (end == std::string_view::npos) end = v.size();
        std::string_view p = v.substr(start, end - start);
        int digits = 0, upper = 0, lower = 0;
        bool upper_after_lower = false;
        for (char c : p) {
            digits += ascii::is_digit(c);
            if (ascii::is_upper(c)) {
                upper_after_lower |= lower > 0;
                ++upper;
            }
            lower += ascii::is_lower(c);
        }
        bool word =
            (digits <= 1 && !upper_after_lower && (upper <= 1 || lower == 0)) || camel_words(p);
        if (!p.empty() && !word) return false;
        ++parts;
        start = end + 1;
    }
    return parts >= 2 || camel_words(v);
}

bool path_like(std::string_view v) {
    return (v.starts_with('/') || v.starts_with("./") || v.starts_with("~/") ||
            v.starts_with("../")) &&
           v.find('/', 1) != std::string_view::npos;
}

}  // namespace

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
                   "redacted", "insert", "replace", "password", "secret"}) {
        if (lower.find(w) != std::string::npos) return true;
    }
    return false;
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
        path_like(value) || has_format(value) || word_like(value)) {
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
    // One case of letters and digits (hex, documentation's made-up tokens): only long ones.
    if (classes == 2 && value.size() < 24) return false;
    return entropy(value) >= settings.entropy_min;
}

}  // namespace talvorin::guard
