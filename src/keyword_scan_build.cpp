// The construction of the keyword automaton (see keyword_scan.cpp for how its scans read it):
// the keywords spelled with word boundaries, their trie and its Aho-Corasick completion, the
// pairs of a state and the last character's class, alike states merged, the rows numbered.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "keyword_scan.hpp"

namespace talvorin {

// The keywords spelled with B (see keyword_scan.cpp), and the escape sequence, as a trie over the
// real symbols and B, the last.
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
std::vector<std::string_view> filter_patterns(std::span<const KeywordGroup> groups,
                                              std::string_view escape) {
    std::vector<std::string_view> patterns{escape};
    for (auto group : groups) {
        for (auto keyword : group) {
            if (!keyword.empty()) patterns.push_back(keyword);
        }
    }
    return patterns;
}

}  // namespace

namespace {

// The ways a non-word character can begin, as symbols. A KELVIN SIGN begins as punctuation
// does but is a letter: a byte after its lead ends a keyword only once the character is
// another.
std::vector<std::vector<std::uint32_t>> non_word_starts(const std::vector<ByteClass>& class_of,
                                                        const std::vector<std::uint32_t>& kelvin) {
    std::vector<std::vector<std::uint32_t>> starts;
    for (std::uint32_t s = 0; s < class_of.size(); ++s) {
        if (class_of[s] == ByteClass::Other && s != kelvin[0]) starts.push_back({s});
    }
    for (std::size_t j = 1; j < kelvin.size(); ++j) {
        for (std::uint32_t s = 0; s < class_of.size(); ++s) {
            if (class_of[s] != ByteClass::Continues || s == kelvin[j]) continue;
            auto& e = starts.emplace_back(kelvin.begin(), kelvin.begin() + j);
            e.push_back(s);
        }
    }
    return starts;
}

}  // namespace

KeywordScan::KeywordScan(std::span<const KeywordGroup> groups)
    : groups_(groups.size()), filter_(filter_patterns(groups, kKelvin)) {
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
    std::vector<std::uint32_t> kelvin;
    for (char ch : kKelvin) kelvin.push_back(sym(ch));
    const auto endings = non_word_starts(class_of, kelvin);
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
            bool word = false;  // before the keyword: no word; an empty keyword matches nothing
            for (char ch : keyword) {
                bool now = byte_class(static_cast<unsigned char>(ch)) == ByteClass::Word;
                if (now != word) spelled.push_back(b.boundary());
                spelled.push_back(sym(ch));
                word = now;
            }
            if (!word) {
                if (!spelled.empty()) add(spelled, g);
                continue;
            }
            spelled.push_back(b.boundary());
            for (const auto& e : endings) {
                auto whole = spelled;
                whole.insert(whole.end(), e.begin(), e.end());
                add(std::move(whole), g);
            }
        }
    }
    add(kelvin, Build::kEscapeEnd);
    build(b);
    for (unsigned c = 0; c < 256; ++c) folded_[c] = symbol_[c >= 'A' && c <= 'Z' ? c + 32 : c];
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

// States that match the same and lead alike on every byte, in the table and along the
// keywords' own links, are one (the keywords' many endings after a trailing letter mostly
// are): the classes of `n` states, refined until stable, numbered by their first state, and
// their count. The first state, the root, stays a class of its own.
template <class Out>
std::pair<std::vector<std::size_t>, std::size_t> merge_alike(const std::vector<std::size_t>& next,
                                                             const std::vector<std::size_t>& trie,
                                                             std::size_t n, std::size_t symbols,
                                                             Out out_of) {
    std::vector<std::size_t> same(n);
    std::size_t count = 0;
    for (;;) {
        std::map<std::vector<std::size_t>, std::size_t> ids;
        std::vector<std::size_t> now(n);
        for (std::size_t p = 0; p < n; ++p) {
            std::vector<std::size_t> key{p == 0, count == 0 ? out_of(p) : same[p]};
            for (std::size_t c = 0; c < symbols; ++c) {
                std::size_t to = trie[p * symbols + c];
                key.push_back(same[next[p * symbols + c]]);
                key.push_back(to == std::numeric_limits<std::size_t>::max() ? to : same[to]);
            }
            now[p] = ids.emplace(std::move(key), ids.size()).first->second;
        }
        same.swap(now);
        if (ids.size() == count) return {same, count};
        count = ids.size();
    }
}

}  // namespace

