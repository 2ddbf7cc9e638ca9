// The keyword automaton and its scans.
//
// States are numbered so that the states where no keyword ends come first and the others
// follow in groups, the last group's lowest: a state at a higher row than another matches no
// later group. The highest row a scan visits therefore names the first group found, and a
// scan keeps a running maximum rather than looking each state's group up. Above them all is
// the end of a byte sequence that lowercases to other bytes: reaching it sends the text to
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

}  // namespace

std::string lowercase_for_matching(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);  // U+0130 grows from 2 bytes to 3
    for_each_lowered(text, [&](unsigned char c) {
        out += static_cast<char>(c);
        return true;
    });
    return out;
}

namespace {

// The two sequences that lowercase to other than one byte each (see for_each_lowered). Read
// as bytes, U+0130 only ends what it follows, as its lowercase form does unless a keyword
// ends in "i".
std::vector<std::string_view> escapes_for(std::span<const KeywordGroup> groups) {
    std::vector<std::string_view> escapes{"\xE2\x84\xAA"};
    bool ends_in_i = std::any_of(groups.begin(), groups.end(), [](KeywordGroup group) {
        return std::any_of(group.begin(), group.end(),
                           [](std::string_view k) { return k.ends_with('i'); });
    });
    if (ends_in_i) escapes.push_back("\xC4\xB0");
    return escapes;
}

// What the filter looks for: every keyword, and the escape sequences.
std::vector<std::string_view> filter_patterns(std::span<const KeywordGroup> groups) {
    std::vector<std::string_view> patterns = escapes_for(groups);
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
    for (auto group : groups) {
        for (auto keyword : group) {
            for (char ch : keyword) add_symbol(static_cast<unsigned char>(ch));
            longest_ = std::max(longest_, keyword.size());
        }
    }
    const std::vector<std::string_view> escapes = escapes_for(groups);
    for (auto e : escapes) {
        for (char ch : e) add_symbol(static_cast<unsigned char>(ch));
    }
    // The trie's rows span only the bytes the keywords use (-1: no child yet).
    std::vector<std::int32_t> trie(symbols_, -1);
    std::vector<std::size_t> group_at(1, kNone);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (auto keyword : groups[g]) {
            std::size_t s = 0;
            for (char ch : keyword) {
                std::size_t at = s * symbols_ + symbol_[static_cast<unsigned char>(ch)];
                if (trie[at] < 0) {
                    trie[at] = static_cast<std::int32_t>(group_at.size());
                    trie.resize(trie.size() + symbols_, -1);
                    group_at.push_back(kNone);
                }
                s = static_cast<std::size_t>(trie[at]);
            }
            group_at[s] = std::min(group_at[s], g);
        }
    }
    build(std::move(trie), std::move(group_at), escapes);
    for (unsigned c = 0; c < 256; ++c) folded_[c] = symbol_[c >= 'A' && c <= 'Z' ? c + 32 : c];
}

std::size_t KeywordScan::first_group(std::string_view text) const {
    // Lowercased by table; only where that scan met a sequence that lowercases to other bytes
    // is the text read again, lowercased exactly.
    std::uint32_t highest = filter_.available() ? scan_filtered(text) : scan_bytes(text);
    if (highest == escape_row_) highest = scan_lowered(text);
    return highest < first_match_row_ ? kNone : group_of_state_[highest / symbols_];
}

// Each scan returns the highest row it visited.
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
    return highest;
}

// A long text goes in blocks of kRuns parts, one run over each part, the runs interleaved so
// that their table lookups overlap. A run goes on past its part by one keyword's length less
// one, so that a keyword starting in the part is seen whole; which group comes first does not
// depend on where in the text its keyword is, so the runs' results combine. Blocks of long
// parts first, then of short ones, then what is left (all of a short text) in one run.
std::uint32_t KeywordScan::scan_bytes(std::string_view text) const {
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = at + text.size();
    std::uint32_t highest = scan_blocks<1024>(at, end, 0);
    if (highest >= first_group_row_) return highest;
    highest = scan_blocks<64>(at, end, highest);
    const std::uint16_t* next = next_.data();
    const std::uint8_t* symbol = folded_.data();
    for (std::uint32_t row = 0; at != end; ++at) {
        row = next[row + symbol[*at]];
        highest = std::max(highest, row);
    }
    return highest;
}

