// The usage scanner against the general JSON parser it replaced: the same counts, or the same
// refusal, for every body and every way of cutting it into pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/usage_reference.hpp"
#include "usage.hpp"

namespace talvorin {
namespace {

using Counts = std::optional<TokenCounts>;

// Turns a result into text, so that a failed comparison prints something readable. "not JSON"
// stays distinct from "0/0", which is valid JSON without counted tokens.
std::string shown(const Counts& c) {
    if (!c) return "not JSON";
    return std::to_string(c->first) + "/" + std::to_string(c->second);
}

// Feeds the body to a fresh scanner in pieces. The cuts must ascend and lie within the body, since
// each piece runs from the previous cut to the next: cuts 3 and 7 of ten bytes give the pieces
// 0-2, 3-6 and 7-9. Without cuts the body goes in whole.
Counts scan_in_pieces(std::string_view body, bool io_names, const std::vector<std::size_t>& cuts) {
    UsageScanner scanner(io_names);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        scanner.feed(body.substr(at, cut - at));
        at = cut;
    }
    // The rest after the last cut must be fed before finish(), which gives the verdict on the body
    // as a whole.
    scanner.feed(body.substr(at));
    return scanner.finish();
}

// The scanner agrees with the reference on the whole body, one byte at a time, cut once at
// every place (small bodies) or at seeded random places (large ones), and cut twice.
void expect_agreement(std::string_view body, bool io_names, std::mt19937& rng) {
    // Computed once and compared with every way of cutting below, so a scanner that depends on
    // where pieces end shows up as a difference.
    const Counts want = test::reference_usage(body, io_names);
    const std::string label = std::string(body.substr(0, 200)) + (io_names ? " [io]" : "");
    // The one-call entry point is checked first, then the piecewise path. A failed ASSERT leaves
    // only this helper, so a caller that wants to stop must check for it.
    ASSERT_EQ(shown(usage_from_reply(body, io_names)), shown(want)) << label;
    // Trying each cut rescans the whole body each time, so the work grows with the square of its
    // length. Larger bodies get just the random cuts below.
    if (body.size() <= 400) {
        std::vector<std::size_t> bytes;
        // Cuts at 1 to size - 1 make every piece one byte long, which splits each escape, number,
        // name and UTF-8 sequence at all its inner places.
        for (std::size_t i = 1; i < body.size(); ++i) bytes.push_back(i);
        ASSERT_EQ(shown(scan_in_pieces(body, io_names, bytes)), shown(want)) << "bytes " << label;
        for (std::size_t i = 1; i < body.size(); ++i) {
            ASSERT_EQ(shown(scan_in_pieces(body, io_names, {i})), shown(want))
                << "cut " << i << " " << label;
        }
    }
    // The size check also protects the range below: for an empty body, size() - 1 would wrap
    // around to a huge number.
    for (int round = 0; round < 8 && body.size() > 2; ++round) {
        std::uniform_int_distribution<std::size_t> at(1, body.size() - 1);
        std::size_t a = at(rng), b = at(rng);
        // scan_in_pieces needs ascending cuts, because it computes each length as cut - at. Two
        // equal draws become a single cut.
        if (a > b) std::swap(a, b);
        std::vector<std::size_t> cuts{a};
        if (b != a) cuts.push_back(b);
        ASSERT_EQ(shown(scan_in_pieces(body, io_names, cuts)), shown(want))
            << "cuts " << a << "," << b << " " << label;
    }
}

// Cases whose answer is written down, so the reference itself is pinned as well.
TEST(UsageScanner, EdgeCases) {
    // 2^64 - 1, the largest count that is kept. One more in the body yields 0 instead of a
    // refusal.
    const std::uint64_t max = 18446744073709551615u;
    struct Case {
        std::string body;
        // Selects the names that count. False reads prompt_tokens and completion_tokens; true
        // reads input_tokens, the two cache counts and output_tokens. The input side is then a
        // sum, as in 10 + 3 + 5 = 18, and it wraps modulo 2^64: the maximum plus 2 gives 1.
        bool io_names;
        // nullopt means the body is refused as not being JSON. A valid body with no usable count
        // gives 0 and 0 instead.
        Counts expected;
    };
    // Errors anywhere refuse the body, even far from "usage". Fraction digits weigh on a negative
    // exponent: 1.5e-2147483647 is 15 with exponent -2147483648, which still fits 32 bits, while
    // 1.55 would need -2147483649 and is refused. Nesting may reach 1024 levels: inside "usage"
    // two objects are already open, so 1021 brackets make 1023 and pass, and 1023 make 1025 and
    // fail.
    const Case cases[] = {
        // Duplicates: the last "usage" wins, and within it the last key.
        {R"({"usage":{"prompt_tokens":1,"prompt_tokens":4},"usage":{"completion_tokens":2}})",
         false, TokenCounts{0, 2}},
        {R"({"usage":{"prompt_tokens":3,"prompt_tokens":"x"}})", false, TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":3,"prompt_tokens":{"a":1}}})", false, TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":3,"prompt_tokens":[5]}})", false, TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":3}, "usage":"none"})", false, TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":3}, "usage":[{"prompt_tokens":4}]})", false,
         TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":3,"x":{"completion_tokens":9}},"y":1})", false,
         TokenCounts{3, 0}},
        {R"({"usage":{"usage":{"prompt_tokens":3}}})", false, TokenCounts{0, 0}},
        // Numbers: only non-negative integers up to 2^64 - 1 count.
        {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":9223372036854775808}})",
         false, TokenCounts{max, 9223372036854775808u}},
        {R"({"usage":{"prompt_tokens":18446744073709551616}})", false, TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":-5,"completion_tokens":-0}})", false, TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":5.0,"completion_tokens":1e1}})", false, TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":7}})", false, TokenCounts{0, 7}},
        {R"({"a":1e2147483647,"usage":{"prompt_tokens":1}})", false, TokenCounts{1, 0}},
        {R"({"a":1e2147483648})", false, std::nullopt},
        {R"({"a":1e-2147483648})", false, std::nullopt},
        {R"({"a":1.5e-2147483647})", false, TokenCounts{0, 0}},
        {R"({"a":1.55e-2147483647})", false, std::nullopt},
        {R"({"a":123456789012345678901e2147483646})", false, TokenCounts{0, 0}},
        {R"({"a":123456789012345678901e2147483647})", false, std::nullopt},
        {R"({"a":1e00000000000000000000000000000001})", false, TokenCounts{0, 0}},
        {R"({"a":-9223372036854775809e2147483647})", false, std::nullopt},
        {R"({"a":0.1234567890123456789e-2147483631})", false, TokenCounts{0, 0}},
        {R"({"a":0.1234567890123456789e-2147483632})", false, std::nullopt},
        {R"({"a":+1})", false, std::nullopt},
        {R"({"a":.5})", false, std::nullopt},
        {R"({"a":1.e5})", false, std::nullopt},
        {R"({"a":1e+})", false, std::nullopt},
        {R"({"a":0x10})", false, std::nullopt},
        {"7", false, TokenCounts{0, 0}},
        {"-", false, std::nullopt},
        {"1e", false, std::nullopt},
        {"[1.]", false, std::nullopt},
        // Keys are read decoded; the names are matched exactly.
        {R"({"usa\u0067e":{"prompt_tokens":2}})", false, TokenCounts{2, 0}},
        {R"({"usage":{"prompt\u005ftokens":2,"completion_tokens\u0000":3}})", false,
         TokenCounts{2, 0}},
        {R"({"Usage":{"prompt_tokens":2}})", false, TokenCounts{0, 0}},
        {"{\"usage\":{\"prompt_tokens\":2},\"usage\\/\":{}}", false, TokenCounts{2, 0}},
        // Other protocols' names.
        {R"({"usage":{"input_tokens":10,"cache_creation_input_tokens":3,"cache_read_input_tokens":5,"output_tokens":4}})",
         true, TokenCounts{18, 4}},
        {R"({"usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":4}})", false,
         TokenCounts{0, 0}},
        {R"({"usage":{"prompt_tokens":10,"completion_tokens":4}})", true, TokenCounts{0, 0}},
        {R"({"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":2}})", true,
         TokenCounts{1, 0}},  // the sum wraps as it always did
        // Strings: escapes, surrogates, UTF-8 and control characters.
        {R"({"a":"\ud83d\ude00","usage":{"prompt_tokens":1}})", false, TokenCounts{1, 0}},
        {R"({"a":"\ud83d"})", false, std::nullopt},
        {R"({"a":"\ude00"})", false, std::nullopt},
        {R"({"a":"\ud83d\u0041"})", false, std::nullopt},
        {R"({"a":"\ud83dx"})", false, std::nullopt},
        {R"({"a":"\U0041"})", false, std::nullopt},
        {"{\"a\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", false, TokenCounts{0, 0}},
        {"{\"a\":\"\xC0\xAF\"}", false, std::nullopt},
        {"{\"a\":\"\xE0\x80\xAF\"}", false, std::nullopt},
        {"{\"a\":\"\xED\xA0\x80\"}", false, std::nullopt},
        {"{\"a\":\"\xF4\x90\x80\x80\"}", false, std::nullopt},
        {"{\"a\":\"\xE2\x82\"}", false, std::nullopt},
        {"{\"a\":\"\x7F\"}", false, TokenCounts{0, 0}},
        {"{\"a\":\"\t\"}", false, std::nullopt},
        {"{\"a\xFF\":1}", false, std::nullopt},
        // Structure.
        {" \t\r\n{ \"usage\" : { \"prompt_tokens\" : 3 } } \r\n", false, TokenCounts{3, 0}},
        {"{\"usage\":{\"prompt_tokens\":3}}\f", false, std::nullopt},
        {"\xEF\xBB\xBF{}", false, std::nullopt},
        {R"({"a":1}{})", false, std::nullopt},
        {R"({"a":[1,2,]})", false, std::nullopt},
        {R"({,"a":1})", false, std::nullopt},
        {R"({"a":1,,"b":2})", false, std::nullopt},
        {R"({"a"})", false, std::nullopt},
        {R"({"a":1 "b":2})", false, std::nullopt},
        {R"({"a":TRUE})", false, std::nullopt},
        {R"({"a":nul})", false, std::nullopt},
        {R"({"a":1} // note)", false, std::nullopt},
        {R"({"a":/* note */1})", false, std::nullopt},
        {"[]", false, TokenCounts{0, 0}},
        {"", false, std::nullopt},
        {"   ", false, std::nullopt},
        {std::string(1024, '[') + std::string(1024, ']'), false, TokenCounts{0, 0}},
        {std::string(1025, '[') + std::string(1025, ']'), false, std::nullopt},
        {"{\"usage\":{\"prompt_tokens\":2,\"x\":" + std::string(1021, '[') +
             std::string(1021, ']') + "}}",
         false, TokenCounts{2, 0}},
        {"{\"usage\":{\"prompt_tokens\":2,\"x\":" + std::string(1023, '[') +
             std::string(1023, ']') + "}}",
         false, std::nullopt},
    };
    // A fixed seed repeats the same random cuts on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        // Checks the reference against the written answer first. The next line compares the
        // scanner with the reference, so together they tie both to the table.
        EXPECT_EQ(shown(test::reference_usage(c.body, c.io_names)), shown(c.expected)) << c.body;
        expect_agreement(c.body, c.io_names, rng);
    }
}