// The states of the table: pairs (state, the last character was a word character), reached
// from the root after a non-word character or none, and their transitions, in the table and
// along the keywords' own links (kNone: none), by pair and symbol. A byte of the other class
// than the last character's goes through B first; a continuation byte keeps the class.
struct KeywordScan::Pairs {
    std::vector<std::size_t> states;  // state * 2 + word
    std::vector<std::size_t> next;
    std::vector<std::size_t> trie;
};

KeywordScan::Pairs KeywordScan::pair_states(const Build& b,
                                            const std::vector<std::size_t>& next) const {
    const std::size_t alphabet = b.alphabet;
    const std::uint32_t boundary = b.boundary();
    std::vector<ByteClass> class_of(symbols_);
    for (unsigned c = 0; c < 256; ++c) class_of[symbol_[c]] = class_[c];
    Pairs pairs;
    std::vector<std::size_t> index(b.out.size() * 2, kNone);
    auto visit = [&](std::size_t pair) {
        if (index[pair] == kNone) {
            index[pair] = pairs.states.size();
            pairs.states.push_back(pair);
        }
        return index[pair];
    };
    visit(0);
    visit(1);
    for (std::size_t head = 0; head < pairs.states.size(); ++head) {
        const std::size_t s = pairs.states[head] / 2;
        const bool word = pairs.states[head] % 2 != 0;
        for (std::uint32_t c = 0; c < symbols_; ++c) {
            const bool now =
                class_of[c] == ByteClass::Continues ? word : class_of[c] == ByteClass::Word;
            std::size_t via = now != word ? next[s * alphabet + boundary] : s;
            pairs.next.push_back(visit(next[via * alphabet + c] * 2 + now));
            std::int32_t link =
                now != word ? b.child[s * alphabet + boundary] : static_cast<std::int32_t>(s);
            if (link >= 0) link = b.child[static_cast<std::size_t>(link) * alphabet + c];
            pairs.trie.push_back(link < 0 ? kNone
                                          : visit(static_cast<std::size_t>(link) * 2 + now));
        }
    }
    return pairs;
}

// The pairs, alike ones merged, renumbered in the order the scan's maximum relies on: states
// where no keyword ends first (the root after no word, which matches nothing, stays 0), then
// the matching ones by group, last group first, then the escape's ends above them all; a
// stable sort keeps the rest in order.
void KeywordScan::build(const Build& b) {
    std::vector<std::size_t> out = b.out;
    const Pairs pairs = pair_states(b, complete(b.child, out, b.alphabet));
    auto out_of = [&](std::size_t p) { return out[pairs.states[p] / 2]; };
    const auto [same, n] =
        merge_alike(pairs.next, pairs.trie, pairs.states.size(), symbols_, out_of);
    // Row offsets must fit the 16-bit table entries.
    if (n * symbols_ > std::numeric_limits<std::uint16_t>::max()) std::abort();
    std::vector<std::size_t> first(n, kNone);  // a pair of each state
    for (std::size_t p = pairs.states.size(); p-- > 0;) first[same[p]] = p;
    auto rank = [&](std::size_t m) {
        std::size_t o = out_of(first[m]);
        return o == Build::kEscapeEnd ? groups_ + 1 : o == kNone ? 0 : groups_ - o;
    };
    std::vector<std::size_t> order(n);
    for (std::size_t m = 0; m < n; ++m) order[m] = m;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return rank(x) < rank(y); });
    std::vector<std::size_t> row_of(n);
    for (std::size_t i = 0; i < n; ++i) row_of[order[i]] = i * symbols_;
    next_.assign(n * symbols_, 0);
    trie_.assign(n * symbols_, 0);
    group_of_state_.assign(n, kNone);
    first_match_row_ = first_group_row_ = escape_row_ = static_cast<std::uint32_t>(n * symbols_);
    for (std::size_t i = n; i-- > 0;) {
        const std::size_t p = first[order[i]];
        for (std::size_t c = 0; c < symbols_; ++c) {
            next_[i * symbols_ + c] =
                static_cast<std::uint16_t>(row_of[same[pairs.next[p * symbols_ + c]]]);
            if (std::size_t to = pairs.trie[p * symbols_ + c]; to != kNone) {
                trie_[i * symbols_ + c] = static_cast<std::uint16_t>(row_of[same[to]]);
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
    root_word_row_ = static_cast<std::uint32_t>(row_of[same[1]]);
}

}  // namespace talvorin
