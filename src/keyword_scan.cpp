// The keyword automaton and its scans.
//
// A word boundary is read as one more symbol, B, standing between a word character and one
// that is not, before a word at the text's start and after one at its end. A keyword is
// spelled the same way (B before a leading letter or digit, at each change between word and
// other characters inside it, and after a trailing letter or digit, there followed by each way
// a non-word character can begin), so finding it as a plain substring of the text so spelled
// finds it as a word. The table reads the real bytes only: its states are pairs of a state of
// that automaton and whether the last character was a word character, and a byte of the other
// class takes the B transition first, in the same lookup.
//
// States are numbered so that the states where no keyword ends come first and the others
// follow in groups, the last group's lowest: a state at a higher row than another matches no
// later group. The highest row a scan visits therefore names the first group found, and a
// scan keeps a running maximum rather than looking each state's group up. Above them all are
// the ends of a byte sequence that lowercases to other bytes: reaching one sends the text to
// the exact, slower lowercasing scan.
#include "keyword_scan.hpp"

#include <algorithm>
#include <bit>

namespace talvorin {
namespace {

// Feeds `f` the bytes of `text` lowercased for matching (see lowercase_for_matching) while it
// returns true.
template <class F>
void for_each_lowered(std::string_view text, F&& f) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p != end) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (!f(static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c))) return;
            ++p;
        } else if (c == 0xE2 && end - p >= 3 && p[1] == 0x84 && p[2] == 0xAA) {
            if (!f('k')) return;  // U+212A KELVIN SIGN
            p += 3;
        } else if (c == 0xC4 && end - p >= 2 && p[1] == 0xB0) {
            // U+0130 lowercases to "i" + U+0307
            if (!f('i') || !f(0xCC) || !f(0x87)) return;
            p += 2;
        } else {
            if (!f(c)) return;
            ++p;
        }
    }
}

// A dense text (prose, code) offers a place to look at every few bytes, where one table scan
// of the rest costs less than a walk from each: the filter gives way to it past one walk per
// this many bytes (and a start allowance).
constexpr std::size_t kWalkEvery = 16;
constexpr std::size_t kWalkAllowance = 32;

// Symbols 0-2 are the bytes no keyword holds, by class (in ByteClass order); 0, a non-word
// byte, also stands for the text's end.
constexpr std::uint8_t kOtherSymbol = 0;

bool is_ascii_word(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

ByteClass byte_class(unsigned char byte) {
    if (byte < 0x80) return is_ascii_word(byte) ? ByteClass::Word : ByteClass::Other;
    if (byte < 0xC0) return ByteClass::Continues;
    switch (byte) {
        case 0xC0:
        case 0xC1:  // begin no character
        case 0xC2:  // U+0080-00BF
        case 0xE2:  // U+2000-2FFF
        case 0xEF:  // U+F000-FFFF
        case 0xF0:  // U+10000-3FFFF, of which emoji are the most written
            return ByteClass::Other;
        default: return byte <= 0xF4 ? ByteClass::Word : ByteClass::Other;
    }
}

std::string lowercase_for_matching(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);  // U+0130 grows from 2 bytes to 3
    for_each_lowered(text, [&](unsigned char c) {
        out += static_cast<char>(c);
        return true;
    });
    return out;
}

std::size_t KeywordScan::first_group(std::string_view text) const {
    // Lowercased by table; only where that scan met a sequence that lowercases to other bytes
    // is the text read again, lowercased exactly.
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    std::uint32_t highest =
        filter_.available() ? scan_filtered(text) : scan_bytes(begin, begin, begin + text.size());
    if (highest >= escape_row_) highest = scan_lowered(text);
    return highest < first_match_row_ ? kNone : group_of_state_[highest / symbols_];
}

// Whether the character before each of a rising series of places in a text is a word
// character: a continuation byte is read back to its lead, and no further back than the last
// place asked about, whose answer holds across continuation bytes.
class KeywordScan::WordBefore {
public:
    WordBefore(const unsigned char* begin, const std::array<ByteClass, 256>& classes)
        : begin_(begin), known_(begin), class_(classes) {}

    bool operator()(const unsigned char* at) {
        if (at < known_) {  // not rising: from the start again
            known_ = begin_;
            word_ = false;
        }
        const unsigned char* p = at;
        while (p != known_ && class_[p[-1]] == ByteClass::Continues) --p;
        if (p != known_) word_ = class_[p[-1]] == ByteClass::Word;
        known_ = at;
        return word_;
    }

private:
    const unsigned char* begin_;
    const unsigned char* known_;
    bool word_ = false;  // before the text's start: no word
    const std::array<ByteClass, 256>& class_;
};

