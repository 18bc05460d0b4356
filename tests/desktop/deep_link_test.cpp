/*
 * Tests how links reach the application: settings name the accepted schemes, take_launch_link
 * picks a link from the launch arguments, and URL lists are decoded from JSON and rendered as
 * text. Input that does not fit gives no value, while accepted URLs come back with the scheme in
 * lower case.
 */
#include "desktop/core/deep_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmet::desktop {
namespace {

// Gives the launch tests a single accepted scheme. If parsing fails, the check records it and
// empty settings are returned, so the caller can go on.
DeepLinkSettings configured() {
    auto settings = parse_deep_link_settings(nlohmann::json::parse(R"({"desktop":{"schemes":["quillmet"]}})"));
    EXPECT_TRUE(settings.has_value());
    return settings.value_or(DeepLinkSettings{});
}

struct LaunchCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> link;
};

TEST(DeepLinkIntake, TakesExactlyOneMatchingLink) {
    const LaunchCase cases[] = {
        {"one link", {"quillmet://open?x=1"}, "quillmet://open?x=1"},
        {"capitals in the scheme", {"QuillMet://open"}, "quillmet://open"},
        {"path and fragment kept", {"quillmet://some/path?x=1#top"}, "quillmet://some/path?x=1#top"},
        {"no argument", {}, std::nullopt},
        {"flag before the link", {"--flag", "quillmet://open"}, std::nullopt},
        {"two links", {"quillmet://a", "quillmet://b"}, std::nullopt},
        {"https is not configured", {"https://app.quillmet.com/"}, std::nullopt},
        {"scheme only as a prefix", {"quillmetx://open"}, std::nullopt},
        {"not UTF-8", {"quillmet://open\xff"}, std::nullopt},
        {"relative", {"open?x=1"}, std::nullopt},
        {"unparsable", {"quillmet://[oops"}, std::nullopt},
        {"empty", {""}, std::nullopt},
        {"at the length bound",
         {"quillmet://a?" + std::string(kMaxLinkBytes - 13, 'x')},
         "quillmet://a?" + std::string(kMaxLinkBytes - 13, 'x')},
        {"past the length bound", {"quillmet://a?" + std::string(kMaxLinkBytes - 12, 'x')}, std::nullopt},
    };
    auto settings = configured();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(take_launch_link(c.args, settings), c.link);
    }
}

// The desktop part may be one object or an array of them; the schemes of all entries are pooled.
TEST(DeepLinkIntake, EverySchemeOfEveryEntryCounts) {
    auto settings = parse_deep_link_settings(
        nlohmann::json::parse(R"({"desktop":[{"schemes":["alpha"]},{"schemes":["beta","quillmet"]}]})"));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(take_launch_link({"beta://x"}, *settings), "beta://x");
    EXPECT_EQ(take_launch_link({"quillmet://y"}, *settings), "quillmet://y");
    EXPECT_EQ(take_launch_link({"gamma://z"}, *settings), std::nullopt);
    // Settings without a desktop part take nothing in.
    auto empty = parse_deep_link_settings(nlohmann::json::object());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(take_launch_link({"quillmet://y"}, *empty), std::nullopt);
}

TEST(DeepLinkSettingsParsing, RejectsMalformedSettings) {
    const char* bad[] = {
        R"([])",
        R"({"desktop":{"schemes":"quillmet"}})",
        R"({"desktop":{"schemes":[1]}})",
        R"({"desktop":[{"schemes":["a"]}, 3]})",
        R"({"desktop":{}})",
    };
    // Each text is valid JSON, so the refusal is about its shape. A desktop entry without schemes
    // is an error, whereas leaving desktop out is not.
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_deep_link_settings(nlohmann::json::parse(text)).has_value());
    }
}

// An empty array decodes to an empty list, which differs from nullopt. One bad element refuses the
// whole list. No settings are involved, so an https URL is accepted here.
TEST(DeepLinkPayload, DecodesOnlyArraysOfAbsoluteUrls) {
    struct Case {
        const char* payload;
        std::optional<std::vector<std::string>> urls;
    };
    const Case cases[] = {
        {R"(["quillmet://a"])", std::vector<std::string>{"quillmet://a"}},
        {R"(["QUILLMET://a","https://x.example/"])", std::vector<std::string>{"quillmet://a", "https://x.example/"}},
        {R"([])", std::vector<std::string>{}},
        {R"("x")", std::nullopt},
        {R"("quillmet://a")", std::nullopt},
        {R"(["quillmet://a","relative"])", std::nullopt},
        {R"(["quillmet://a",1])", std::nullopt},
        {R"({"url":"quillmet://a"})", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(decode_url_list(nlohmann::json::parse(c.payload)), c.urls);
    }
}

// Quotes and line breaks inside a URL are escaped, so the separator between two entries cannot be
// imitated.
TEST(DeepLinkPayload, RendersOneLineWithEveryUrlWhole) {
    EXPECT_EQ(render_url_list({"quillmet://a", "quillmet://b"}), R"(["quillmet://a", "quillmet://b"])");
    EXPECT_EQ(render_url_list({}), "[]");
    // A URL cannot end the line or pass for two URLs.
    std::string tricky = render_url_list({"quillmet://a\", \"quillmet://b\nnext"});
    EXPECT_EQ(tricky, R"(["quillmet://a\", \"quillmet://b\nnext"])");
    EXPECT_EQ(tricky.find('\n'), std::string::npos);
    // Invalid UTF-8 is replaced rather than thrown on.
    EXPECT_EQ(render_url_list({"quillmet://\xff"}), "[\"quillmet://\xEF\xBF\xBD\"]");
}

}  // namespace
}  // namespace quillmet::desktop
