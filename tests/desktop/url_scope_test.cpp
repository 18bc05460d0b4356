/*
 * Checks which URLs, with or without a named program to open them, get through a scope built from
 * JSON allow and deny lists. scope_from turns the JSON text into a scope, and expect_cases runs
 * check_url_scope over a table and compares both the verdict and the refusal text. Each test
 * builds its scope first and then probes it, so the tests share no state and can run in any order.
 * The last test stops at the parser and looks at what it refuses.
 */
#include "desktop/core/url_scope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmet::desktop {
namespace {

// A parse failure is recorded with the parser's message, but the test carries on with an empty
// scope. That scope refuses what it is asked, so cases expecting true then fail as well, while
// cases expecting false still pass.
UrlScope scope_from(const char* allow, const char* deny = "[]") {
    auto scope = parse_url_scope(nlohmann::json::parse(allow), nlohmann::json::parse(deny));
    EXPECT_TRUE(scope.has_value()) << (scope ? "" : scope.error().message);
    return scope.value_or(UrlScope{});
}

// One probe: the URL, the program it is to be opened with (nullopt when none is named) and the
// expected verdict.
struct ScopeCase {
    const char* url;
    std::optional<std::string> with;
    bool allowed;
};

void expect_cases(const UrlScope& scope, std::initializer_list<ScopeCase> cases) {
    for (const auto& c : cases) {
        // Puts the case into the failure output, since all cases fail on the same source lines.
        SCOPED_TRACE(std::string(c.url) + " with " + c.with.value_or("(none)"));
        auto result = check_url_scope(c.url, c.with, scope);
        EXPECT_EQ(result.has_value(), c.allowed);
        if (!c.allowed && !result) {
            std::string expected = "Not allowed to open url " + std::string(c.url);
            if (c.with) expected += " with " + *c.with;
            EXPECT_EQ(result.error().message, expected);
        }
    }
}

TEST(UrlScope, ConfiguredScopeAllowsWebMailAndPhoneOnly) {
    auto scope = scope_from(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    expect_cases(scope, {
                            {"https://example.com/a/b?c=d", std::nullopt, true},
                            {"http://example.com", std::nullopt, true},
                            {"mailto:someone@example.com", std::nullopt, true},
                            {"tel:+123", std::nullopt, true},
                            {"file:///etc/passwd", std::nullopt, false},
                            {"ftp://example.com/x", std::nullopt, false},
                            {"quillmet://open", std::nullopt, false},
                            // Case-sensitive: the pattern is over the text as given.
                            {"HTTPS://example.com", std::nullopt, false},
                            {" https://example.com", std::nullopt, false},
                            {"javascript:alert(1)//https://", std::nullopt, false},
                            // No application rule: any named program is refused.
                            {"https://example.com", std::string("firefox"), false},
                            {"mailto:a@b", std::string("thunderbird"), false},
                        });
}

TEST(UrlScope, GlobSyntax) {
    auto scope = scope_from(
        R"([{"url":"https://a.example/*/end"},{"url":"https://b.example/?"},{"url":"https://c.example/[0-9]"}])");
    expect_cases(scope, {
                            // "*" crosses "/".
                            {"https://a.example/x/y/z/end", std::nullopt, true},
                            {"https://a.example/end", std::nullopt, false},
                            {"https://b.example/q", std::nullopt, true},
                            {"https://b.example/qq", std::nullopt, false},
                            {"https://c.example/7", std::nullopt, true},
                            {"https://c.example/x", std::nullopt, false},
                        });
}

// The allow list covers both URLs here, so the refusal can come from the deny entry alone.
TEST(UrlScope, DenyWinsOverAllow) {
    auto scope = scope_from(R"([{"url":"https://*"}])", R"([{"url":"https://evil.example/*"}])");
    expect_cases(scope, {
                            {"https://good.example/x", std::nullopt, true},
                            {"https://evil.example/x", std::nullopt, false},
                        });
    // A deny entry with its own app rule only denies for that program.
    auto by_app = scope_from(R"([{"url":"https://*","app":true}])", R"([{"url":"https://*","app":"bad"}])");
    // The allow entry accepts any program or none, which leaves the decision to the deny entry: it
    // matches "bad" and lets "good" and the unnamed case pass.
    expect_cases(by_app, {
                             {"https://x.example", std::string("bad"), false},
                             {"https://x.example", std::string("good"), true},
                             {"https://x.example", std::nullopt, true},
                         });
}

// The forms of "app": true accepts a named program and none, false refuses both, and a text
// accepts that one program while refusing another or none. A missing "app" accepts the unnamed
// case.
TEST(UrlScope, ApplicationRules) {
    struct Case {
        const char* allow;
        ScopeCase check;
    };
    const Case cases[] = {
        {R"([{"url":"https://*","app":true}])", {"https://x", std::string("any"), true}},
        {R"([{"url":"https://*","app":true}])", {"https://x", std::nullopt, true}},
        {R"([{"url":"https://*","app":false}])", {"https://x", std::nullopt, false}},
        {R"([{"url":"https://*","app":false}])", {"https://x", std::string("any"), false}},
        {R"([{"url":"https://*","app":"firefox"}])", {"https://x", std::string("firefox"), true}},
        {R"([{"url":"https://*","app":"firefox"}])", {"https://x", std::string("chromium"), false}},
        {R"([{"url":"https://*","app":"firefox"}])", {"https://x", std::nullopt, false}},
        {R"([{"url":"https://*"}])", {"https://x", std::nullopt, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allow);
        expect_cases(scope_from(c.allow), {c.check});
    }
}

TEST(UrlScope, EmptyScopeRefusesAndNulCannotHideATail) {
    expect_cases(UrlScope{}, {{"https://x", std::nullopt, false}});
    auto scope = scope_from(R"([{"url":"https://*"}])");
    std::string with_nul("https://x\0file:///etc", 21);
    EXPECT_FALSE(check_url_scope(with_nul, std::nullopt, scope).has_value());
}

// In order: an entry that is a bare string, one without a url, a url that is a number, an app that
// is a number, and a single object in place of the list.
TEST(UrlScope, RejectsMalformedEntries) {
    const char* bad[] = {R"(["https://*"])", R"([{"app":true}])", R"([{"url":1}])", R"([{"url":"x","app":1}])",
                         R"({"url":"x"})"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_url_scope(nlohmann::json::parse(text), nullptr).has_value());
    }
}

}  // namespace
}  // namespace quillmet::desktop
