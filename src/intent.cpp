// Rule table and matching of the keyword classifier.
#include "intent.hpp"

#include <cstring>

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

bool contains(std::string_view text, std::string_view keyword) {
    return memmem(text.data(), text.size(), keyword.data(), keyword.size()) != nullptr;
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
    // U+0130 is the only character that grows (2 bytes to 3), so 3/2 of the input suffices.
    std::string out(text.size() + text.size() / 2, '\0');
    std::size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p != end) {
        unsigned char c = *p;
        if (c < 0x80) {
            out[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++p;
        } else if (c == 0xE2 && end - p >= 3 && p[1] == 0x84 && p[2] == 0xAA) {
            out[n++] = 'k';  // U+212A KELVIN SIGN
            p += 3;
        } else if (c == 0xC4 && end - p >= 2 && p[1] == 0xB0) {
            out[n++] = 'i';  // U+0130 lowercases to "i" + U+0307
            out[n++] = static_cast<char>(0xCC);
            out[n++] = static_cast<char>(0x87);
            p += 2;
        } else {
            out[n++] = static_cast<char>(c);
            ++p;
        }
    }
    out.resize(n);
    return out;
}

IntentClassification FastClassifier::classify_fast(const ChatCompletionRequest& request) {
    const auto& messages = request.messages;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role == MessageRole::User) {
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
    std::string lowered = content.is_parts ? lowercase_for_matching(content.text_content())
                                           : lowercase_for_matching(content.text);
    for (const auto& rule : kRules) {
        for (auto keyword : rule.keywords) {
            if (contains(lowered, keyword)) return {rule.reason, rule.confidence, rule.intent};
        }
    }
    return unknown("No patterns matched, using default");
}

}  // namespace talvorin