// Each scan returns the highest row it visited. A scan that reaches the text's end reads one
// more non-word byte: a keyword that ends the text ends at a word boundary.
std::uint32_t KeywordScan::scan_lowered(std::string_view text) const {
    // Locals, so that no store in the loop can alias the tables.
    const std::uint16_t* next = next_.data();
    const std::uint8_t* symbol = symbol_.data();
    const std::uint32_t first_group_row = first_group_row_;
    std::uint32_t highest = 0;
    std::uint32_t row = 0;  // the current state's row of the table
    for_each_lowered(text, [&](unsigned char c) {
        row = next[row + symbol[c]];
        highest = std::max(highest, row);
        return highest < first_group_row;  // nothing can come before the first group
    });
    return std::max<std::uint32_t>(highest, next[row + kOtherSymbol]);
}

// A long text goes in blocks of kRuns parts, one run over each part, the runs interleaved so
// that their table lookups overlap. A run starts in the state for the character before its
// part and goes on past the part by the longest match's bytes less one, so that a keyword
// starting in the part is seen whole with the byte after it; which group comes first does not
// depend on where in the text its keyword is, so the runs' results combine. Blocks of long
// parts first, then of short ones, then what is left (all of a short text) in one run.
std::uint32_t KeywordScan::scan_bytes(const unsigned char* begin, const unsigned char* at,
                                      const unsigned char* end) const {
    WordBefore before(begin, class_);
    std::uint32_t highest = scan_blocks<1024>(at, end, 0, before);
    if (highest >= first_group_row_) return highest;
    highest = scan_blocks<64>(at, end, highest, before);
    const std::uint16_t* next = next_.data();
    const std::uint8_t* symbol = folded_.data();
    std::uint32_t row = root_row(before(at));
    for (; at != end; ++at) {
        row = next[row + symbol[*at]];
        highest = std::max(highest, row);
    }
    return std::max<std::uint32_t>(highest, next[row + kOtherSymbol]);
}

// Scans the blocks of `Part`-byte parts that fit before `end` from `at`, which it moves past
// them. A fixed part length puts every run's next byte at a fixed distance from one pointer.
template <std::size_t Part>
std::uint32_t KeywordScan::scan_blocks(const unsigned char*& at, const unsigned char* end,
                                       std::uint32_t highest, WordBefore& before) const {
    const std::uint16_t* next = next_.data();
    const std::uint8_t* symbol = folded_.data();
    const std::size_t over = longest_ - 1;
    while (static_cast<std::size_t>(end - at) >= kRuns * Part + over) {
        // Full-width rows, so that the lookups need no widening.
        std::array<std::size_t, kRuns> row{};
        std::size_t top = highest;
        for (std::size_t k = 0; k < kRuns; ++k) row[k] = root_row(before(at + k * Part));
        for (const unsigned char* p = at; p != at + Part + over; ++p) {
            for (std::size_t k = 0; k < kRuns; ++k) {
                row[k] = next[row[k] + symbol[p[k * Part]]];
                top = std::max(top, row[k]);
            }
        }
        highest = static_cast<std::uint32_t>(top);
        at += kRuns * Part;
        if (highest >= first_group_row_) break;
    }
    return highest;
}

// The filter names the places where a keyword may start; from each, a walk along the
// keywords' own links finds the keywords that do. A text where no keyword could start (one
// byte repeated, digits, most scripts but Latin) costs the filter alone.
std::uint32_t KeywordScan::scan_filtered(std::string_view text) const {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    const unsigned char* at = begin;
    WordBefore before(begin, class_);
    std::uint32_t highest = 0;
    std::size_t walks = 0;
    for (;;) {
        std::uint32_t places = 0;
        at = filter_.next(at, end, places);
        if (places == 0) break;
        walks += static_cast<std::size_t>(std::popcount(places));
        for (; places != 0; places &= places - 1) {
            const unsigned char* place = at + std::countr_zero(places);
            highest = std::max(highest, walk(place, end, root_row(before(place))));
        }
        if (highest >= first_group_row_) return highest;
        at += KeywordFilter::kBlock;
        if (walks > static_cast<std::size_t>(at - begin) / kWalkEvery + kWalkAllowance) break;
    }
    // The rest (the last few bytes, or a dense text) from its start: every keyword that starts
    // before it was walked.
    return std::max(highest, scan_bytes(begin, at, end));
}

std::uint32_t KeywordScan::walk(const unsigned char* at, const unsigned char* end,
                                std::uint32_t row) const {
    const std::uint16_t* trie = trie_.data();
    const std::uint8_t* symbol = folded_.data();
    std::uint32_t highest = 0;
    for (; at != end; ++at) {
        row = trie[row + symbol[*at]];
        if (row == 0) return highest;
        highest = std::max(highest, row);
    }
    return std::max<std::uint32_t>(highest, trie[row + kOtherSymbol]);
}

}  // namespace talvorin
