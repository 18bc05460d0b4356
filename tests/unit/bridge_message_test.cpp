/*
 * Feeds literal texts to the two bridge parsers and compares what comes back field by field.
 * `parse_bridge_message` has three outcomes here: nothing at all, a message with usable arguments,
 * or a message whose `unreadable` text says why its arguments were withheld. `parse_stamped_call`
 * works one layer further out, splitting the stamp line from a body that it hands back as plain
 * text. The tests share no state, and most rows sit in tables, so a new case is usually one more
 * row.
 */
#include <gtest/gtest.h>

#include "shell/base/bridge_message.h"

namespace {

// A string `cmd` is the one member a message cannot do without: 7 in its place, or no `cmd`, gives
// no message, while missing or mistyped `args` and `key` fall back to `{}` and the empty string.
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
        // A mismatch ends the whole test here, so later rows do not run; the text is printed to
        // tell which row it was.
        ASSERT_EQ(message.has_value(), c.accepted) << c.text;
        // Rejected rows must stop here: there is no message to dereference, and their empty `args`
        // would make `json::parse` throw.
        if (!message) continue;
        EXPECT_EQ(message->command, c.command) << c.text;
        // Compared as parsed JSON, so spacing and member order in the table do not matter.
        EXPECT_EQ(message->args, nlohmann::json::parse(c.args)) << c.text;
        EXPECT_EQ(message->key, c.key) << c.text;
    }
}

// JSON.stringify writes a lone surrogate as an escape no JSON reader takes;
// such a message is still read for its name and key, marked unreadable, and
// its arguments are never passed on.
TEST(BridgeMessage, UnreadableArgumentsAreMarkedNotDropped) {
    // With the message object and `args` around them, 600 arrays reach 602 levels, past the limit
    // of 512; the 500 below reach 502 and stay under it.
    const std::string deep_args = std::string(600, '[') + std::string(600, ']');
    const std::string fine_args = std::string(500, '[') + std::string(500, ']');
    struct Case {
        const char* what;
        std::string text;
        // The row with a surrogate in the name expects U+FFFD in its place. Its literal is split
        // after `\xBD` because the `e` that follows is a hex digit and would be read into the
        // escape.
        const char* command;
        const char* key;
        const char* args;     // when readable
        const char* problem;  // part of the unreadable text, or null when readable
    } cases[] = {
        {"lone high surrogate", R"({"cmd":"greet","key":"k","args":{"name":"a\ud800b"}})", "greet", "k", nullptr,
         "lone UTF-16 surrogate"},
        {"lone low surrogate", R"({"cmd":"greet","key":"k","args":{"name":"\udfff"}})", "greet", "k", nullptr,
         "lone UTF-16 surrogate"},
        {"high surrogate at the very end of a string", R"({"cmd":"greet","key":"k","args":{"n":"\udbff"}})", "greet",
         "k", nullptr, "lone UTF-16 surrogate"},
        {"two highs in a row", R"({"cmd":"greet","key":"k","args":{"n":"\ud800\ud800"}})", "greet", "k", nullptr,
         "lone UTF-16 surrogate"},
        {"in the name", R"({"cmd":"gr\udc00eet","key":"k","args":{}})",
         "gr\xEF\xBF\xBD"
         "eet",
         "k", nullptr, "lone UTF-16 surrogate"},
        {"a proper pair", R"({"cmd":"greet","key":"k","args":{"n":"\ud83d\ude00"}})", "greet", "k",
         "{\"n\":\"\xF0\x9F\x98\x80\"}", nullptr},
        {"an escaped backslash before u", R"({"cmd":"greet","key":"k","args":{"n":"\\ud800"}})", "greet", "k",
         R"({"n":"\\ud800"})", nullptr},
        {"nested too deep", R"({"cmd":"greet","key":"k","args":{"n":)" + deep_args + "}}", "greet", "k", nullptr,
         "nest deeper than 512 levels"},
        {"nested 500 deep", R"({"cmd":"greet","key":"k","args":{"n":)" + fine_args + "}}", "greet", "k", nullptr,
         nullptr},
        {"brackets inside strings do not count",
         R"({"cmd":"greet","key":"k","args":{"n":")" + std::string(1000, '[') + R"("}})", "greet", "k", nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto message = shell::parse_bridge_message(c.text);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->command, c.command);
        EXPECT_EQ(message->key, c.key);
        if (c.problem) {
            ASSERT_TRUE(message->unreadable.has_value());
            EXPECT_NE(message->unreadable->find(c.problem), std::string::npos) << *message->unreadable;
            // Position 0 means the text starts with this prefix, which carries the name as it was
            // read, replacement character included.
            EXPECT_EQ(message->unreadable->find("invalid args for command `" + std::string(c.command) + "`"), 0u);
            EXPECT_EQ(message->args, nlohmann::json::object());
        } else {
            // The streamed value is evaluated only when the check fails, which is when there is a
            // text to dereference.
            EXPECT_FALSE(message->unreadable.has_value()) << *message->unreadable;
            // The rows for 500 levels and for brackets in a string leave `args` null: they check
            // only that the message counts as readable.
            if (c.args) {
                EXPECT_EQ(message->args, nlohmann::json::parse(c.args));
            }
        }
    }
    // Text that is no message even with the surrogates replaced still gets nothing.
    EXPECT_FALSE(shell::parse_bridge_message(R"({"cmd":"greet","args":{"n":"\ud800")").has_value());
    // Well-formed apart from the surrogate, but without a `cmd`, so there is no command to answer.
    EXPECT_FALSE(shell::parse_bridge_message(R"({"args":{"n":"\ud800"}})").has_value());
}

