// Groups of keywords searched in one pass over a text: which group, in order, is the first
// with a keyword in the text lowercased for matching.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keyword_filter.hpp"

namespace talvorin {

// Lowercases for keyword matching. Keywords are lowercase ASCII and matched by bytes, so only
// characters whose lowercase form holds ASCII can take part in a match: A-Z, U+212A KELVIN
// SIGN (to "k") and U+0130 (to "i" and U+0307). Every other character lowercases to non-ASCII
// bytes, which no keyword contains, so copying it unchanged gives the same matches as full
// Unicode lowercasing.
std::string lowercase_for_matching(std::string_view text);

using KeywordGroup = std::span<const std::string_view>;

// Every keyword of every group in one automaton (Aho-Corasick, as a full transition table over
// the bytes the keywords use): one pass over a text finds the first group one of whose
// keywords it holds, which is what testing each keyword in turn finds. Keywords are lowercase
// ASCII.
class KeywordScan {
public:
    explicit KeywordScan(std::span<const KeywordGroup> groups);

    // The index of the first group with a keyword in `text` lowercased, or kNone.
    std::size_t first_group(std::string_view text) const;

    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

private:
    std::uint32_t scan_lowered(std::string_view text) const;
    std::uint32_t scan_bytes(std::string_view text) const;
    template <std::size_t Part>
    std::uint32_t scan_blocks(const unsigned char*& at, const unsigned char* end,
                              std::uint32_t highest) const;
    std::uint32_t scan_filtered(std::string_view text) const;
    std::uint32_t walk(const unsigned char* at, const unsigned char* end) const;
    void add_symbol(unsigned char c);
    void build(std::vector<std::int32_t> trie, std::vector<std::size_t> group_at,
               const std::vector<std::string_view>& escapes);
    void add_escapes(std::vector<std::size_t>& next, std::vector<std::int32_t>& trie,
                     std::vector<std::size_t>& group_at,
                     const std::vector<std::string_view>& escapes);

    static constexpr std::size_t kRuns = 8;
    std::array<std::uint8_t, 256> symbol_{};  // 0: a byte no keyword holds
    std::array<std::uint8_t, 256> folded_{};  // symbol_ of the byte's ASCII lowercase
    std::size_t groups_ = 0;
    std::size_t longest_ = 1;
    std::uint32_t symbols_ = 1;
    std::vector<std::uint16_t> next_;          // the automaton's transitions, as row offsets
    std::vector<std::uint16_t> trie_;          // the keywords' own links only; 0: none
    std::vector<std::size_t> group_of_state_;  // the first group a keyword ending there is of
    std::uint32_t first_match_row_ = 0;        // the lowest row where some keyword ends
    std::uint32_t first_group_row_ = 0;        // the lowest row where a first group's keyword ends
    std::uint32_t escape_row_ = 0;             // the row of an escape sequence's end, the highest
    KeywordFilter filter_;  // in front of the table scan, where the processor can run it
};

}  // namespace talvorin