// Random pieces of JSON syntax, mostly valid, with the names that count and their near misses
// where keys go, and every kind of number, escape and UTF-8 sequence where values go.
class Generator {
public:
    // The seed determines the whole series of documents. One engine serves all draws, so adding or
    // reordering a draw in a method changes the bodies that follow.
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    // Builds one body by appending to a single string. Seven in eight are objects, since counts
    // come from a top-level "usage"; the others are arbitrary values. About a quarter are then
    // damaged by mutate.
    std::string document() {
        std::string out;
        if (pick(8) == 0) {
            value(out, 0);
        } else {
            object(out, 0);
        }
        if (pick(4) == 0) mutate(out);
        return out;
    }

private:
    std::mt19937 rng_;

    // A number from 0 to n - 1. n must be at least 1, as 0 - 1 would wrap to the largest unsigned
    // value.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
    template <std::size_t N>
    const char* any(const char* const (&options)[N]) {
        // The array is taken by reference so that N is its real length; a list can grow without a
        // count to adjust.
        return options[pick(N)];
    }
    void space(std::string& out) {
        // The repeated empty entries are weights: three draws in seven add no white space.
        static const char* const kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
        out += any(kSpaces);
    }
    // One of `good`, or now and then one of `bad`.
    template <std::size_t N, std::size_t M>
    const char* mostly(const char* const (&good)[N], const char* const (&bad)[M]) {
        // One in forty is low on purpose: a document holds many keys and values, and a single bad
        // one is enough to spoil it. The lists merely steer the mix, as the expected outcome is
        // taken from the reference.
        return pick(40) == 0 ? any(bad) : any(good);
    }
    std::string key() {
        // Entries are the text between the quotes, escapes not yet decoded. Some spell a counted
        // name with an escape and must match; "usage\\n" decodes to a longer name and must not.
        // The last entry starts with a counted name, which catches a comparison that stops early.
        static const char* const kKeys[] = {
            "usage",
            "prompt_tokens",
            "completion_tokens",
            "input_tokens",
            "output_tokens",
            "cache_creation_input_tokens",
            "cache_read_input_tokens",
            "total_tokens",
            "usa\\u0067e",
            "prompt_\\u0074okens",
            "input\\u005Ftokens",
            "usage\\n",
            "",
            "id",
            "choices",
            "a\\\"b",
            "\xC3\xA9",
            "cache_creation_input_tokens_and_more_text_past_the_room"};
        static const char* const kBad[] = {"\\x", "\xC0\xAF", "\x01", "\\ud800"};
        return mostly(kKeys, kBad);
    }
    void number(std::string& out) {
        // Includes the neighbours of the signed and unsigned 64-bit limits, where a count turns
        // into a number that is not counted.
        static const char* const kNumbers[] = {"0",
                                               "7",
                                               "12",
                                               "-1",
                                               "-0",
                                               "0.5",
                                               "1.0",
                                               "1e3",
                                               "1E+2",
                                               "2e-1",
                                               "-3.25e10",
                                               "18446744073709551615",
                                               "18446744073709551616",
                                               "9223372036854775807",
                                               "9223372036854775808",
                                               "-9223372036854775808",
                                               "-9223372036854775809",
                                               "123456789012345678901234567890",
                                               "0.000000000000000000001",
                                               "1e2147483647",
                                               "1.5e-2147483647",
                                               "4294967296",
                                               "1700000000",
                                               "31",
                                               "250"};
        static const char* const kBad[] = {
            "1e2147483648", "12.5e-2147483647", "00", "01", "1.", "-", "1e", "1e+", ".1", "+1",
            "1.2.3"};
        out += mostly(kNumbers, kBad);
    }
    void string(std::string& out) {
        // Two entries contain text that looks like a usage object. Inside a string it must not
        // count.
        static const char* const kStrings[] = {"hello",
                                               "",
                                               "a \\\"usage\\\": {}",
                                               "\\\\\\/\\b\\f\\n\\r\\t",
                                               "\\u00e9\\u20AC",
                                               "\\ud83d\\ude00",
                                               "\xC3\xA9\xE2\x82\xAC",
                                               "\xF0\x9F\x98\x80",
                                               "\x7F",
                                               "{\"usage\":{\"prompt_tokens\":5}}",
                                               "plain text that runs past sixteen bytes"};
        static const char* const kBad[] = {"\\ud83d",      "\\ude00x", "\\u12g4", "\\x", "\xC0\xAF",
                                           "\xED\xA0\x80", "\xE2\x82", "\x01",    "\xFF"};
        out += '"';
        out += mostly(kStrings, kBad);
        // The filler follows the chosen piece inside the same quotes, so a long run can also come
        // after an escape or an unfinished sequence.
        if (pick(6) == 0) out += std::string(pick(200), 'x');
        out += '"';
    }
    void value(std::string& out, int depth) {
        // Beyond depth 5 the draw is limited to kinds 0 to 3, which are numbers, strings and
        // literals. This ends the recursion. Numbers and objects have two kinds each and so come
        // up twice as often as the others.
        unsigned kind = depth > 5 ? pick(4) : pick(7);
        if (kind == 0 || kind == 3) number(out);
        if (kind == 1) string(out);
        if (kind == 2) out += any({"true", "false", "null"});
        if (kind == 4 || kind == 6) object(out, depth + 1);
        if (kind == 5) array(out, depth + 1);
    }
    void object(std::string& out, int depth) {
        out += '{';
        // Up to six members at the top and up to three below, which keeps most documents small
        // enough for the exhaustive cuts.
        unsigned n = pick(depth == 0 ? 7 : 4);
        for (unsigned i = 0; i < n; ++i) {
            if (i) out += ',';
            space(out);
            // A third of the top-level keys are "usage" outright, so duplicates occur and the rule
            // that the last one wins is exercised. Below the top the name comes from key().
            std::string name = depth == 0 && pick(3) == 0 ? "usage" : key();
            out += '"' + name + '"';
            space(out);
            out += ':';
            space(out);
            // A usage object is mostly counts.
            if (name.starts_with("usa") && pick(3) != 0) {
                counts(out, depth + 1);
            } else {
                // Passes the depth unchanged, because value() adds one itself when it opens a
                // container.
                value(out, depth);
            }
            space(out);
        }
        out += '}';
    }
    // Writes one to five members, drawing on the names of both settings of io_names, so the same
    // object can hold counts for either. Repeated names are possible. One value in five is
    // arbitrary, which tests that a nested or non-integer value resets an earlier count.
    void counts(std::string& out, int depth) {
        static const char* const kNames[] = {
            "prompt_tokens", "completion_tokens",           "input_tokens",
            "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens",
            "total_tokens"};
        out += '{';
        unsigned n = 1 + pick(5);
        for (unsigned i = 0; i < n; ++i) {
            if (i) out += ',';
            space(out);
            out += '"';
            out += pick(8) == 0 ? key() : std::string(any(kNames));
            out += "\":";
            if (pick(5) == 0) {
                value(out, depth);
            } else {
                out += std::to_string(pick(5000));
            }
        }
        out += '}';
    }
    void array(std::string& out, int depth) {
        out += '[';
        unsigned n = pick(4);
        for (unsigned i = 0; i < n; ++i) {
            if (i) out += ',';
            space(out);
            value(out, depth);
        }
        out += ']';
    }
    // One slip of the kind broken bodies show: a byte changed, lost or added, or an early end.
    void mutate(std::string& out) {
        // An empty text has no place to change, and pick(0) would wrap.
        if (out.empty()) return;
        std::size_t at = pick(static_cast<unsigned>(out.size()));
        static const char kBytes[] = "{}[],:\"\\ \n0-eE.tfnu\x80\xC3";
        // The array ends with a terminating zero, which the - 1 keeps out of the draw.
        char b = kBytes[pick(sizeof kBytes - 1)];
        // The result may still be valid, for instance when a byte inside a string changes or is
        // replaced by itself. Cutting at 0 leaves an empty body.
        switch (pick(4)) {
            case 0: out[at] = b; break;
            case 1: out.erase(at, 1); break;
            case 2: out.insert(at, 1, b); break;
            default: out.resize(at); break;
        }
    }
};

