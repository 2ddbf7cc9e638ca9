// The rule table of the keyword classifier and the reading of the last user message.
#include "intent.hpp"

#include <vector>

#include "keyword_scan.hpp"
#include "protocols/reader.hpp"

namespace talvorin {
namespace {

struct Rule {
    Intent intent;
    float confidence;
    const char* reason;
    // The keyword arrays behind these lists live as long as kRules, because the table is a
    // namespace-scope aggregate initialized with braces.
    std::initializer_list<std::string_view> keywords;
};

// A rule's position is also its group number in the keyword scan, and classify_text uses the
// scan's result as an index here. Rules can be moved or added without touching other code, but
// moving them changes those numbers.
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

// The confidence lies below the lowest in the rule table, 0.7. `reason` is kept as a view, so pass
// a string literal.
IntentClassification unknown(const char* reason) {
    return {reason, 0.3f, Intent::Unknown};
}

// The rules' keywords, searched together.
const KeywordScan& keyword_scan() {
    static const KeywordScan scan = [] {
        std::vector<KeywordGroup> groups;
        // Groups are added in table order and none is skipped, which keeps group numbers equal to
        // rule indexes.
        for (const auto& r : kRules) groups.emplace_back(r.keywords.begin(), r.keywords.size());
        return KeywordScan(groups);
    }();
    return scan;
}

}  // namespace

// The call is made for its side effect: it initializes the static scan, which later calls find
// ready.
void prepare_intent_scan() {
    keyword_scan();
}

// Walks the enum's values from 0 to Unknown, so Unknown has to stay last and the values without
// gaps; an intent placed after it would not be found. The match is case-sensitive: "shell" gives
// nothing.
std::optional<Intent> intent_from_name(std::string_view name) {
    for (int i = 0; i <= static_cast<int>(Intent::Unknown); ++i) {
        auto intent = static_cast<Intent>(i);
        if (intent_name(intent) == name) return intent;
    }
    return std::nullopt;
}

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
    // Reached only by a value that is no enumerator. The switch has no default, which lets the
    // compiler warn when a new intent lacks a name.
    return "UNKNOWN";
}

IntentClassification FastClassifier::classify_fast(const ChatCompletionRequest& request) {
    // Chat reads its last user message; the other protocols the last turn the user typed in.
    const auto& messages = request.messages;
    // Chat messages are picked by role, those of other protocols by their user_text mark. The
    // search runs from the end, so the newest match decides.
    const bool chat = !request.protocol().typed_user_turns;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (chat ? it->role == MessageRole::User : it->user_text) {
            // A string without escapes is its own text: read in place, not decoded into a copy.
            // Every escape decodes to fewer bytes than it takes, so a string is free of them
            // when its decoded length (a chat message's text length) is its raw length.
            std::string_view raw = request.bytes(it->content);
            // For "fix it" the raw form has 8 bytes and the text 6, so it is read in place. A
            // string written as a\nb takes 6 raw bytes with its quotes but decodes to 3, not 4,
            // and goes through the decoder. The empty string, 2 raw bytes, is left to
            // classify_content, which treats it as no message.
            if (chat && raw.size() > 2 && raw.front() == '"' && raw.back() == '"' &&
                it->text_length == raw.size() - 2) {
                return classify_text(raw.substr(1, raw.size() - 2));
            }
            // The decoded copy lives only for this call; the result holds no view of it, as its
            // reason is a fixed text.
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
    std::size_t first = keyword_scan().first_group(text);
    if (first == KeywordScan::kNone) return unknown("No patterns matched, using default");
    const auto& rule = kRules[first];
    return {rule.reason, rule.confidence, rule.intent};
}

}  // namespace talvorin
