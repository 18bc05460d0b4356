/*
 * Checks that a URL, once written out, reads back as the same URL with the same host. The
 * parameterised cases parse a text, compare the serialised form, then parse that form again and
 * expect no host and identical text. The later tests cover "@" in the authority and a launch link,
 * whose returned text goes through the same parser to show that it still has no host.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "desktop/core/deep_link.h"
#include "shell/base/url.h"

namespace {

// A path without host that begins with "//" after dot removal must not be
// written so that it reads back with an authority.
struct PathOnlyCase {
    const char* input;
    // Removing "a/.." from "quillmet:/a/..//b" leaves the path "//b", so "/." is written in front
    // of it; "quillmet:/a//b" has its "//" further in and stays as it is.
    const char* serialised;
};

// GoogleTest prints a parameter through this operator, so a failing case is named by its input.
std::ostream& operator<<(std::ostream& out, const PathOnlyCase& c) {
    return out << c.input;
}

class PathOnlyUrl : public ::testing::TestWithParam<PathOnlyCase> {};

TEST_P(PathOnlyUrl, SerialisationKeepsTheHostEmpty) {
    auto url = shell::Url::parse(GetParam().input);
    ASSERT_TRUE(url.has_value()) << GetParam().input;
    EXPECT_FALSE(url->has_host());
    EXPECT_EQ(url->str(), GetParam().serialised);
    auto again = shell::Url::parse(url->str());
    ASSERT_TRUE(again.has_value()) << url->str();
    EXPECT_FALSE(again->has_host()) << again->host();
    EXPECT_EQ(again->str(), url->str());
}

INSTANTIATE_TEST_SUITE_P(Cases, PathOnlyUrl,
                         ::testing::Values(PathOnlyCase{"quillmet:/..//evil.test/x", "quillmet:/.//evil.test/x"},
                                           PathOnlyCase{"tpsp:/..//:010.880", "tpsp:/.//:010.880"},
                                           PathOnlyCase{"quillmet:/a/..//b", "quillmet:/.//b"},
                                           PathOnlyCase{"quillmet:/a//b", "quillmet:/a//b"},
                                           PathOnlyCase{"mailto:x@y", "mailto:x@y"}));

// An "@" inside the host of a non-special URL used to be accepted, and the
// serialisation then named another host.
TEST(UrlRegression, AtSignInHostIsRefused) {
    for (const char* text : {"ws1://@le@3", "quillmet://@evil.test@good.test/x", "quillmet://a@b@c/"}) {
        auto url = shell::Url::parse(text);
        EXPECT_FALSE(url.has_value()) << text << " -> " << (url ? url->str() : "");
    }
    // With a single "@" the part before it is user information, empty in the second text, and the
    // host follows it.
    for (const char* text : {"quillmet://user@good.test/x", "quillmet://@good.test/x"}) {
        auto url = shell::Url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->host(), "good.test");
        auto again = shell::Url::parse(url->str());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->host(), "good.test");
    }
}

TEST(DeepLinkRegression, LaunchLinkCannotGainAHost) {
    quillmet::desktop::DeepLinkSettings settings;
    settings.protocols.push_back({{"quillmet"}});
    auto link = quillmet::desktop::take_launch_link({"quillmet:/..//evil.test/open"}, settings);
    ASSERT_TRUE(link.has_value());
    auto url = shell::Url::parse(*link);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host(), "");
    EXPECT_EQ(*link, "quillmet:/.//evil.test/open");
}

}  // namespace
