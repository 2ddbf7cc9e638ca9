// The keyword scan against the plain reading of its contract (lowercase the text, then test
// each keyword in group order), over random texts: dense ones, where keywords could start
// almost anywhere, and sparse ones, where they seldom could, with the byte sequences that
// lowercase to other bytes among them, at lengths that take every way through the scan.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "keyword_scan.hpp"

namespace talvorin {
namespace {

// Shared prefixes, a keyword inside another, short and long ones, a space and a hyphen, a "k"
// (U+212A lowercases to it) and a keyword ending in "i" (which U+0130 lowercases to, then
// U+0307).
const std::vector<std::string_view> kFirst{"ski", "test "};
const std::vector<std::string_view> kSecond{"look for", "a-b", "est"};
const std::vector<std::string_view> kThird{"kit", "bug", "or"};
const std::vector<std::string_view> kFourth{"looking glass", "zq"};
const std::vector<KeywordGroup> kGroups{kFirst, kSecond, kThird, kFourth};

std::size_t reference(std::string_view text) {
    std::string lowered = lowercase_for_matching(text);
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
        for (auto keyword : kGroups[g]) {
            if (lowered.find(keyword) != std::string::npos) return g;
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

TEST(KeywordScan, AgreesWithTestingEachKeyword) {
    const KeywordScan scan(kGroups);
    std::mt19937 rng(20270102);
    // Mostly the keywords' own letters, in both cases (an "s" seldom, or the first group
    // would be in nearly every long text).
    const std::vector<std::pair<std::string_view, int>> dense{
        {"s", 1}, {"k", 6}, {"i", 6},      {"t", 8},      {"e", 8},      {" ", 8},
        {"l", 5}, {"o", 8}, {"f", 3},      {"r", 5},      {"a", 4},      {"-", 2},
        {"b", 4}, {"u", 3}, {"g", 3},      {"z", 1},      {"q", 1},      {"T", 3},
        {"O", 3}, {"K", 2}, {"\u212A", 1}, {"\u0130", 1}, {"\u2014", 1}, {"\u00E9", 1}};
    // Bytes where no keyword can start...
    const std::vector<std::pair<std::string_view, int>> sparse{
        {"x", 20}, {"7", 10}, {"\u0436", 10}, {"\u2014", 2}, {"q", 2}, {"o", 1}};
    // ...and a few keywords, in any case, some only once lowercased exactly.
    const std::string_view inserts[] = {"SkI", "test ", "Look for",     "a-b",
                                        "eSt", "kit",   "\u212Ait",     "sk\u0130",
                                        "bug", "zQ",    "LOOKING GLASS"};
    const std::size_t sizes[] = {0,  1,  2,  3,   5,   33,   34,   35,
                                 63, 64, 65, 100, 600, 4000, 9000, 40000};
    std::vector<std::size_t> outcomes(kGroups.size() + 1);
    for (bool is_dense : {true, false}) {
        for (std::size_t size : sizes) {
            for (std::size_t round = 0; round < 12; ++round) {
                std::string text = random_text(rng, size, is_dense ? dense : sparse);
                for (std::size_t k = 0; !is_dense && k < round % 4 && !text.empty(); ++k) {
                    text.insert(rng() % text.size(), inserts[rng() % std::size(inserts)]);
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

// A long text with no place a keyword could start, then one keyword at each place near its
// end or near a multiple of 32 bytes, in any case: the filter's blocks and its last bytes.
TEST(KeywordScan, KeywordsAtEveryPlaceOfASparseText) {
    const KeywordScan scan(kGroups);
    const std::string base(3000, 'x');
    for (std::string_view keyword : {"BUG", "zq", "lOOk foR", "\u212Ait"}) {
        for (std::size_t at = 0; at + keyword.size() <= base.size(); ++at) {
            if (at % 32 > 3 && at % 32 < 29 && at + 64 < base.size()) continue;
            std::string text = base;
            text.replace(at, keyword.size(), keyword);
            ASSERT_EQ(scan.first_group(text), reference(text)) << keyword << " at " << at;
        }
    }
}

}  // namespace
}  // namespace talvorin
