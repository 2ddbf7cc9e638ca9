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
#include <cstdlib>
#include <utility>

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

// The one sequence that lowercases to bytes of another class: U+212A KELVIN SIGN begins with
// the lead byte of punctuation but is a letter. U+0130 lowercases to "i" and U+0307, word
// characters both as the letter was, and no keyword can end at that "i", as a mark follows
// it: its lowercasing changes no match.
constexpr std::string_view kKelvin = "\xE2\x84\xAA";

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

// The keywords spelled with B (see above), and the escape sequence, as a trie over the real
// symbols and B, the last.
struct KeywordScan::Build {
    static constexpr std::size_t kEscapeEnd = std::numeric_limits<std::size_t>::max() - 1;
    std::size_t alphabet = 0;
    std::vector<std::int32_t> child;  // -1: none
    std::vector<std::size_t> out;     // the first group ending there, kEscapeEnd or kNone

    explicit Build(std::size_t symbols) : alphabet(symbols + 1) { add_state(); }
    std::uint32_t boundary() const { return static_cast<std::uint32_t>(alphabet - 1); }
    std::size_t add_state() {
        child.resize(child.size() + alphabet, -1);
        out.push_back(kNone);
        return out.size() - 1;
    }
    void add(std::span<const std::uint32_t> symbols, std::size_t group) {
        std::size_t s = 0;
        for (std::uint32_t c : symbols) {
            std::size_t at = s * alphabet + c;
            if (child[at] < 0) child[at] = static_cast<std::int32_t>(add_state());
            s = static_cast<std::size_t>(child[at]);
        }
        out[s] = std::min(out[s], group);
    }
};

namespace {

// What the filter looks for: every keyword, and the escape sequence.
std::vector<std::string_view> filter_patterns(std::span<const KeywordGroup> groups) {
    std::vector<std::string_view> patterns{kKelvin};
    for (auto group : groups) {
        for (auto keyword : group) {
            if (!keyword.empty()) patterns.push_back(keyword);
        }
    }
    return patterns;
}

}  // namespace

KeywordScan::KeywordScan(std::span<const KeywordGroup> groups)
    : groups_(groups.size()), filter_(filter_patterns(groups)) {
    for (unsigned c = 0; c < 256; ++c) class_[c] = byte_class(static_cast<unsigned char>(c));
    for (auto group : groups) {
        for (auto keyword : group) {
            for (char ch : keyword) add_symbol(static_cast<unsigned char>(ch));
        }
    }
    for (char ch : kKelvin) add_symbol(static_cast<unsigned char>(ch));
    std::vector<ByteClass> class_of(symbols_);
    for (unsigned c = 0; c < 256; ++c) {
        if (symbol_[c] == 0) symbol_[c] = static_cast<std::uint8_t>(class_[c]);
        class_of[symbol_[c]] = class_[c];
    }
    auto sym = [&](char ch) -> std::uint32_t { return symbol_[static_cast<unsigned char>(ch)]; };
    // The ways a non-word character can begin. A KELVIN SIGN begins as punctuation does but is
    // a letter: a byte after its lead ends a keyword only once the character is another.
    std::vector<std::vector<std::uint32_t>> endings;
    for (std::uint32_t s = 0; s < symbols_; ++s) {
        if (class_of[s] == ByteClass::Other && s != sym(kKelvin[0])) endings.push_back({s});
    }
    for (std::size_t j = 1; j < kKelvin.size(); ++j) {
        for (std::uint32_t s = 0; s < symbols_; ++s) {
            if (class_of[s] != ByteClass::Continues || s == sym(kKelvin[j])) continue;
            auto& e = endings.emplace_back();
            for (std::size_t i = 0; i < j; ++i) e.push_back(sym(kKelvin[i]));
            e.push_back(s);
        }
    }
    Build b(symbols_);
    // A pattern that begins with a non-word byte is also spelled with the B that stands before
    // it after a word character, for the walks along the trie's own links.
    auto add = [&](std::vector<std::uint32_t> spelled, std::size_t group) {
        b.add(spelled, group);
        if (spelled.front() != b.boundary() && class_of[spelled.front()] == ByteClass::Other) {
            spelled.insert(spelled.begin(), b.boundary());
            b.add(spelled, group);
        }
        auto real = std::count_if(spelled.begin(), spelled.end(),
                                  [&](std::uint32_t c) { return c != b.boundary(); });
        longest_ = std::max(longest_, static_cast<std::size_t>(real));
    };
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (auto keyword : groups[g]) {
            std::vector<std::uint32_t> spelled;
            bool word = false;  // an empty keyword matches nothing
            for (char ch : keyword) {
                bool now = is_ascii_word(static_cast<unsigned char>(ch));
                if (now != word) spelled.push_back(b.boundary());
                spelled.push_back(sym(ch));
                word = now;
            }
            if (spelled.empty()) continue;
            if (!word) add(spelled, g);
            spelled.push_back(b.boundary());
            for (const auto& e : endings) {
                if (!word) break;
                auto whole = spelled;
                whole.insert(whole.end(), e.begin(), e.end());
                add(std::move(whole), g);
            }
        }
    }
    std::vector<std::uint32_t> escape;
    for (char ch : kKelvin) escape.push_back(sym(ch));
    add(escape, Build::kEscapeEnd);
    build(b);
    for (unsigned c = 0; c < 256; ++c) folded_[c] = symbol_[c >= 'A' && c <= 'Z' ? c + 32 : c];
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
        std::array<std::uint32_t, kRuns> row{};
        for (std::size_t k = 0; k < kRuns; ++k) row[k] = root_row(before(at + k * Part));
        for (const unsigned char* p = at; p != at + Part + over; ++p) {
            for (std::size_t k = 0; k < kRuns; ++k) {
                row[k] = next[row[k] + symbol[p[k * Part]]];
                highest = std::max(highest, row[k]);
            }
        }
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

