// The keyword classifier: group order, boundaries, case and the two "no user message" forms.
#include <gtest/gtest.h>

#include "intent.hpp"

namespace talvorin {
namespace {

ChatMessage msg(MessageRole role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content = MessageContent::from_text(std::move(text));
    return m;
}

IntentClassification classify_text(const std::string& text) {
    std::vector<ChatMessage> messages{msg(MessageRole::User, text)};
    return FastClassifier::classify_fast(messages);
}

TEST(Classifier, RulesAndOverlaps) {
    struct Case {
        const char* text;
        Intent intent;
        float confidence;
    };
    const Case cases[] = {
        {"Find where the config is loaded", Intent::Shell, 0.8f},
        {"Fix the crash in main", Intent::SimpleCode, 0.7f},
        {"There is an error in line 3", Intent::SimpleCode, 0.7f},
        {"It throws an error", Intent::Debug, 0.75f},
        {"what is the latest version", Intent::Shell, 0.8f},
        {"list all tools available", Intent::Shell, 0.8f},
        {"WHO ARE YOU", Intent::Meta, 0.9f},
        {"please run", Intent::Unknown, 0.3f},
        {"please run it", Intent::Shell, 0.8f},
        {"a screenshot", Intent::Vision, 0.8f},
        {"security review", Intent::Review, 0.7f},
        {"refactor this", Intent::Architecture, 0.7f},
        {"explain this", Intent::Exploration, 0.7f},
        {"hello there", Intent::Unknown, 0.3f},
        // U+212A KELVIN SIGN lowercases to k; U+0130 to i + U+0307
        {"loo\xE2\x84\xAA for it", Intent::Shell, 0.8f},
        {"WHO ARE YOU\xC4\xB0", Intent::Meta, 0.9f},
        {"caf\xC3\x89 FIX me", Intent::SimpleCode, 0.7f},
    };
    for (const auto& c : cases) {
        auto r = classify_text(c.text);
        EXPECT_EQ(r.intent, c.intent) << c.text;
        EXPECT_EQ(r.confidence, c.confidence) << c.text;
    }
    auto meta = classify_text("who are you");
    EXPECT_EQ(meta.reason, "Matched meta-question keywords");
    EXPECT_EQ(intent_name(meta.intent), "META");
}

TEST(Classifier, LastUserMessageAndEmptyForms) {
    std::vector<ChatMessage> none{msg(MessageRole::System, "run tests"), msg(MessageRole::Assistant, "ls ")};
    auto r = FastClassifier::classify_fast(none);
    EXPECT_EQ(r.intent, Intent::Unknown);
    EXPECT_EQ(r.confidence, 0.3f);
    EXPECT_EQ(r.reason, "No user message found");
    EXPECT_EQ(FastClassifier::classify_fast({}).reason, "No user message found");

    std::vector<ChatMessage> last_empty{msg(MessageRole::User, "run tests"), msg(MessageRole::User, "")};
    EXPECT_EQ(FastClassifier::classify_fast(last_empty).reason, "No user message found");

    ChatMessage empty_parts;
    empty_parts.content.is_parts = true;
    EXPECT_EQ(FastClassifier::classify_fast(std::vector{empty_parts}).reason, "No user message found");

    ChatMessage images = empty_parts;
    ContentPart img;
    img.type = ContentPart::Type::ImageUrl;
    images.content.parts = {img};
    EXPECT_EQ(FastClassifier::classify_fast(std::vector{images}).reason,
              "No patterns matched, using default");

    // No match across parts: "see" + "\n" + "the".
    ChatMessage split = empty_parts;
    ContentPart a;
    a.text = "please see";
    ContentPart b;
    b.text = "the thing";
    split.content.parts = {a, b};
    EXPECT_EQ(FastClassifier::classify_fast(std::vector{split}).intent, Intent::Unknown);
}

TEST(Classifier, LowercaseReduction) {
    EXPECT_EQ(lowercase_for_matching("ABC \xE2\x84\xAA \xC4\xB0 \xC3\x89"),
              "abc k i\xCC\x87 \xC3\x89");
}

}  // namespace
}  // namespace talvorin