// A stamp needs an `address` and a `frame` of `top` or `sub`, and a `sub` frame also needs a
// non-empty `document`. The body is not parsed: a bare `x` after the newline comes back as it is.
TEST(BridgeMessage, StampIsTheFirstLineAndThePageCannotAddToIt) {
    struct Case {
        const char* text;
        bool ok;
        bool top;
        // Empty for a sub frame, and also for a top one whose stamp holds null.
        const char* key;
        const char* document;
        const char* address;
        const char* body;
    };
    const Case cases[] = {
        {"{\"frame\":\"top\",\"key\":\"k1\",\"address\":\"https://a/\"}\n{\"cmd\":\"x\"}", true, true, "k1", "",
         "https://a/", "{\"cmd\":\"x\"}"},
        {"{\"frame\":\"sub\",\"document\":\"1-2\",\"address\":\"https://b/f\"}\n{}", true, false, "", "1-2",
         "https://b/f", "{}"},
        // A top document not yet handed its key.
        {"{\"frame\":\"top\",\"key\":null,\"address\":\"https://a/\"}\nx", true, true, "", "", "https://a/", "x"},
        // The page's text may hold lines and stamps of its own: only the first line counts.
        {"{\"frame\":\"sub\",\"document\":\"d\",\"address\":\"https://b/\"}\n"
         "{\"cmd\":\"x\"}\n{\"frame\":\"top\",\"key\":\"k\",\"address\":\"https://a/\"}",
         true, false, "", "d", "https://b/",
         "{\"cmd\":\"x\"}\n{\"frame\":\"top\",\"key\":\"k\",\"address\":\"https://a/\"}"},
        {"{\"cmd\":\"x\"}", false, false, "", "", "", ""},
        {"{\"frame\":\"top\",\"key\":\"k\"}\n{}", false, false, "", "", "", ""},
        {"{\"frame\":\"side\",\"address\":\"https://a/\"}\n{}", false, false, "", "", "", ""},
        {"{\"frame\":\"sub\",\"document\":\"\",\"address\":\"https://a/\"}\n{}", false, false, "", "", "", ""},
        {"[1]\n{}", false, false, "", "", "", ""},
        {"", false, false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto call = shell::parse_stamped_call(c.text);
        ASSERT_EQ(call.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(call->stamp.top, c.top);
        EXPECT_EQ(call->stamp.key, c.key);
        EXPECT_EQ(call->stamp.document, c.document);
        EXPECT_EQ(call->stamp.address, c.address);
        EXPECT_EQ(call->body, c.body);
    }
}

// The mark decides, not the length: this text is tiny, yet its arguments are replaced by an empty
// object.
TEST(BridgeMessage, AnOversizedCallIsAnsweredAsUnreadable) {
    auto marked = shell::parse_bridge_message(R"({"cmd":"greet","args":{"name":"a"},"oversized":true})");
    ASSERT_TRUE(marked.has_value());
    EXPECT_EQ(marked->command, "greet");
    EXPECT_EQ(marked->args, nlohmann::json::object());
    // Compares the whole text, and fails as well if `unreadable` holds nothing.
    EXPECT_EQ(marked->unreadable, "invalid args for command `greet`: the call is larger than 16 MiB");
    // Only the mark itself counts.
    for (const char* text : {R"({"cmd":"greet","args":{"name":"a"},"oversized":false})",
                             R"({"cmd":"greet","args":{"name":"a"},"oversized":"true"})"}) {
        auto message = shell::parse_bridge_message(text);
        ASSERT_TRUE(message.has_value());
        EXPECT_FALSE(message->unreadable.has_value()) << text;
        EXPECT_EQ(message->args, nlohmann::json::parse(R"({"name":"a"})"));
    }
}

}  // namespace
