// Rule table and matching of the keyword classifier.
#include "intent.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "request_reader.hpp"

namespace talvorin {
namespace {

struct Rule {
    Intent intent;
    float confidence;
    const char* reason;
    std::initializer_list<std::string_view> keywords;
};

const Rule kRules[] = {
    {Intent::Shell,
     0.8f,
     "Matched shell-related keywords",
     {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
      "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
    {Intent::Meta,
     0.9f,
     "Matched meta-question keywords",
     {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
    {Intent::SimpleCode,
     0.7f,
     "Matched simple code keywords",
     {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
      "one-liner", "shorten", "simplify"}},
    {Intent::Debug,
     0.75f,
     "Matched debug/error keywords",
     {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it",
      "debug"}},
    {Intent::Vision,
     0.8f,
     "Matched vision-related keywords",
     {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
      "see the"}},
    {Intent::Review,
     0.7f,
     "Matched review/analysis keywords",
     {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
    {Intent::Architecture,
     0.7f,
     "Matched architecture/design keywords",
     {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
      "implement", "plan "}},
    {Intent::Exploration,
     0.7f,
     "Matched exploration/understanding keywords",
     {"how does", "how does this work", "where is", "find where", "understand", "explain",
      "document", "show me the"}},
};

IntentClassification unknown(const char* reason) {
    return {reason, 0.3f, Intent::Unknown};
}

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

// Every keyword of every rule in one automaton (Aho-Corasick, as a full transition table over
// the bytes the keywords use): one pass over the text finds the first rule, in table order,
// one of whose keywords occurs in it, which is what testing each keyword in turn finds.
//
// States are numbered so that the states where no keyword ends come first and the others
// follow in groups by rule, the last rule's lowest: a state at a higher row than another
// matches no later rule. The highest row a scan visits therefore names the first rule found,
// and the scan keeps a running maximum rather than looking each state's rule up. Above them
// all is the end of a byte sequence that lowercases to other bytes: reaching it sends the
// text to the exact, slower lowercasing scan.
class KeywordMatcher {
public:
    KeywordMatcher() {
        bool ends_in_i = false;  // some keyword ends in "i"
        for (const auto& r : kRules) {
            for (auto keyword : r.keywords) {
                for (char ch : keyword) add_symbol(static_cast<unsigned char>(ch));
                longest_ = std::max(longest_, keyword.size());
                ends_in_i = ends_in_i || keyword.ends_with('i');
            }
        }
        // The two sequences that lowercase to other than one byte each (see
        // for_each_lowered). Read as bytes, U+0130 only ends what it follows, as its lowercase
        // form does unless a keyword ends in "i".
        std::vector<std::string_view> escapes{"\xE2\x84\xAA"};
        if (ends_in_i) escapes.push_back("\xC4\xB0");
        for (auto e : escapes) {
            for (char ch : e) add_symbol(static_cast<unsigned char>(ch));
        }
        // The trie's rows span only the bytes the keywords use (-1: no child yet).
        std::vector<std::int32_t> trie(symbols_, -1);
        std::vector<std::size_t> rule_at(1, kNone);
        for (std::size_t r = 0; r < std::size(kRules); ++r) {
            for (auto keyword : kRules[r].keywords) {
                std::size_t s = 0;
                for (char ch : keyword) {
                    std::size_t at = s * symbols_ + symbol_[static_cast<unsigned char>(ch)];
                    if (trie[at] < 0) {
                        trie[at] = static_cast<std::int32_t>(rule_at.size());
                        trie.resize(trie.size() + symbols_, -1);
                        rule_at.push_back(kNone);
                    }
                    s = static_cast<std::size_t>(trie[at]);
                }
                rule_at[s] = std::min(rule_at[s], r);
            }
        }
        build(trie, rule_at, escapes);
        for (unsigned c = 0; c < 256; ++c) folded_[c] = symbol_[c >= 'A' && c <= 'Z' ? c + 32 : c];
    }

    // The index of the first rule with a keyword in `text` lowercased, or kNone.
    std::size_t first_rule(std::string_view text) const {
        // Lowercased by table, a long text as interleaved runs; only where the table scan met
        // a sequence that lowercases to other bytes is the text read again, lowercased exactly.
        std::uint32_t highest = scan_bytes(text);
        if (highest == escape_row_) highest = scan_lowered(text);
        return highest < first_match_row_ ? kNone : rule_of_state_[highest / symbols_];
    }

    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

private:
    // Each scan returns the highest row it visited.
    std::uint32_t scan_lowered(std::string_view text) const {
        // Locals, so that no store in the loop can alias the tables.
        const std::uint16_t* next = next_.data();
        const std::uint8_t* symbol = symbol_.data();
        const std::uint32_t first_rule_row = first_rule_row_;
        std::uint32_t highest = 0;
        std::uint32_t row = 0;  // the current state's row of the table
        for_each_lowered(text, [&](unsigned char c) {
            row = next[row + symbol[c]];
            highest = std::max(highest, row);
            return highest < first_rule_row;  // nothing can come before the first rule
        });
        return highest;
    }

    // Text without those sequences, lowercased by table. A long text goes in blocks of kRuns
    // parts, one run over each part, the runs interleaved so that their table lookups
    // overlap. A run goes on past its part by one keyword's length less one, so that a keyword
    // starting in the part is seen whole; which rule comes first does not depend on where in
    // the text its keyword is, so the runs' results combine. Blocks of long parts first, then
    // of short ones, then what is left (all of a short message) in one run.
    std::uint32_t scan_bytes(std::string_view text) const {
        const auto* at = reinterpret_cast<const unsigned char*>(text.data());
        const auto* end = at + text.size();
        std::uint32_t highest = scan_blocks<1024>(at, end, 0);
        if (highest >= first_rule_row_) return highest;
        highest = scan_blocks<64>(at, end, highest);
        const std::uint16_t* next = next_.data();
        const std::uint8_t* symbol = folded_.data();
        for (std::uint32_t row = 0; at != end; ++at) {
            row = next[row + symbol[*at]];
            highest = std::max(highest, row);
        }
        return highest;
    }

    // Scans the blocks of `Part`-byte parts that fit before `end` from `at`, which it moves
    // past them. A fixed part length puts every run's next byte at a fixed distance from one
    // pointer.
    template <std::size_t Part>
    std::uint32_t scan_blocks(const unsigned char*& at, const unsigned char* end,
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
            if (highest >= first_rule_row_) break;
        }
        return highest;
    }

    void add_symbol(unsigned char c) {
        if (symbol_[c] == 0) symbol_[c] = static_cast<std::uint8_t>(symbols_++);
    }

    // Breadth first: each state's transitions and matched rule follow from its failure link.
    // Transitions hold the target's row offset, so the scan needs no multiplication; the
    // states are then renumbered in the order the scan's maximum relies on.
    void build(const std::vector<std::int32_t>& trie, std::vector<std::size_t> rule_at,
               const std::vector<std::string_view>& escapes) {
        std::size_t n = rule_at.size();
        std::vector<std::size_t> next(n * symbols_, 0);
        std::vector<std::size_t> fail(n, 0);
        std::vector<std::size_t> queue{0};
        for (std::size_t head = 0; head < queue.size(); ++head) {
            std::size_t s = queue[head];
            if (s != 0) rule_at[s] = std::min(rule_at[s], rule_at[fail[s]]);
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
        add_escapes(next, rule_at, escapes);
        n = rule_at.size();
        // Row offsets must fit the 16-bit table entries.
        if (n * symbols_ > std::numeric_limits<std::uint16_t>::max()) std::abort();
        // Non-matching states first (the root, which matches nothing, stays 0), then the
        // matching ones by rule, last rule first, then the escape's end above them all; a
        // stable sort keeps the rest in order.
        const std::size_t escape_end = n - 1;
        std::vector<std::size_t> order(n);
        for (std::size_t s = 0; s < n; ++s) order[s] = s;
        auto rank = [&](std::size_t s) {
            return s == escape_end       ? std::size(kRules) + 1
                   : rule_at[s] == kNone ? 0
                                         : std::size(kRules) - rule_at[s];
        };
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
        std::vector<std::size_t> index(n);
        for (std::size_t i = 0; i < n; ++i) index[order[i]] = i;
        next_.assign(n * symbols_, 0);
        rule_of_state_.assign(n, kNone);
        first_match_row_ = first_rule_row_ = escape_row_ =
            static_cast<std::uint32_t>((n - 1) * symbols_);
        for (std::size_t i = n; i-- > 0;) {
            std::size_t s = order[i];
            for (std::size_t c = 0; c < symbols_; ++c) {
                next_[i * symbols_ + c] =
                    static_cast<std::uint16_t>(index[next[s * symbols_ + c]] * symbols_);
            }
            rule_of_state_[i] = rule_at[s];
            auto row = static_cast<std::uint32_t>(i * symbols_);
            if (rule_at[s] != kNone) first_match_row_ = row;
            if (rule_at[s] == 0) first_rule_row_ = row;
        }
    }

    // States that follow the bytes of each escape sequence and otherwise behave as the root
    // (no keyword holds such bytes, so reading one leads to the root), the last of them the
    // sequence's end, reached from its last byte. That end is one state for all sequences,
    // added last.
    void add_escapes(std::vector<std::size_t>& next, std::vector<std::size_t>& rule_at,
                     const std::vector<std::string_view>& escapes) {
        auto sym = [&](char ch) { return symbol_[static_cast<unsigned char>(ch)]; };
        auto add_state = [&] {
            rule_at.push_back(kNone);
            next.resize(next.size() + symbols_);
            return rule_at.size() - 1;
        };
        const std::size_t keyword_states = rule_at.size();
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
        }
        for (std::size_t s = keyword_states; s < rule_at.size(); ++s) {
            std::copy_n(next.begin(), symbols_, next.begin() + s * symbols_);
        }
        for (std::size_t i = 0; i < escapes.size(); ++i) {
            for (std::size_t j = 0; j < prefixes[i].size(); ++j) {
                std::size_t to = j + 1 < prefixes[i].size() ? prefixes[i][j + 1] : end;
                next[prefixes[i][j] * symbols_ + sym(escapes[i][j + 1])] = to;
            }
        }
    }

    static constexpr std::size_t kRuns = 8;
    std::array<std::uint8_t, 256> symbol_{};  // 0: a byte no keyword holds
    std::array<std::uint8_t, 256> folded_{};  // symbol_ of the byte's ASCII lowercase
    std::size_t longest_ = 1;
    std::uint32_t symbols_ = 1;
    std::vector<std::uint16_t> next_;
    std::vector<std::size_t> rule_of_state_;  // the first rule a keyword ending there is of
    std::uint32_t first_match_row_ = 0;       // the lowest row where some keyword ends
    std::uint32_t first_rule_row_ = 0;        // the lowest row where a first rule's keyword ends
    std::uint32_t escape_row_ = 0;            // the row of an escape sequence's end, the highest
};

const KeywordMatcher& matcher() {
    static const KeywordMatcher m;
    return m;
}

}  // namespace

std::string_view intent_name(Intent intent) {
    switch (intent) {
        case Intent::Shell: return "SHELL";
        case Intent::SimpleCode: return "SIMPLE_CODE";
        case Intent::Debug: return "DEBUG";
        case Intent::Architecture: return "ARCHITECTURE";
        case Intent::Exploration: return "EXPLORATION";
        case Intent::Review: return "REVIEW";
        case Intent::Meta: return "META";
        case Intent::Vision: return "VISION";
        case Intent::Unknown: return "UNKNOWN";
    }
    return "UNKNOWN";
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

IntentClassification FastClassifier::classify_fast(const ChatCompletionRequest& request) {
    // Chat reads its last user message; the other protocols the last turn the user typed in.
    const auto& messages = request.messages;
    const bool chat = request.protocol() == Protocol::Chat;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (chat ? it->role == MessageRole::User : it->user_text) {
            // A string without escapes is its own text: read in place, not decoded into a copy.
            // Every escape decodes to fewer bytes than it takes, so a string is free of them
            // when its decoded length (a chat message's text length) is its raw length.
            std::string_view raw = request.bytes(it->content);
            if (chat && raw.size() > 2 && raw.front() == '"' && raw.back() == '"' &&
                it->text_length == raw.size() - 2) {
                return classify_text(raw.substr(1, raw.size() - 2));
            }
            MessageContent content = content_of(request, *it);
            return classify_content(&content);
        }
    }
    return classify_content(nullptr);
}

IntentClassification FastClassifier::classify_content(const MessageContent* last_user) {
    if (last_user == nullptr) return unknown("No user message found");
    const auto& content = *last_user;
    if (content.is_parts ? content.parts.empty() : content.text.empty()) {
        return unknown("No user message found");
    }
    return content.is_parts ? classify_text(content.text_content()) : classify_text(content.text);
}

IntentClassification FastClassifier::classify_text(std::string_view text) {
    std::size_t first = matcher().first_rule(text);
    if (first == KeywordMatcher::kNone) return unknown("No patterns matched, using default");
    const auto& rule = kRules[first];
    return {rule.reason, rule.confidence, rule.intent};
}

}  // namespace talvorin
