/*
 * Holds the glob matcher to the behaviour of the C library's fnmatch called with no flags, first
 * on a table of chosen cases and then on random ones. Patterns go through Glob::parse, which
 * either yields a matcher or an error naming the pattern, so the refusals are tested separately.
 */
#include "shell/base/glob.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

struct MatchCase {
    std::string pattern;
    std::string text;
    bool matches;
};

// With no flags a slash is an ordinary character, so * and ? match it. A ] placed first in a
// bracket is literal, as is a - at either end. "*a*a*a*a" fails on banana because it needs four
// a's and the word has three.
const MatchCase match_cases[] = {
    {"main", "main", true},
    {"main", "main2", false},
    {"main", "Main", false},
    {"main", "", false},
    {"main", "ma", false},
    {"", "", true},
    {"", "x", false},
    {"*", "", true},
    {"*", "a/b/c", true},
    {"https://*", "https://host/path/deeper?q=1", true},
    {"https://*", "http://host/", false},
    {"a*b", "a/x/b", true},
    {"a*b", "a/x/bc", false},
    {"*.example.com/*", "https://app.example.com/x/y", true},
    {"a**b", "ab", true},
    {"*a*a*", "banana", true},
    {"*a*a*a*a", "banana", false},
    {"main?", "main2", true},
    {"main?", "main", false},
    {"m??n", "m/in", true},
    {"?", "/", true},
    {"[ab]x", "bx", true},
    {"[ab]x", "cx", false},
    {"[a-c]", "b", true},
    {"[a-c]", "d", false},
    {"[!a-c]", "d", true},
    {"[!a-c]", "a", false},
    {"[^a-c]", "b", false},
    {"[]]", "]", true},
    {"[!]]", "]", false},
    {"[!]]", "x", true},
    {"[a-]", "-", true},
    {"[-a]", "-", true},
    {"[/]", "/", true},
    {"[[:digit:]]x", "7x", true},
    {"[[:digit:]]x", "ax", false},
    {"[[:upper:][:digit:]]", "Q", true},
    {"[![:alpha:]]", "5", true},
    {"\\*", "*", true},
    {"\\*", "a", false},
    {"\\?x", "?x", true},
    {"[\\]]", "]", true},
    {"main-*", "main-webview", true},
    {"main-*", "main", false},
    {"mailto:*", "mailto:someone@example.com", true},
};

TEST(Glob, MatchesAsFnmatchWithoutPathnameDoes) {
    for (const auto& c : match_cases) {
        SCOPED_TRACE("pattern \"" + c.pattern + "\" text \"" + c.text + "\"");
        auto glob = shell::Glob::parse(c.pattern);
        ASSERT_TRUE(glob.has_value()) << glob.error().message;
        EXPECT_EQ(glob->matches(c.text), c.matches);
        // The table itself is checked against the reference matcher.
        EXPECT_EQ(fnmatch(c.pattern.c_str(), c.text.c_str(), 0) == 0, c.matches);
    }
}

// Short random patterns over the characters that mean something, against the
// reference matcher; a fixed seed keeps every run the same.
TEST(Glob, AgreesWithFnmatchOnRandomPatterns) {
    std::mt19937 rng(20240611);
    const std::string pattern_chars = "ab/*?[]!^-\\:";
    const std::string text_chars = "ab/-]![\\:c";
    int compared = 0;
    for (int n = 0; n < 50000; ++n) {
        std::string pattern, text;
        // Patterns get 0 to 6 characters and texts 0 to 5, so empty ones occur too.
        for (auto length = rng() % 7; length > 0; --length) pattern += pattern_chars[rng() % pattern_chars.size()];
        for (auto length = rng() % 6; length > 0; --length) text += text_chars[rng() % text_chars.size()];
        auto glob = shell::Glob::parse(pattern);
        // Patterns the parser refuses have no matcher to compare. Skipping comes after the text is
        // drawn, so the random sequence does not depend on what parse accepts.
        if (!glob) continue;
        ++compared;
        ASSERT_EQ(glob->matches(text), fnmatch(pattern.c_str(), text.c_str(), 0) == 0)
            << "pattern \"" << pattern << "\" text \"" << text << "\"";
    }
    // Keeps the test from passing with hardly any comparisons if parse began to refuse most
    // patterns.
    EXPECT_GT(compared, 20000);
}

// In "[]" the ] is a literal member, so the bracket is still open at the end. A range may not end
// in a class such as [:alpha:].
TEST(Glob, RefusesPatternsThatDoNotParse) {
    for (std::string pattern : {"[main", "ma[in", "main\\", "[a\\", "[[:nope:]]", "[[:alpha:]", "[!", "[]",
                                // The fuzzer's finding: fnmatch matches "[:" and ":" but not "[".
                                "[[a-[::]", "[a-[:alpha:]]", "[a-[.a.]]", "[a-[=a=]]"}) {
        SCOPED_TRACE(pattern);
        auto glob = shell::Glob::parse(pattern);
        ASSERT_FALSE(glob.has_value());
        EXPECT_NE(glob.error().message.find(pattern), std::string::npos) << glob.error().message;
    }
}

TEST(Glob, KeepsItsPatternText) {
    auto glob = shell::Glob::parse("ma[i]n*");
    ASSERT_TRUE(glob.has_value());
    EXPECT_EQ(glob->pattern(), "ma[i]n*");
    EXPECT_TRUE(glob->matches("main window"));
}

}  // namespace
