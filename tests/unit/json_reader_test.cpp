// The JSON reader's strings held to a plain reference decoder, one byte at a time: every way the
// reader takes a string (decoded, only measured, viewed in place, an object's key) agrees with
// it on the value, the size, where the cursor stops and the error, wherever the string lies
// against the reader's sixteen-byte blocks and the end of the text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json_reader.hpp"
#include "protocols/reader.hpp"

namespace talvorin {
namespace {

// The reference: a JSON string decoded byte by byte. Lone surrogates read as U+FFFD. Returns
// the value and the offset past the closing quote, or nothing for an invalid or unfinished
// string, `fail_at` then being where the fault lies (after an escape's letter, at the digits
// of a bad \u escape, at the end of the text when it ends too soon).
struct Decoded {
    std::string value;
    std::size_t end = 0;
};

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
        return k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    unsigned c = b(i);
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

std::optional<std::uint32_t> hex4_at(std::string_view s, std::size_t i) {
    if (i + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        char c = s[k];
        int h = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (h < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(h);
    }
    return v;
}

void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::optional<Decoded> reference(std::string_view s, std::size_t open, std::size_t& fail_at) {
    Decoded d;
    auto fail = [&](std::size_t at) {
        fail_at = at;
        return std::nullopt;
    };
    std::size_t i = open + 1;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            d.end = i + 1;
            return d;
        }
        if (c < 0x20) return fail(i);
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(s, i);
            if (n == 0) return fail(i);
            d.value.append(s.substr(i, n));
            i += n;
            continue;
        }
        if (c != '\\') {
            d.value += static_cast<char>(c);
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) return fail(s.size());
        char e = s[i + 1];
        const std::string_view simple = "\"\\/bfnrt", means = "\"\\/\b\f\n\r\t";
        if (auto k = simple.find(e); k != std::string_view::npos) {
            d.value += means[k];
            i += 2;
            continue;
        }
        if (e != 'u') return fail(i + 2);
        auto cp = hex4_at(s, i + 2);
        if (!cp) return fail(i + 2);
        i += 6;
        if (*cp >= 0xD800 && *cp <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' &&
            s[i + 1] == 'u') {
            auto low = hex4_at(s, i + 2);
            if (!low) return fail(i + 2);
            if (*low >= 0xDC00 && *low <= 0xDFFF) {
                *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                i += 6;
            }
        }
        put_utf8(d.value, *cp >= 0xD800 && *cp <= 0xDFFF ? 0xFFFD : *cp);
    }
    return fail(s.size());
}

// Strings made of the pieces that end plain runs, between runs of every length around the
// block size; some cut short, some with a byte no string may hold.
std::string random_string(std::mt19937& rng) {
    static const char* const kPieces[] = {
        "\\n",
        "\\\"",
        "\\\\",
        "\\/",
        "\\t",
        "\\b",
        "\\u0065",
        "\\u00e9",
        "\\u20AC",
        "\\ud83d\\ude00",
        "\\ud83d",
        "\\ude00",
        "\\ud83d\\u0041",
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\"",
        "\\",
        "\\x",
        "\\u12g4",
        "\\u00",
        "\x01",
        "\xFF",
        "\xC3",
        "\xED\xA0\x80",
        "\x7F",
    };
    std::string s = "\"";
    int pieces = static_cast<int>(rng() % 5);
    for (int p = 0; p <= pieces; ++p) {
        // Runs shorter than a block, and some over several (read 32 bytes at a time).
        s.append(rng() % (rng() % 8 == 0 ? 160 : 40), static_cast<char>('a' + rng() % 26));
        std::size_t pick = rng() % (sizeof kPieces / sizeof *kPieces);
        // Mostly valid pieces, so that most strings reach their end.
        if (pick >= 16 && rng() % 4 != 0) pick = rng() % 16;
        if (p < pieces || rng() % 2) s += kPieces[pick];
    }
    s.append(rng() % 20, 'z');
    if (rng() % 8 != 0) s += '"';
    return s;
}

struct Outcome {
    bool ok = false;
    std::string value;
    std::size_t end = 0;
    std::string message;
    bool operator==(const Outcome&) const = default;
};

template <class F>
Outcome outcome(std::string_view text, std::size_t open, F&& read) {
    json::Reader r(text);
    r.rewind(text.data() + open);
    Outcome o;
    o.ok = read(r, o.value);
    o.end = static_cast<std::size_t>(r.position() - text.data());
    if (!o.ok) {
        o.value.clear();
        o.message = r.message();
    }
    return o;
}

