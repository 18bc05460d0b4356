#include "shell/bridge/script_text.h"

#include <gtest/gtest.h>

namespace {

TEST(FillScript, PutsEachValueInPlaceOfItsPlaceholder) {
    // `A`'s value names the other placeholder, `B`'s its own: neither may be filled again.
    struct {
        const char* what;
        const char* source;
        const char* expected;
    } const cases[] = {
        {"every occurrence", "__A__ + __A__ + __B__;", R"("x__B__" + "x__B__" + __B__!;)"},
        {"a value is not searched again", "f(__B__, __A__)", R"(f(__B__!, "x__B__"))"},
        {"text around and between kept", "/*__*/__B__;__A__//", R"(/*__*/__B__!;"x__B__"//)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shell::fill_script("t.js", c.source, {{"A", R"("x__B__")"}, {"B", "__B__!"}}), c.expected);
    }
}

TEST(FillScriptDeathTest, StopsWhenAPlaceholderIsMissing) {
    // Never handed out half filled: the process stops and names what is missing.
    struct {
        const char* source;
        const char* missing;
    } const cases[] = {
        {"let k = __KEY__;", "__HANDLER__"},               // one of two present
        {"let k = KEY + _HANDLER_ + __KEY_;", "__KEY__"},  // names without both underscores
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_DEATH((void)shell::fill_script("k.js", c.source, {{"KEY", "1"}, {"HANDLER", "h"}}),
                     std::string("page script k\\.js has no placeholder ") + c.missing);
    }
}

}  // namespace
