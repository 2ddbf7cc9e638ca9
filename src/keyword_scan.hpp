// Groups of keywords searched in one pass over a text: which group, in order, is the first
// with a keyword that stands as a word in the text lowercased for matching.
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

// How a byte of UTF-8 text counts for word boundaries. A character is a word character (a
// letter or a digit) or not by its first byte: ASCII letters and digits, and the lead bytes
// of the letters of most scripts (Latin, Greek, Cyrillic, Hebrew, Arabic, Indic, kana, CJK
// ideographs, Hangul; combining marks, which belong to the letter before them) are word
// bytes. Not word bytes: other ASCII, 0xC2 (Latin-1 punctuation and signs, the no-break
// space), 0xE2 (general punctuation, curly quotes, dashes, arrows, mathematical signs, box
// drawing), 0xEF (fullwidth punctuation, the byte-order mark), 0xF0 (emoji) and bytes that
// begin no character. A continuation byte continues the character its lead began.
enum class ByteClass : std::uint8_t { Other, Word, Continues };
ByteClass byte_class(unsigned char byte);

using KeywordGroup = std::span<const std::string_view>;

// Every keyword of every group in one automaton (Aho-Corasick, as a full transition table over
// the bytes the keywords use): one pass over a text finds the first group one of whose
// keywords it holds as a word, which is what testing each keyword in turn finds. A keyword
// matches where it starts at a word boundary (no word character before it, or the text's
// start) and, when its last character is a letter or digit, ends at one (no word character
// after it, or the text's end). Keywords are lowercase ASCII.
class KeywordScan {
public:
    explicit KeywordScan(std::span<const KeywordGroup> groups);

    // The index of the first group with a keyword in `text` lowercased, or kNone.
    std::size_t first_group(std::string_view text) const;

    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

private:
    class WordBefore;
    struct Build;
    struct Pairs;
    std::uint32_t scan_lowered(std::string_view text) const;
    std::uint32_t scan_bytes(const unsigned char* begin, const unsigned char* at,
                             const unsigned char* end) const;
    template <std::size_t Part>
    std::uint32_t scan_blocks(const unsigned char*& at, const unsigned char* end,
                              std::uint32_t highest, WordBefore& before) const;
    std::uint32_t scan_filtered(std::string_view text) const;
    std::uint32_t walk(const unsigned char* at, const unsigned char* end, std::uint32_t row) const;
    std::uint32_t root_row(bool word_before) const { return word_before ? root_word_row_ : 0; }
    void add_symbol(unsigned char c);
    Pairs pair_states(const Build& b, const std::vector<std::size_t>& next) const;
    void build(const Build& b);

    static constexpr std::size_t kRuns = 8;
    // The one sequence that lowercases to bytes of another class: U+212A KELVIN SIGN begins
    // with the lead byte of punctuation but is a letter. U+0130 lowercases to "i" and U+0307,
    // word characters both as the letter was, and no keyword can end at that "i", as a mark
    // follows it: its lowercasing changes no match.
    static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
    std::array<std::uint8_t, 256> symbol_{};  // 0-2: a byte no keyword holds, by its class
    std::array<std::uint8_t, 256> folded_{};  // symbol_ of the byte's ASCII lowercase
    std::array<ByteClass, 256> class_{};      // byte_class of each byte
    std::size_t groups_ = 0;
    std::size_t longest_ = 1;  // the most bytes a match reads, the one after a keyword too
    std::uint32_t symbols_ = 3;
    std::vector<std::uint16_t> next_;          // the automaton's transitions, as row offsets
    std::vector<std::uint16_t> trie_;          // the keywords' own links only; 0: none
    std::vector<std::size_t> group_of_state_;  // the first group a keyword ending there is of
    std::uint32_t root_word_row_ = 0;          // the start after a word character
    std::uint32_t first_match_row_ = 0;        // the lowest row where some keyword ends
    std::uint32_t first_group_row_ = 0;        // the lowest row where a first group's keyword ends
    std::uint32_t escape_row_ = 0;             // the lowest row of an escape sequence's end
    KeywordFilter filter_;  // in front of the table scan, where the processor can run it
};

}  // namespace talvorin