TEST(UsageScanner, AgreesWithTheGeneralParser) {
    // The generator and the cuts use separate engines, so changing how bodies are cut does not
    // change which bodies are produced.
    Generator generator(20240611);
    std::mt19937 rng(11);
    int counted = 0, refused = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string body = generator.document();
        for (bool io_names : {false, true}) {
            expect_agreement(body, io_names, rng);
            // A failed ASSERT inside expect_agreement returns from that helper alone. Without this
            // check the loop would go on and report thousands of further bodies.
            if (testing::Test::HasFatalFailure()) return;
            auto want = test::reference_usage(body, io_names);
            // Tallies per comparison, not per body, so 3000 bodies give 6000. Valid bodies whose
            // counts are both zero enter neither tally.
            if (!want) {
                ++refused;
            } else if (want->first || want->second) {
                ++counted;
            }
        }
    }
    // The bodies cover both outcomes in numbers.
    EXPECT_GT(counted, 800);
    // Guards the generator itself: if a change made nearly all bodies alike in outcome, agreement
    // would prove little.
    EXPECT_GT(refused, 1000);
}

// Replies of the size the pass-through scans: long strings with the odd escape and UTF-8
// sequence, and long runs of small values.
TEST(UsageScanner, AgreesOnLargeBodies) {
    std::mt19937 rng(5);
    std::string text;
    // The entries drawn average about 6 bytes, so the text comes to roughly 250 KB.
    for (int i = 0; i < 40000; ++i) {
        static const char* const kParts[] = {
            "the quick brown fox ",     "\\n",     "\\\"", "\xC3\xA9",
            "\xE4\xB8\xAD\xE6\x96\x87", "\\u00e9", "\t"};
        text += kParts[std::uniform_int_distribution<int>(0, 5)(rng)];
    }
    std::string numbers = "[";
    // The multiplication scatters values from 0 to 100002, giving numbers of differing lengths.
    // The largest product, 49999 * 7919, is about 396 million and fits an int. Each number leaves
    // a comma behind it, so the null on the next line completes the array.
    for (int i = 0; i < 50000; ++i) numbers += std::to_string(i * 7919 % 100003) + ",";
    numbers += "null]";
    // Placed after the long part of a body, so the scanner must still be at the right depth when
    // it gets there.
    const std::string usage = R"("usage":{"prompt_tokens":321,"completion_tokens":654})";
    // The first two are valid. The third has a raw control byte late in its string, the fourth a
    // UTF-8 sequence missing its last byte, and the fifth ends inside the string, which can be
    // noticed only at finish().
    const std::string bodies[] = {
        R"({"choices":[{"message":{"content":")" + text + R"("}}],)" + usage + "}",
        R"({"data":)" + numbers + "," + usage + "}",
        R"({"a":")" + text + "\x01" + R"(",)" + usage + "}",
        R"({"a":")" + text + "\xE4\xB8" + R"(",)" + usage + "}",
        R"({"a":")" + text,
    };
    for (const auto& body : bodies) {
        // These bodies are far beyond 400 bytes, so this call tests the whole body and the random
        // cuts.
        for (bool io_names : {false, true}) expect_agreement(body, io_names, rng);
        // Pieces of the sizes sockets deliver.
        for (std::size_t size : {1000u, 4096u, 16384u}) {
            std::vector<std::size_t> cuts;
            // Cuts at multiples of `size`, stopping before the end of the body; the last piece
            // holds the remainder.
            for (std::size_t at = size; at < body.size(); at += size) cuts.push_back(at);
            EXPECT_EQ(shown(scan_in_pieces(body, false, cuts)),
                      shown(test::reference_usage(body, false)));
        }
    }
}

}  // namespace
}  // namespace talvorin
