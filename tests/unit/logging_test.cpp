// Log filter directives and the line layout.
#include <gtest/gtest.h>

#include "logging.hpp"

namespace talvorin::logging {
namespace {

// A row parses its directives afresh and asks about one level and one target. A directive for a
// target also covers what lies below it after "::", so talvorin=debug keeps a debug line of
// talvorin::server, but a name that merely begins alike covers nothing: talvorinx=trace leaves
// talvorin out.
TEST(LogFilter, Directives) {
    using L = Level;
    struct Case {
        const char* text;
        L level;
        const char* target;
        bool kept;
    };
    // With talvorin::server=trace,info the narrower directive decides for its own target and the
    // bare level for the rest, so a debug line of talvorin is dropped. A target without a level
    // lets even trace through. A directive with an unknown level is skipped while its neighbours
    // stand, which leaves bogus at info.
    const Case cases[] = {
        {"info", L::Info, "talvorin", true},
        {"info", L::Debug, "talvorin", false},
        {"warn", L::Info, "talvorin", false},
        {"warn", L::Warn, "talvorin::server", true},
        {"talvorin=debug", L::Debug, "talvorin::server", true},
        {"talvorin=debug", L::Trace, "talvorin", false},
        {"talvorin=debug", L::Error, "hyper", false},
        {"talvorin::server=trace,info", L::Trace, "talvorin::server", true},
        {"talvorin::server=trace,info", L::Debug, "talvorin", false},
        {"talvorin::server=trace,info", L::Info, "other", true},
        {"talvorin", L::Trace, "talvorin::config", true},
        {"talvorin", L::Error, "other", false},
        {"info,bogus=loud", L::Info, "talvorin", true},
        {"info,bogus=loud", L::Debug, "bogus", false},
        {"not a filter!", L::Info, "talvorin", true},
        {"", L::Info, "talvorin", true},
        {"off", L::Error, "talvorin", false},
        {"DEBUG", L::Debug, "x", true},
        {"talvorinx=trace", L::Trace, "talvorin", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.text).enabled(c.level, c.target), c.kept)
            << c.text << " / " << c.target;
    }
}

TEST(LogLayout, PlainAndColoured) {
    // 2026-01-31T09:15:02.123456Z
    std::int64_t micros = 1769850902123456;
    // The level is right-aligned to five columns, hence the two spaces before INFO and one before
    // ERROR, and the thread number takes at least two digits.
    EXPECT_EQ(format_line(micros, Level::Info, 1, "talvorin", "hello", false),
              "2026-01-31T09:15:02.123456Z  INFO ThreadId(01) talvorin: hello");
    EXPECT_EQ(format_line(micros, Level::Error, 12, "talvorin::server", "x", false),
              "2026-01-31T09:15:02.123456Z ERROR ThreadId(12) talvorin::server: x");
    // Thread number 0 leaves the ThreadId field out altogether.
    EXPECT_EQ(format_line(micros, Level::Warn, 0, "t", "file line", false),
              "2026-01-31T09:15:02.123456Z  WARN t: file line");
    std::string coloured = format_line(micros, Level::Info, 1, "talvorin", "m", true);
    // The padding space lies inside the colour codes, so the search text has to hold it too.
    EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[2mtalvorin:\x1b[0m"), std::string::npos);
}

// Client text cannot forge a line (control characters are escaped) or flood one (long
// messages and long client values are cut).
TEST(Logging, ClientTextIsEscapedAndCut) {
    std::int64_t micros = 0;
    // Colour is off here, so an escape byte in the line could only come from the message.
    std::string forged =
        format_line(micros, Level::Info, 1, "t", "model=a\n2026-01-01 ERROR x\x1b[31m", false);
    EXPECT_EQ(forged.find('\n'), std::string::npos);
    EXPECT_EQ(forged.find('\x1b'), std::string::npos);
    EXPECT_NE(forged.find("model=a\\x0a2026-01-01 ERROR x\\x1b[31m"), std::string::npos) << forged;
    // What other readers take for a line end or a control: C1 controls (NEL, CSI), the line
    // and paragraph separators; other text outside ASCII passes as it is.
    struct Case {
        std::string_view in, out;
    };
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\x85b" would be read as one number. U+00A0 and U+2027 sit just outside the escaped ranges
    // and pass, as does a lone lead byte.
    for (auto [in, out] :
         {Case{"a\xC2\x85"
               "b",
               "a\\u0085b"},
          Case{"\xC2\x9B"
               "31m",
               "\\u009b31m"},
          Case{"\xC2\x80", "\\u0080"}, Case{"x\xE2\x80\xA8y", "x\\u2028y"},
          Case{"\xE2\x80\xA9", "\\u2029"},
          Case{"caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94"},
          Case{"\xC2\xA0\xE2\x80\xA7", "\xC2\xA0\xE2\x80\xA7"}, Case{"\xC2", "\xC2"}}) {
        std::string shown;
        append_safe(shown, in);
        EXPECT_EQ(shown, out);
    }
    // The message is cut at 4096 bytes, and 10000 - 4096 gives the 5904 reported. The 100 bytes of
    // slack below hold the line's prefix and that note.
    std::string long_line =
        format_line(micros, Level::Info, 1, "t", std::string(10000, 'a'), false);
    EXPECT_LT(long_line.size(), kMaxMessage + 100);
    EXPECT_NE(long_line.find("(5904 more bytes)"), std::string::npos);
    EXPECT_EQ(clip("short"), "short");
    EXPECT_EQ(clip(std::string(300, 'm')), std::string(256, 'm') + "… (44 more bytes)");
    // A limit of 3 falls inside the second two-byte letter, so the cut moves back to 2 and the
    // count covers the 2 bytes left out.
    EXPECT_EQ(clip("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9… (2 more bytes)");  // never half a character
}

}  // namespace
}  // namespace talvorin::logging