void KeywordScan::add_symbol(unsigned char c) {
    if (symbol_[c] == 0) symbol_[c] = static_cast<std::uint8_t>(symbols_++);
}

namespace {

// The Aho-Corasick automaton of a trie: breadth first, each state's transitions and first
// group follow from its failure link.
std::vector<std::size_t> complete(const std::vector<std::int32_t>& child,
                                  std::vector<std::size_t>& out, std::size_t alphabet) {
    std::vector<std::size_t> next(child.size(), 0);
    std::vector<std::size_t> fail(out.size(), 0);
    std::vector<std::size_t> queue{0};
    for (std::size_t head = 0; head < queue.size(); ++head) {
        std::size_t s = queue[head];
        if (s != 0) out[s] = std::min(out[s], out[fail[s]]);
        for (std::size_t c = 0; c < alphabet; ++c) {
            std::size_t via_fail = s == 0 ? 0 : next[fail[s] * alphabet + c];
            if (std::int32_t to = child[s * alphabet + c]; to >= 0) {
                fail[static_cast<std::size_t>(to)] = via_fail;
                next[s * alphabet + c] = static_cast<std::size_t>(to);
                queue.push_back(static_cast<std::size_t>(to));
            } else {
                next[s * alphabet + c] = via_fail;
            }
        }
    }
    return next;
}

}  // namespace

// The table's states are pairs (state, the last character was a word character), reached from
// the root after a non-word character or none; a byte of the other class than the last
// character's goes through B first, and a continuation byte keeps the class. The keywords'
// own links are paired the same way. The states are then renumbered in the order the scan's
// maximum relies on.
void KeywordScan::build(const Build& b) {
    std::vector<std::size_t> out = b.out;
    const std::size_t alphabet = b.alphabet;
    const std::uint32_t boundary = b.boundary();
    const std::vector<std::size_t> next = complete(b.child, out, alphabet);
    std::vector<ByteClass> class_of(symbols_);
    for (unsigned c = 0; c < 256; ++c) class_of[symbol_[c]] = class_[c];
    std::vector<std::size_t> index(out.size() * 2, kNone);
    std::vector<std::size_t> pairs;  // state * 2 + word
    auto visit = [&](std::size_t pair) {
        if (index[pair] == kNone) {
            index[pair] = pairs.size();
            pairs.push_back(pair);
        }
        return index[pair];
    };
    visit(0);
    visit(1);
    std::vector<std::size_t> pair_next, pair_trie;
    for (std::size_t head = 0; head < pairs.size(); ++head) {
        const std::size_t s = pairs[head] / 2;
        const bool word = pairs[head] % 2 != 0;
        for (std::uint32_t c = 0; c < symbols_; ++c) {
            const bool now =
                class_of[c] == ByteClass::Continues ? word : class_of[c] == ByteClass::Word;
            std::size_t via = now != word ? next[s * alphabet + boundary] : s;
            pair_next.push_back(visit(next[via * alphabet + c] * 2 + now));
            std::int32_t link =
                now != word ? b.child[s * alphabet + boundary] : static_cast<std::int32_t>(s);
            if (link >= 0) link = b.child[static_cast<std::size_t>(link) * alphabet + c];
            pair_trie.push_back(link < 0 ? kNone : visit(static_cast<std::size_t>(link) * 2 + now));
        }
    }
    const std::size_t n = pairs.size();
    // Row offsets must fit the 16-bit table entries.
    if (n * symbols_ > std::numeric_limits<std::uint16_t>::max()) std::abort();
    // Non-matching states first (the root after no word, which matches nothing, stays 0), then
    // the matching ones by group, last group first, then the escape's ends above them all; a
    // stable sort keeps the rest in order.
    auto out_of = [&](std::size_t p) { return out[pairs[p] / 2]; };
    auto rank = [&](std::size_t p) {
        std::size_t o = out_of(p);
        return o == Build::kEscapeEnd ? groups_ + 1 : o == kNone ? 0 : groups_ - o;
    };
    std::vector<std::size_t> order(n);
    for (std::size_t p = 0; p < n; ++p) order[p] = p;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return rank(x) < rank(y); });
    std::vector<std::size_t> row_of(n);
    for (std::size_t i = 0; i < n; ++i) row_of[order[i]] = i * symbols_;
    next_.assign(n * symbols_, 0);
    trie_.assign(n * symbols_, 0);
    group_of_state_.assign(n, kNone);
    const auto none = static_cast<std::uint32_t>(n * symbols_);
    first_match_row_ = first_group_row_ = escape_row_ = none;
    for (std::size_t i = n; i-- > 0;) {
        const std::size_t p = order[i];
        for (std::size_t c = 0; c < symbols_; ++c) {
            next_[i * symbols_ + c] =
                static_cast<std::uint16_t>(row_of[pair_next[p * symbols_ + c]]);
            if (std::size_t to = pair_trie[p * symbols_ + c]; to != kNone) {
                trie_[i * symbols_ + c] = static_cast<std::uint16_t>(row_of[to]);
            }
        }
        const std::size_t o = out_of(p);
        const auto row = static_cast<std::uint32_t>(i * symbols_);
        if (o == Build::kEscapeEnd) {
            escape_row_ = row;
            continue;
        }
        group_of_state_[i] = o;
        if (o != kNone) first_match_row_ = row;
        if (o == 0) first_group_row_ = row;
    }
    first_group_row_ = std::min(first_group_row_, escape_row_);
    root_word_row_ = static_cast<std::uint32_t>(row_of[1]);
}

}  // namespace talvorin