// Scans the blocks of `Part`-byte parts that fit before `end` from `at`, which it moves past
// them. A fixed part length puts every run's next byte at a fixed distance from one pointer.
template <std::size_t Part>
std::uint32_t KeywordScan::scan_blocks(const unsigned char*& at, const unsigned char* end,
                                       std::uint32_t highest) const {
    const std::uint16_t* next = next_.data();
    const std::uint8_t* symbol = folded_.data();
    const std::size_t over = longest_ - 1;
    while (static_cast<std::size_t>(end - at) >= kRuns * Part + over) {
        std::array<std::uint32_t, kRuns> row{};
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
    std::uint32_t highest = 0;
    std::size_t walks = 0;
    for (;;) {
        std::uint32_t places = 0;
        at = filter_.next(at, end, places);
        if (places == 0) break;
        walks += static_cast<std::size_t>(std::popcount(places));
        for (; places != 0; places &= places - 1) {
            highest = std::max(highest, walk(at + std::countr_zero(places), end));
        }
        if (highest >= first_group_row_) return highest;
        at += KeywordFilter::kBlock;
        if (walks > static_cast<std::size_t>(at - begin) / kWalkEvery + kWalkAllowance) break;
    }
    // The rest (the last few bytes, or a dense text) from the root: every keyword that starts
    // before it was walked.
    auto rest =
        std::string_view(reinterpret_cast<const char*>(at), static_cast<std::size_t>(end - at));
    return std::max(highest, scan_bytes(rest));
}

std::uint32_t KeywordScan::walk(const unsigned char* at, const unsigned char* end) const {
    const std::uint16_t* trie = trie_.data();
    const std::uint8_t* symbol = folded_.data();
    std::uint32_t highest = 0;
    for (std::uint32_t row = 0; at != end; ++at) {
        row = trie[row + symbol[*at]];
        if (row == 0) break;
        highest = std::max(highest, row);
    }
    return highest;
}

void KeywordScan::add_symbol(unsigned char c) {
    if (symbol_[c] == 0) symbol_[c] = static_cast<std::uint8_t>(symbols_++);
}

// Breadth first: each state's transitions and matched group follow from its failure link.
// Transitions hold the target's row offset, so the scan needs no multiplication; the states
// are then renumbered in the order the scan's maximum relies on.
void KeywordScan::build(std::vector<std::int32_t> trie, std::vector<std::size_t> group_at,
                        const std::vector<std::string_view>& escapes) {
    std::size_t n = group_at.size();
    std::vector<std::size_t> next(n * symbols_, 0);
    std::vector<std::size_t> fail(n, 0);
    std::vector<std::size_t> queue{0};
    for (std::size_t head = 0; head < queue.size(); ++head) {
        std::size_t s = queue[head];
        if (s != 0) group_at[s] = std::min(group_at[s], group_at[fail[s]]);
        for (std::size_t c = 1; c < symbols_; ++c) {
            std::size_t via_fail = s == 0 ? 0 : next[fail[s] * symbols_ + c];
            if (std::int32_t child = trie[s * symbols_ + c]; child >= 0) {
                fail[static_cast<std::size_t>(child)] = via_fail;
                next[s * symbols_ + c] = static_cast<std::size_t>(child);
                queue.push_back(static_cast<std::size_t>(child));
            } else {
                next[s * symbols_ + c] = via_fail;
            }
        }
    }
    add_escapes(next, trie, group_at, escapes);
    n = group_at.size();
    // Row offsets must fit the 16-bit table entries.
    if (n * symbols_ > std::numeric_limits<std::uint16_t>::max()) std::abort();
    // Non-matching states first (the root, which matches nothing, stays 0), then the matching
    // ones by group, last group first, then the escapes' end above them all; a stable sort
    // keeps the rest in order.
    const std::size_t escape_end = n - 1;
    std::vector<std::size_t> order(n);
    for (std::size_t s = 0; s < n; ++s) order[s] = s;
    auto rank = [&](std::size_t s) {
        return s == escape_end ? groups_ + 1 : group_at[s] == kNone ? 0 : groups_ - group_at[s];
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    std::vector<std::size_t> index(n);
    for (std::size_t i = 0; i < n; ++i) index[order[i]] = i;
    next_.assign(n * symbols_, 0);
    trie_.assign(n * symbols_, 0);
    group_of_state_.assign(n, kNone);
    first_match_row_ = first_group_row_ = escape_row_ =
        static_cast<std::uint32_t>((n - 1) * symbols_);
    for (std::size_t i = n; i-- > 0;) {
        std::size_t s = order[i];
        for (std::size_t c = 0; c < symbols_; ++c) {
            next_[i * symbols_ + c] =
                static_cast<std::uint16_t>(index[next[s * symbols_ + c]] * symbols_);
            if (std::int32_t child = trie[s * symbols_ + c]; child > 0) {
                trie_[i * symbols_ + c] =
                    static_cast<std::uint16_t>(index[static_cast<std::size_t>(child)] * symbols_);
            }
        }
        group_of_state_[i] = group_at[s];
        auto row = static_cast<std::uint32_t>(i * symbols_);
        if (group_at[s] != kNone) first_match_row_ = row;
        if (group_at[s] == 0) first_group_row_ = row;
    }
}

// States that follow the bytes of each escape sequence and otherwise behave as the root (no
// keyword holds such bytes, so reading one leads to the root), the last of them the sequence's
// end, reached from its last byte; in the trie the sequence is one more keyword. That end is
// one state for all sequences, added last.
void KeywordScan::add_escapes(std::vector<std::size_t>& next, std::vector<std::int32_t>& trie,
                              std::vector<std::size_t>& group_at,
                              const std::vector<std::string_view>& escapes) {
    auto sym = [&](char ch) { return symbol_[static_cast<unsigned char>(ch)]; };
    const std::size_t keyword_states = group_at.size();
    auto add_state = [&] {
        group_at.push_back(kNone);
        next.resize(next.size() + symbols_);
        trie.resize(trie.size() + symbols_, -1);
        return group_at.size() - 1;
    };
    std::vector<std::vector<std::size_t>> prefixes;  // each sequence's states, by length
    for (auto e : escapes) {
        auto& states = prefixes.emplace_back();
        for (std::size_t j = 1; j < e.size(); ++j) states.push_back(add_state());
    }
    std::size_t end = add_state();
    for (std::size_t i = 0; i < escapes.size(); ++i) {
        for (std::size_t s = 0; s < keyword_states; ++s) {
            next[s * symbols_ + sym(escapes[i][0])] = prefixes[i][0];
        }
        trie[sym(escapes[i][0])] = static_cast<std::int32_t>(prefixes[i][0]);
    }
    for (std::size_t s = keyword_states; s < group_at.size(); ++s) {
        std::copy_n(next.begin(), symbols_,
                    next.begin() + static_cast<std::ptrdiff_t>(s * symbols_));
    }
    for (std::size_t i = 0; i < escapes.size(); ++i) {
        for (std::size_t j = 0; j < prefixes[i].size(); ++j) {
            std::size_t to = j + 1 < prefixes[i].size() ? prefixes[i][j + 1] : end;
            std::size_t at = prefixes[i][j] * symbols_ + sym(escapes[i][j + 1]);
            next[at] = to;
            trie[at] = static_cast<std::int32_t>(to);
        }
    }
}

}  // namespace talvorin