TEST(JsonStrings, EveryReadingAgreesWithTheReference) {
    std::mt19937 rng(20270103);
    int accepted = 0;
    for (int n = 0; n < 30000; ++n) {
        std::string prefix(rng() % 24, ' ');
        std::string str = random_string(rng);
        // Every length of plain bytes, closed or cut short by the end of the text.
        if (n < 200)
            str = "\"" + std::string(static_cast<std::size_t>(n / 2), 'a') + (n % 2 ? "\"" : "");
        std::string text = prefix + str + std::string(rng() % 24, ' ');
        if (rng() % 3 == 0) text = prefix + str;  // the string at the very end of the text
        const std::size_t open = prefix.size();
        std::size_t fail_at = 0;
        auto ref = reference(text, open, fail_at);

        auto decoded =
            outcome(text, open, [](json::Reader& r, std::string& v) { return r.read_string(v); });
        ASSERT_EQ(decoded.ok, ref.has_value()) << text << " " << decoded.message;
        if (ref) {
            ++accepted;
            ASSERT_EQ(decoded.value, ref->value) << text;
            ASSERT_EQ(decoded.end, ref->end) << text;
        } else {
            ASSERT_EQ(decoded.end, fail_at) << text << " " << decoded.message;
        }
        auto measured = outcome(text, open, [](json::Reader& r, std::string& v) {
            std::size_t length = 0;
            bool ok = r.scan_string(length);
            v = std::to_string(length);
            return ok;
        });
        auto viewed = outcome(text, open, [&](json::Reader& r, std::string& v) {
            std::string_view view;
            std::string scratch;
            bool ok = r.read_view(view, scratch);
            if (ok && view.data() != scratch.data()) {
                // In place only when the raw bytes are the value.
                EXPECT_EQ(view, std::string_view(text).substr(open + 1, view.size())) << text;
            }
            v = view;
            return ok;
        });
        ASSERT_EQ(viewed, decoded) << text;
        Outcome expect_measured = decoded;
        if (decoded.ok) expect_measured.value = std::to_string(decoded.value.size());
        ASSERT_EQ(measured, expect_measured) << text;

        // As a key: the in-place key and the decoded one get the same keys and failures.
        std::string object = "{" + str + ":1," + str + ":[2]}";
        auto keys = [&](auto key_type) {
            using Key = decltype(key_type);
            json::Reader r(object);
            r.rewind(object.data() + 1);
            std::vector<std::string> seen;
            bool ok = r.object_members([&](Key key) {
                seen.emplace_back(key);
                return r.skip_value();
            });
            return std::tuple(ok, seen, r.message(), r.position() - object.data());
        };
        ASSERT_EQ(keys(std::string_view{}), keys(std::string{})) << object;
    }
    EXPECT_GT(accepted, 10000);  // the table reaches both outcomes
}

// Names the readers act on mean the same escaped: a request whose keys and names are written
// with escapes reads as the plain one.
TEST(JsonStrings, EscapedNamesReadAsPlainOnes) {
    struct Case {
        Endpoint endpoint;
        const char* plain;
        const char* escaped;
    };
    const Case cases[] = {
        {Endpoint::Chat,
         R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"tools":[{}],"messages":[{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url"}]},{"role":"tool","content":"x","tool_calls":[{}]}]})",
         R"({"m\u006fdel":"m","str\u0065am":true,"stream_\u006fptions":{"include\u005fusage":true},"t\u006fols":[{}],"m\u0065ssages":[{"r\u006fle":"us\u0065r","c\u006fntent":[{"typ\u0065":"t\u0065xt","t\u0065xt":"hi"},{"type":"imag\u0065_url"}]},{"role":"t\u006fol","content":"x","tool\u005fcalls":[{}]}]})"},
        {Endpoint::Messages,
         R"({"model":"m","system":"s","thinking":{"type":"disabled"},"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},{"role":"assistant","content":[{"type":"tool_use"}]},{"role":"user","content":[{"type":"tool_result"}]}]})",
         R"({"model":"m","s\u0079stem":"s","thinking":{"type":"disabl\u0065d"},"messages":[{"r\u006fle":"user","content":[{"type":"t\u0065xt","text":"hi"}]},{"role":"assistant","content":[{"type":"tool\u005fuse"}]},{"role":"user","content":[{"type":"tool_r\u0065sult"}]}]})"},
        {Endpoint::Responses,
         R"({"model":"m","instructions":"s","previous_response_id":"r","input":[{"type":"function_call"},{"type":"function_call_output"},{"type":"reasoning"},{"role":"user","content":"hi"}]})",
         R"({"model":"m","instructi\u006fns":"s","previous\u005fresponse_id":"r","input":[{"type":"functi\u006fn_call"},{"typ\u0065":"function_call_output"},{"type":"r\u0065asoning"},{"role":"us\u0065r","content":"hi"}]})"},
    };
    auto facts = [](const ChatCompletionRequest& r) {
        std::string out = r.model;
        for (const auto& m : r.messages) {
            out += fmt::format(" {}{}", static_cast<int>(m.role), m.user_text ? "u" : "");
        }
        const auto& s = r.signals;
        for (auto n : {s.tools_declared, s.tool_calls, s.tool_results, s.user_turns}) {
            out += fmt::format(" {}", n);
        }
        for (bool b : {s.newest_tool_result, s.media, s.thinking, r.has_stream_options,
                       r.previous_response, r.stream.value_or(false), r.system_bytes > 0}) {
            out += b ? " 1" : " 0";
        }
        return out;
    };
    for (const auto& c : cases) {
        auto plain = decode_request(c.plain, c.endpoint);
        auto escaped = decode_request(c.escaped, c.endpoint);
        ASSERT_TRUE(plain) << c.plain << " " << plain.error().message;
        ASSERT_TRUE(escaped) << c.escaped << " " << escaped.error().message;
        EXPECT_EQ(facts(*escaped), facts(*plain)) << c.escaped;
    }
    // A key written twice, once escaped, is still a duplicate; an error names the key plainly.
    auto twice = decode_request(R"({"model":"m","mod\u0065l":"n","messages":[]})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message.rfind("duplicate field `model`", 0), 0u);
    auto typed = decode_request(R"({"model":"m","messages":[{"r\u006fle":5}]})");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message.rfind(
                  "messages[0].role: invalid type: integer `5`, expected a string", 0),
              0u)
        << typed.error().message;
}

}  // namespace
}  // namespace talvorin
