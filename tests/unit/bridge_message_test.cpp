#include <gtest/gtest.h>

#include "shell/bridge_message.h"

namespace {

TEST(BridgeMessage, ReadsCommandArgumentsAndKey) {
    struct Case {
        const char* text;
        bool accepted;
        const char* command;
        const char* args;
        const char* key;
    } cases[] = {
        {R"({"cmd":"greet","args":{"name":"a"},"key":"k"})", true, "greet", R"({"name":"a"})", "k"},
        {R"({"cmd":"greet"})", true, "greet", "{}", ""},
        // Arguments that are not an object are read as none; a key of another type as absent.
        {R"({"cmd":"greet","args":[1,2],"key":5})", true, "greet", "{}", ""},
        {R"({"cmd":"greet","args":null})", true, "greet", "{}", ""},
        {R"({"cmd":7})", false, "", "", ""},
        {R"({"args":{}})", false, "", "", ""},
        {R"(["greet"])", false, "", "", ""},
        {R"("greet")", false, "", "", ""},
        {R"({"cmd":"greet")", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto message = shell::parse_bridge_message(c.text);
        ASSERT_EQ(message.has_value(), c.accepted) << c.text;
        if (!message) continue;
        EXPECT_EQ(message->command, c.command) << c.text;
        EXPECT_EQ(message->args, nlohmann::json::parse(c.args)) << c.text;
        EXPECT_EQ(message->key, c.key) << c.text;
    }
}

}  // namespace
