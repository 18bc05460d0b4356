#include <gtest/gtest.h>

#include <string>

#include "shell/base/json_type.h"
#include "shell/base/quoted_text.h"
#include "shell/bridge/invocation.h"
#include "update/core/json_text.h"

namespace {

// The type of a JSON value, named the same in the page's argument errors and
// the update readers' messages.
TEST(JsonTypeText, NamesEachTypeAlikeInEveryMessage) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::size_t limit = shell::quoted_text_limit;
    struct Case {
        nlohmann::json value;
        std::string text;
    } cases[] = {
        {nullptr, "null"},
        {nlohmann::json::object({{"a", 1}}), "map"},
        {nlohmann::json::array({1}), "sequence"},
        {true, "boolean `true`"},
        {-5, "integer `-5`"},
        {18446744073709551615ULL, "integer `18446744073709551615`"},
        {0.5, "floating point `0.5`"},
        {"soon", "string \"soon\""},
        {"caf\xC3\xA9 \"q\"\n", "string \"caf\xC3\xA9 \\\"q\\\"\\n\""},
        // Built by hand, not parsed: bytes that are not UTF-8 are replaced.
        {std::string("a\xFF"), "string \"a\xEF\xBF\xBD\""},
        {std::string(100'000, 'x'), "string \"" + std::string(limit - 1, 'x') + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(shell::json_type_text(c.value), c.text);
        EXPECT_EQ(quillmet::update::wrong_type(c.value, "a boolean", "f"),
                  "invalid type: " + c.text + ", expected a boolean for `f`");
        // A page's null or boolean is a fine optional flag; any other value is refused.
        if (c.value.is_null() || c.value.is_boolean()) continue;
        shell::Invocation call;
        call.command = "c";
        call.args = {{"x", c.value}};
        auto flag = call.optional_bool_arg("x");
        ASSERT_FALSE(flag);
        EXPECT_EQ(flag.error().message,
                  "invalid args `x` for command `c`: invalid type: " + c.text + ", expected a boolean");
    }
}

}  // namespace
