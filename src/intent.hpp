// The keyword classifier: one intent for the last user message, by fixed rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types.hpp"

namespace talvorin {

enum class Intent {
    Shell,
    SimpleCode,
    Debug,
    Architecture,
    Exploration,
    Review,
    Meta,
    Vision,
    Unknown,
};

// "SHELL", "SIMPLE_CODE", …
std::string_view intent_name(Intent intent);
// The intent of a name `intent_name` gives (exactly), if any.
std::optional<Intent> intent_from_name(std::string_view name);
// Builds the keyword automaton now (a few milliseconds), so that no request waits for it.
void prepare_intent_scan();

struct IntentClassification {
    std::string_view reason;  // a fixed text of the rule table
    float confidence = 0.0f;
    Intent intent = Intent::Unknown;
};

struct FastClassifier {
    // Reads the last message whose role is "user".
    static IntentClassification classify_fast(const ChatCompletionRequest& request);
    // The same rules over the text of that message; null when there is none.
    static IntentClassification classify_content(const MessageContent* content);
    // The rules over one non-empty text.
    static IntentClassification classify_text(std::string_view text);
};

}  // namespace talvorin
