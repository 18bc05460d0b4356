/*
 * Runs tables of texts through the URL parser to check normalisation, refusal and the comparison
 * of origins.
 */
#include <gtest/gtest.h>

#include "shell/base/url.h"

namespace {

TEST(Url, NormalisesLikeABrowser) {
    struct Case {
        const char* input;
        const char* serialised;
        const char* host;
        // -1 stands for no effective port: value_or(-1) below turns an empty optional into it, as
        // for the quillmet and offline schemes, which have no default to fall back on.
        int effective_port;
    } cases[] = {
        {"HTTPS://App.Example.COM", "https://app.example.com/", "app.example.com", 443},
        {"https://app.example.com:443/a?b#c", "https://app.example.com/a?b#c", "app.example.com", 443},
        {"https://app.example.com:8443/", "https://app.example.com:8443/", "app.example.com", 8443},
        {"http://localhost:80/x", "http://localhost/x", "localhost", 80},
        {"QUILLMET://Open?x=1", "quillmet://Open?x=1", "Open", -1},
        {"offline://localhost/", "offline://localhost/", "localhost", -1},
        {"  https://a.test/  ", "https://a.test/", "a.test", 443},
    };
    for (const auto& c : cases) {
        auto url = shell::Url::parse(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error().message;
        EXPECT_EQ(url->str(), c.serialised);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->effective_port().value_or(-1), c.effective_port) << c.input;
    }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    for (const char* input : {"", "relative/path", "/abs/path", "https://", "http:// spaces.test/"}) {
        EXPECT_FALSE(shell::Url::parse(input)) << input;
    }
}

TEST(Url, SameOriginComparesSchemeHostAndEffectivePort) {
    auto origin = *shell::Url::parse("https://app.example.com/");
    // Port 443 is the default of https and so equals no port, while path and query do not count.
    // The three refusals below differ in scheme, port and host in turn.
    EXPECT_TRUE(origin.same_origin(*shell::Url::parse("https://app.example.com:443/deep/path?q")));
    EXPECT_FALSE(origin.same_origin(*shell::Url::parse("http://app.example.com/")));
    EXPECT_FALSE(origin.same_origin(*shell::Url::parse("https://app.example.com:8443/")));
    EXPECT_FALSE(origin.same_origin(*shell::Url::parse("https://sub.app.example.com/")));
}

}  // namespace
