#include "shell/glob.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>

namespace {

struct MatchCase {
    std::string pattern;
    std::string text;
    bool matches;
};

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

TEST(Glob, RefusesPatternsThatDoNotParse) {
    for (std::string pattern : {"[main", "ma[in", "main\\", "[a\\", "[[:nope:]]", "[[:alpha:]", "[!", "[]"}) {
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
