// The keyword scan against the plain reading of its contract (lowercase the text, then test
// each keyword in group order, where it stands as a word), over random texts: dense ones,
// where keywords could start almost anywhere, and sparse ones, where they seldom could, with
// punctuation, digits, letters and punctuation beyond ASCII and the byte sequences that
// lowercase to other bytes among them, at lengths that take every way through the scan.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "keyword_scan.hpp"

namespace talvorin {
namespace {

// Shared prefixes, a keyword inside another, short and long ones, a space and a hyphen, a digit,
// a "k" (U+212A lowercases to it) and a keyword ending in "i" (which U+0130 lowercases to, then
// U+0307).
const std::vector<std::string_view> kFirst{"ski", "test "};
const std::vector<std::string_view> kSecond{"look for", "a-b", "est"};
const std::vector<std::string_view> kThird{"kit", "bug", "or"};
const std::vector<std::string_view> kFourth{"looking glass", "zq", "v8"};
const std::vector<KeywordGroup> kGroups{kFirst, kSecond, kThird, kFourth};

bool is_word(unsigned char c) {
    return byte_class(c) == ByteClass::Word;
}

// Whether the character before `at` is a letter or digit: the class of its first byte.
bool word_before(std::string_view text, std::size_t at) {
    while (at > 0 && byte_class(static_cast<unsigned char>(text[at - 1])) == ByteClass::Continues)
        --at;
    return at > 0 && is_word(static_cast<unsigned char>(text[at - 1]));
}

// Whether `keyword` stands as a word at `at`: no word character before a leading letter or
// digit, none after a trailing one.
bool stands_as_word(std::string_view text, std::size_t at, std::string_view keyword) {
    if (is_word(static_cast<unsigned char>(keyword.front())) && word_before(text, at)) return false;
    // A continuation byte after an ASCII letter continues nothing: it counts as that letter.
    std::size_t after = at + keyword.size();
    return !is_word(static_cast<unsigned char>(keyword.back())) || after == text.size() ||
           byte_class(static_cast<unsigned char>(text[after])) == ByteClass::Other;
}

std::size_t reference(std::string_view text) {
    std::string lowered = lowercase_for_matching(text);
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
        for (auto keyword : kGroups[g]) {
            for (std::size_t at = lowered.find(keyword); at != std::string::npos;
                 at = lowered.find(keyword, at + 1)) {
                if (stands_as_word(lowered, at, keyword)) return g;
            }
        }
    }
    return KeywordScan::kNone;
}

// A text of `size` bytes or a few more, of pieces drawn from `pieces` with the weights given.
std::string random_text(std::mt19937& rng, std::size_t size,
                        const std::vector<std::pair<std::string_view, int>>& pieces) {
    std::vector<int> weights;
    for (const auto& p : pieces) weights.push_back(p.second);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::string text;
    while (text.size() < size) text += pieces[pick(rng)].first;
    return text;
}

// Characters around a keyword: none, separators of every kind, and letters and digits, ASCII
// or not, U+212A (a letter that begins as punctuation does) and U+0130 among them.
const std::string_view kBeside[] = {"",       " ",      ".",      "x",          "7",
                                    "\u2014", "\u201c", "\u00A0", "\U0001F680", "\uFF0C",
                                    "\u00e9", "\u0436", "\u7684", "\u3002",     "\u212A",
                                    "\u0130", "\u0301", "-",      "K"};

// The start of the character at or after `at`.
std::size_t char_start(std::string_view text, std::size_t at) {
    while (at < text.size() &&
           byte_class(static_cast<unsigned char>(text[at])) == ByteClass::Continues)
        ++at;
    return at;
}

TEST(KeywordScan, AgreesWithTestingEachKeyword) {
    const KeywordScan scan(kGroups);
    std::mt19937 rng(20270102);
    // Mostly the keywords' own letters, in both cases (an "s" seldom, or the first group
    // would be in nearly every long text), between separators, and whole keywords.
    const std::vector<std::pair<std::string_view, int>> dense{
        {"s", 1},      {"k", 6},      {"i", 6},      {"t", 8},      {"e", 8},      {" ", 14},
        {"l", 5},      {"o", 8},      {"f", 3},      {"r", 5},      {"a", 4},      {"-", 3},
        {"b", 4},      {"u", 3},      {"g", 3},      {"z", 1},      {"q", 1},      {"T", 3},
        {"O", 3},      {"K", 2},      {"v", 1},      {"8", 1},      {".", 2},      {"\u212A", 1},
        {"\u0130", 1}, {"\u2014", 2}, {"\u201d", 1}, {"\u00E9", 1}, {"\u00A0", 1}, {"kit", 1},
        {"bug", 1},    {"or", 1},     {"est", 1},    {"zq", 1},     {"v8", 1}};
    // Bytes where no keyword can start...
    const std::vector<std::pair<std::string_view, int>> sparse{
        {"x", 20},     {"7", 10},     {"\u0436", 10}, {"\u2014", 2}, {"q", 2},
        {"o", 1},      {" ", 6},      {".", 2},       {"\u201c", 2}, {"\U0001F680", 1},
        {"\uFF0C", 1}, {"\u7684", 2}, {"\u3002", 1}};
    // ...and a few keywords, in any case, some only once lowercased exactly, with characters
    // around them.
    const std::string_view inserts[] = {"SkI", "test ", "Look for",      "a-b",
                                        "eSt", "kit",   "\u212Ait",      "sk\u0130",
                                        "bug", "zQ",    "LOOKING GLASS", "V8"};
    const std::size_t sizes[] = {0,  1,  2,  3,   5,   33,   34,   35,
                                 63, 64, 65, 100, 600, 4000, 9000, 40000};
    std::vector<std::size_t> outcomes(kGroups.size() + 1);
    for (bool is_dense : {true, false}) {
        for (std::size_t size : sizes) {
            for (std::size_t round = 0; round < 16; ++round) {
                std::string text = random_text(rng, size, is_dense ? dense : sparse);
                for (std::size_t k = 0; !is_dense && k < round % 4 && !text.empty(); ++k) {
                    std::string insert = std::string(kBeside[rng() % std::size(kBeside)]) +
                                         std::string(inserts[rng() % std::size(inserts)]) +
                                         std::string(kBeside[rng() % std::size(kBeside)]);
                    text.insert(char_start(text, rng() % text.size()), insert);
                }
                std::size_t want = reference(text);
                ++outcomes[std::min(want, kGroups.size())];
                ASSERT_EQ(scan.first_group(text), want) << text.size() << " bytes:\n" << text;
            }
        }
    }
    // Every outcome was tried many times.
    for (std::size_t n : outcomes) EXPECT_GT(n, 10u);
}

// A long text with no place a keyword could start, of separators, of letters of two bytes or
// of punctuation of three, then one keyword at each place near its end or near a multiple of
// 32 bytes, in any case, with characters around it (each pair of them in turn): the filter's
// blocks and its last bytes.
TEST(KeywordScan, KeywordsAtEveryPlaceOfASparseText) {
    const KeywordScan scan(kGroups);
    const std::string_view after[] = {"", "x", "\u2014", "\u212A", " "};
    std::size_t turn = 0;
    for (std::string_view unit : {" ", "\u0436", "\u2014", "orx "}) {
        std::string base;
        while (base.size() < 3000) base += unit;
        for (std::string_view keyword : {"BUG", "v8", "lOOk foR", "\u212Ait", "test "}) {
            for (std::size_t at = 0; at <= base.size(); at += unit.size()) {
                if (at % 32 > 3 && at % 32 < 28 && at + 64 < base.size()) continue;
                for (std::size_t k = 0; k < 2; ++k, ++turn) {
                    std::string_view left = kBeside[turn % std::size(kBeside)];
                    std::string_view right = after[turn / std::size(kBeside) % std::size(after)];
                    std::string text = base;
                    text.insert(at, std::string(left) + std::string(keyword) + std::string(right));
                    ASSERT_EQ(scan.first_group(text), reference(text))
                        << keyword << " at " << at << " after " << left << " before " << right
                        << " in " << unit;
                }
            }
        }
    }
}

}  // namespace
}  // namespace talvorin
