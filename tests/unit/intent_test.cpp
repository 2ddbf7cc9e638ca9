// The keyword classifier: group order, boundaries, case and the two "no user message" forms.
#include <gtest/gtest.h>

#include "intent.hpp"
#include "keyword_scan.hpp"
#include "protocols/reader.hpp"

namespace talvorin {
namespace {

IntentClassification classify_json(const std::string& messages) {
    auto r = decode_request(R"({"model":"m","messages":)" + messages + "}");
    EXPECT_TRUE(r) << messages;
    return r ? FastClassifier::classify_fast(*r) : IntentClassification{};
}

IntentClassification classify_text(const std::string& text) {
    auto content = MessageContent{.text = text};
    return FastClassifier::classify_content(&content);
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
        {"what is the latest version", Intent::SimpleCode, 0.7f},
        {"list all tools available", Intent::Unknown, 0.3f},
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
        {"WHO ARE YOU \xC4\xB0", Intent::Meta, 0.9f},
        {"WHO ARE YOU\xC4\xB0", Intent::Unknown, 0.3f},  // one word
        {"caf\xC3\x89 FIX me", Intent::SimpleCode, 0.7f},
        {"L\xC4\xB0ST THE files", Intent::Unknown, 0.3f},
        {"look \xE2\x80\x94 chec\xE2\x84\xAA this", Intent::Review, 0.7f},
        {"\xE2\x80\x94 build", Intent::Shell, 0.8f},
        // the earlier rule wins wherever its keyword stands in the text
        {"it crashed when I list the files", Intent::Shell, 0.8f},
        {"please explain the bug", Intent::Debug, 0.75f},
        {"an image, new feature", Intent::Vision, 0.8f},
        // keywords inside words match nothing; shared prefixes and overlaps
        {"xxbuildxx", Intent::Unknown, 0.3f},
        {"who are youtube", Intent::Unknown, 0.3f},
        {"how how does it go", Intent::Exploration, 0.7f},
        {"lis list thx", Intent::Unknown, 0.3f},
        {"err error", Intent::Debug, 0.75f},
    };
    for (const auto& c : cases) {
        auto r = classify_text(c.text);
        EXPECT_EQ(r.intent, c.intent) << c.text;
        EXPECT_EQ(r.confidence, c.confidence) << c.text;
    }
    // A long text is read to its end.
    auto tail = classify_text(std::string(1 << 20, 'a') + " who are you");
    EXPECT_EQ(tail.intent, Intent::Meta);
    auto meta = classify_text("who are you");
    EXPECT_EQ(meta.reason, "Matched meta-question keywords");
    EXPECT_EQ(intent_name(meta.intent), "META");
}

// A long text is read in parts: a keyword anywhere, across any part's boundary, in any case,
// is found, and so is a later rule's keyword beside an earlier one's. The keyword is tried
// across every multiple of 256 bytes, which covers however the scan splits the text, and its
// end.
TEST(Classifier, LongTextsAtEveryBoundary) {
    const std::size_t size = 3 * 8192 + 300;
    std::string text(size, 'x');
    // The second reads "check " only once its KELVIN SIGN is lowercased.
    for (auto [keyword, intent] : {std::pair{std::string(" Who Are You "), Intent::Meta},
                                   std::pair{std::string(" Chec\u212A "), Intent::Review}}) {
        for (std::size_t at = 0; at <= size; at += 256) {
            for (std::size_t back = 0; back <= keyword.size() + 1; ++back) {
                std::size_t from = std::min(at, size - keyword.size());
                if (back > from) continue;
                text.replace(from - back, keyword.size(), keyword);
                EXPECT_EQ(classify_text(text).intent, intent)
                    << keyword << " " << at << " " << back;
                text.replace(from - back, keyword.size(), keyword.size(), 'x');
            }
        }
    }
    // The earlier rule's keyword wins wherever the two are.
    struct Pair {
        std::string_view earlier, later;
        Intent intent;
    };
    for (Pair pair :
         {Pair{" build ", " design ", Intent::Shell}, Pair{" crash ", " design ", Intent::Debug},
          Pair{" crash ", " audit ", Intent::Debug}}) {
        for (std::size_t first : {std::size_t{10}, std::size_t{5000}, size - 7}) {
            for (std::size_t later : {std::size_t{100}, std::size_t{9000}, size - 20}) {
                std::string two(size, 'x');
                two.replace(later, pair.later.size(), pair.later);
                two.replace(first, pair.earlier.size(), pair.earlier);
                EXPECT_EQ(classify_text(two).intent, pair.intent)
                    << pair.earlier << " " << first << " " << later;
            }
        }
    }
    // A KELVIN SIGN reads as "k", also in a long text.
    std::string kelvin = std::string(9000, 'x') + " chec\u212A this";
    EXPECT_EQ(classify_text(kelvin).intent, Intent::Review);
    EXPECT_EQ(classify_text(std::string(9000, 'x')).intent, Intent::Unknown);
}

// Keywords match whole words: where a keyword starts after no letter or digit (or at the
// text's start) and, when it ends in a letter or digit, ends before none (or at the end).
TEST(Classifier, KeywordsMatchWords) {
    struct Case {
        const char* text;
        Intent intent;
    };
    const Case cases[] = {
        // still match
        {"list the files", Intent::Shell},
        {"ls -la", Intent::Shell},
        {"run the tests", Intent::Shell},
        {"Run tests", Intent::Shell},
        {"how many files", Intent::Shell},
        {"build", Intent::Shell},
        {"v2: build it", Intent::Shell},
        {"log_error here", Intent::Debug},  // an underscore is neither letter nor digit
        {"a bug\xF0\x9F\x90\x9B", Intent::Debug},
        {"\xE4\xBF\xAE\xE5\xA4\x8D bug\xEF\xBC\x8C\xE8\xB0\xA2\xE8\xB0\xA2", Intent::Debug},
        // keywords inside words do not
        {"what tools are available", Intent::Unknown},
        {"it calls the API", Intent::Unknown},
        {"the controls fail", Intent::Unknown},
        {"write a pathfinder script", Intent::Unknown},
        {"the pathfind step", Intent::Unknown},
        {"the latest release", Intent::Unknown},
        {"testing the parser", Intent::Unknown},
        {"the tests pass", Intent::Unknown},
        {"rebuild 2build build2", Intent::Unknown},
        {"caf\xC3\xA9"
         "build \xD0\xB6test",
         Intent::Unknown},
        {"\xE2\x84\xAA"
         "build",
         Intent::Unknown},  // KELVIN SIGN is a letter
        {"ls\xE2\x84\xAA", Intent::Unknown},
        // typographic prose: curly quotes, dashes and the no-break space are no letters
        {"\xE2\x80\x9Ctest\xE2\x80\x9D it", Intent::Shell},
        {"the parser\xE2\x80\x94"
         "build it",
         Intent::Shell},
        {"\xE2\x80\x94"
         "debug this",
         Intent::Debug},
        {"it crashed \xE2\x80\x94 see the log", Intent::Vision},
        {"please\xC2\xA0"
         "build",
         Intent::Shell},
        {"\xE2\x80\x98"
         "explain\xE2\x80\x99",
         Intent::Exploration},
        {"chec\xE2\x84\xAA this", Intent::Review},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_text(c.text).intent, c.intent) << c.text;
}

TEST(Classifier, LastUserMessageAndEmptyForms) {
    struct Case {
        const char* messages;
        const char* reason;
    };
    const Case cases[] = {
        {R"([{"role":"system","content":"run tests"},{"role":"assistant","content":"ls "}])",
         "No user message found"},
        {"[]", "No user message found"},
        {R"([{"role":"user","content":"run tests"},{"role":"user","content":""}])",
         "No user message found"},
        {R"([{"role":"user","content":"run tests"},{"role":"user","content":null}])",
         "No user message found"},
        {R"([{"role":"user","content":"run tests"},{"role":"user"}])", "No user message found"},
        {R"([{"role":"user","content":[]}])", "No user message found"},
        {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}}]}])",
         "No patterns matched, using default"},
        // no match across parts: "see" + "\n" + "the"
        {R"([{"role":"user","content":[{"type":"text","text":"please see"},{"type":"text","text":"the thing"}]}])",
         "No patterns matched, using default"},
        // escapes are read decoded: a tab and "est", and "error"
        {R"([{"role":"user","content":"\test"}])", "No patterns matched, using default"},
        {R"([{"role":"user","content":"err\u006fr"}])", "Matched debug/error keywords"},
        // the last user message decides, whatever follows it
        {R"([{"role":"user","content":"who are you"},{"role":"assistant","content":"hello there"}])",
         "Matched meta-question keywords"},
        {R"([{"role":"user","content":[{"text":"WHO ARE YOU","type":"text"}]},{"role":"tool","content":"x"}])",
         "Matched meta-question keywords"},
    };
    for (const auto& c : cases) {
        auto r = classify_json(c.messages);
        EXPECT_EQ(r.reason, c.reason) << c.messages;
        if (r.reason.starts_with("No ")) {
            EXPECT_EQ(r.intent, Intent::Unknown);
            EXPECT_EQ(r.confidence, 0.3f);
        }
    }
}

TEST(Classifier, LowercaseReduction) {
    EXPECT_EQ(lowercase_for_matching("ABC \xE2\x84\xAA \xC4\xB0 \xC3\x89"),
              "abc k i\xCC\x87 \xC3\x89");
}

}  // namespace
}  // namespace talvorin
