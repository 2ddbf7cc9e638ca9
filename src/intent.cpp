// Rule table and matching of the keyword classifier.
#include "intent.hpp"

#include <algorithm>
#include <array>
#include <bit>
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
class KeywordMatcher {
public:
    KeywordMatcher() {
        for (const auto& r : kRules) {
            for (auto keyword : r.keywords) {
                for (char ch : keyword) add_symbol(static_cast<unsigned char>(ch));
                longest_ = std::max(longest_, keyword.size());
            }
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
        build(trie, rule_at);
        for (unsigned c = 0; c < 256; ++c) folded_[c] = symbol_[c >= 'A' && c <= 'Z' ? c + 32 : c];
    }

    // The index of the first rule with a keyword in `text` lowercased, or kNone.
    std::size_t first_rule(std::string_view text) const {
        // Only two sequences lowercase to other than one byte each; text without their lead
        // bytes is scanned as four interleaved runs, which the processor overlaps.
        bool bytewise = text.find('\xE2') == std::string_view::npos &&
                        text.find('\xC4') == std::string_view::npos;
        std::uint32_t best = !bytewise                 ? scan_lowered(text)
                             : text.size() >= kSplitAt ? scan_split(text)
                                                       : scan_bytes(text);
        return best == kNoRule ? kNone : best;
    }

    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

private:
    std::uint32_t scan_lowered(std::string_view text) const {
        // Locals, so that no store in the loop can alias the tables.
        const std::uint16_t* next = next_.data();
        const std::uint8_t* rule = rule_.data();
        const std::uint8_t* symbol = symbol_.data();
        std::uint32_t best = kNoRule;
        std::uint32_t row = 0;  // the current state's row of the table
        for_each_lowered(text, [&](unsigned char c) {
            row = next[row + symbol[c]];
            best = std::min<std::uint32_t>(best, rule[row]);
            return best != 0;  // nothing can come before the first rule
        });
        return best;
    }

    // Text without those sequences, in one run that lowercases by table: what most
    // messages, short ones, cost.
    std::uint32_t scan_bytes(std::string_view text) const {
        const std::uint16_t* next = next_.data();
        const std::uint8_t* rule = rule_.data();
        const std::uint8_t* symbol = folded_.data();
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        std::uint32_t best = kNoRule;
        std::uint32_t row = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            row = next[row + symbol[p[i]]];
            best = std::min<std::uint32_t>(best, rule[row]);
        }
        return best;
    }

    // Four runs over quarters of the text, each started early by the longest keyword's length
    // so that a keyword across a boundary is still seen whole by one of them. Which rule comes
    // first does not depend on where in the text its keyword is, so the runs' results combine.
    std::uint32_t scan_split(std::string_view text) const {
        const std::uint16_t* next = next_.data();
        const std::uint8_t* mask = mask_.data();
        const std::uint8_t* symbol = folded_.data();
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t quarter = text.size() / 4;
        const std::size_t early = longest_ - 1;
        const unsigned char* p0 = bytes;
        const unsigned char* p1 = bytes + quarter - early;
        const unsigned char* p2 = bytes + 2 * quarter - early;
        const unsigned char* p3 = bytes + 3 * quarter - early;
        std::uint32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
        // One bit per rule seen; the lowest is the first rule.
        unsigned seen = 0;
        for (std::size_t i = 0; i < quarter;) {
            std::size_t stop = std::min(quarter, i + 256);
            for (; i < stop; ++i) {
                r0 = next[r0 + symbol[p0[i]]];
                r1 = next[r1 + symbol[p1[i]]];
                r2 = next[r2 + symbol[p2[i]]];
                r3 = next[r3 + symbol[p3[i]]];
                seen |= mask[r0] | mask[r1] | mask[r2] | mask[r3];
            }
            if (seen & 1) return 0;
        }
        // The first run began at the text's start and has read its quarter; the others began
        // `early` bytes before theirs and still owe that many (the last, the remainder too).
        auto finish = [&](std::uint32_t row, const unsigned char* p, const unsigned char* end) {
            for (; p < end; ++p) {
                row = next[row + symbol[*p]];
                seen |= mask[row];
            }
        };
        finish(r1, p1 + quarter, bytes + 2 * quarter);
        finish(r2, p2 + quarter, bytes + 3 * quarter);
        finish(r3, p3 + quarter, bytes + text.size());
        return seen == 0 ? kNoRule : static_cast<std::uint32_t>(std::countr_zero(seen));
    }

    void add_symbol(unsigned char c) {
        if (symbol_[c] == 0) symbol_[c] = static_cast<std::uint8_t>(symbols_++);
    }

    // Breadth first: each state's transitions and matched rule follow from its failure link.
    // Transitions hold the target's row offset and rules are indexed by row offset, so the
    // scan needs no multiplication.
    void build(const std::vector<std::int32_t>& trie, std::vector<std::size_t> rule_at) {
        std::size_t n = rule_at.size();
        // Row offsets must fit the 16-bit table entries.
        if (n * symbols_ > std::numeric_limits<std::uint16_t>::max()) std::abort();
        next_.assign(n * symbols_, 0);
        for (std::size_t& r : rule_at) r = std::min<std::size_t>(r, kNoRule);
        std::vector<std::size_t> fail(n, 0);
        std::vector<std::size_t> queue{0};
        for (std::size_t head = 0; head < queue.size(); ++head) {
            std::size_t s = queue[head];
            if (s != 0) rule_at[s] = std::min(rule_at[s], rule_at[fail[s]]);
            for (std::size_t c = 1; c < symbols_; ++c) {
                std::size_t via_fail = s == 0 ? 0 : next_[fail[s] * symbols_ + c];
                if (std::int32_t child = trie[s * symbols_ + c]; child >= 0) {
                    fail[static_cast<std::size_t>(child)] = via_fail;
                    next_[s * symbols_ + c] = static_cast<std::uint16_t>(child);
                    queue.push_back(static_cast<std::size_t>(child));
                } else {
                    next_[s * symbols_ + c] = static_cast<std::uint16_t>(via_fail);
                }
            }
        }
        for (auto& target : next_) target = static_cast<std::uint16_t>(target * symbols_);
        rule_.assign(n * symbols_, kNoRule);
        mask_.assign(n * symbols_, 0);
        for (std::size_t s = 0; s < n; ++s) {
            rule_[s * symbols_] = static_cast<std::uint8_t>(rule_at[s]);
            if (rule_at[s] != kNoRule)
                mask_[s * symbols_] = static_cast<std::uint8_t>(1u << rule_at[s]);
        }
    }

    static constexpr std::uint8_t kNoRule = 0xFF;
    // Below this the split scan's set-up costs more than it saves.
    static constexpr std::size_t kSplitAt = 4096;
    std::array<std::uint8_t, 256> symbol_{};  // 0: a byte no keyword holds
    std::array<std::uint8_t, 256> folded_{};  // symbol_ of the byte's ASCII lowercase
    std::size_t longest_ = 1;
    std::uint32_t symbols_ = 1;
    std::vector<std::uint16_t> next_;
    std::vector<std::uint8_t> rule_;
    std::vector<std::uint8_t> mask_;  // rule_ as a bit, for the split scan
    static_assert(std::size(kRules) <= 8, "the split scan keeps one bit per rule in a byte");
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
            std::string_view raw = request.bytes(it->content);
            if (chat && raw.size() > 2 && raw.front() == '"' && raw.back() == '"' &&
                raw.find('\\') == std::string_view::npos) {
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
