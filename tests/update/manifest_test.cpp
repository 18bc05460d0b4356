/*
 * Checks the parts of the updater that work on text without a network: the manifest, dates,
 * settings, the client configuration, endpoint URLs and HTTP header values. Manifest text goes
 * through a parser that bounds nesting and then a reader that validates fields, and a release is
 * looked up by target in the result. Most tests are tables of input and exact expected output, so
 * the wording of error messages is part of what they fix. Changing a message means changing its
 * row here.
 */
#include <gtest/gtest.h>

#include "update/core/client.h"
#include "update/core/http.h"
#include "update/core/json_document.h"
#include "update/core/manifest.h"
#include "update/core/rfc3339.h"
#include "update/core/settings.h"

namespace quillmet::update {
namespace {

// Joins parsing and reading, and passes on the first error of either, so a test sees one result
// whether the text was malformed JSON or a faulty manifest.
shell::Result<Manifest> manifest_of(const std::string& text) {
    auto document = parse_json_document(text);
    if (!document) return std::unexpected(document.error());
    return read_manifest(*document);
}

TEST(UpdateManifest, ReadsDynamicAndStaticForms) {
    // Several normalisations are checked at once: repeated leading `v` letters are dropped from
    // the version, scheme and host become lower case, the default port 443 disappears, and a zero
    // offset is written as `Z`. The unknown `extra` field is ignored.
    auto dynamic = manifest_of(R"({"version":"vv1.2.0","notes":"Fixes","pub_date":"2024-05-01T10:00:00+00:00",
                                   "url":"HTTPS://Example.COM:443/q.tar.gz","signature":"c2ln","extra":[1,2]})");
    ASSERT_TRUE(dynamic) << dynamic.error().message;
    EXPECT_EQ(dynamic->version.to_string(), "1.2.0");
    EXPECT_EQ(dynamic->notes, "Fixes");
    EXPECT_EQ(dynamic->pub_date, "2024-05-01T10:00:00Z");
    auto release = release_for(*dynamic, "linux-x86_64");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->url, "https://example.com/q.tar.gz");
    EXPECT_EQ(release->signature, "c2ln");

    // With `platforms` the top-level pair is ignored, even when malformed.
    auto fixed = manifest_of(R"({"name":"2.0.0","url":5,"signature":"top",
        "platforms":{"linux-x86_64":{"url":"https://h/linux","signature":"lin"},
                     "darwin-aarch64":{"url":"https://h/mac","signature":"mac"}}})");
    ASSERT_TRUE(fixed) << fixed.error().message;
    // The version came from `name`, which is accepted in place of `version`.
    EXPECT_EQ(fixed->version.to_string(), "2.0.0");
    EXPECT_FALSE(fixed->notes);
    EXPECT_EQ(release_for(*fixed, "linux-x86_64")->signature, "lin");
    EXPECT_EQ(release_for(*fixed, "darwin-aarch64")->url, "https://h/mac");

    auto missing = release_for(*fixed, "linux-i686");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "the platform `linux-i686` was not found on the response `platforms` object");
}

// Regression: a manifest nested 300,000 deep (600 KB) overflowed the stack
// when the reader copied the document and when it was written out again.
TEST(UpdateManifest, DepthIsBoundedWhileReading) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // `arrays(2)` gives `[[]]`, and `objects(2)` gives `{"a":{"a":1}}`; n is the nesting depth in
    // both.
    auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    auto objects = [](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += R"({"a":)";
        return text + "1" + std::string(n, '}');
    };
    // Opens an object that stays unclosed, which adds one level: with `arrays(511)` inside, the
    // depth is 512 and accepted, with `arrays(512)` it is 513 and refused.
    const std::string head = R"({"version":"1.0.0","url":"https://h/p","signature":"s","x":)";
    const Case cases[] = {
        {arrays(512), "ok"},
        {arrays(513), "nesting too deep"},
        {objects(512), "ok"},
        {objects(513), "nesting too deep"},
        {head + arrays(511) + "}", "ok"},
        {head + arrays(512) + "}", "nesting too deep"},
        {head + arrays(300000) + "}", "nesting too deep"},
        // Unbalanced: refused at the bound before the end is ever reached.
        {std::string(300000, '['), "nesting too deep"},
    };
    for (const auto& c : cases) {
        auto document = parse_json_document(c.text);
        EXPECT_EQ(document ? "ok" : document.error().message, c.expected) << c.text.size() << " bytes";
        if (!document) continue;
        // Copying and dumping both walk the whole depth, so they must work for whatever the parser
        // accepts. The inputs contain no spaces, and reordered keys do not change the length, so
        // the compact dump has exactly the size of the text.
        nlohmann::json copy = document->value;
        EXPECT_EQ(copy.dump().size(), c.text.size());
    }
}

TEST(UpdateManifest, ReportsEachFault) {
    struct Case {
        const char* json;
        const char* message;
    };
    // A `null` url counts as absent, and only a lower-case `v` is stripped, so `V1.0.0` fails.
    // `version` and `name` are one field, so having both is a repeat. Platform entries are checked
    // while the manifest is read, before any target is asked for, so a fault in `other` fails the
    // whole manifest.
    const Case cases[] = {
        {R"({"version":"1.0.0","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.0","url":"https://h/p"})", "the `signature` field was not set on the updater response"},
        {R"({"version":"1.0.0","url":null,"signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.0","pub_date":"2024-13-01T00:00:00Z","url":"https://h/p","signature":"s"})",
         "invalid value for `pub_date`: the 'month' component could not be parsed"},
        {R"({"version":"1.0.0","pub_date":"2024-02-30T00:00:00Z","url":"https://h/p","signature":"s"})",
         "invalid value for `pub_date`: the 'day' component is out of range for the month"},
        {R"({"version":"1.0.0","pub_date":"2024-01-01 00:00:00Z","url":"https://h/p","signature":"s"})",
         "invalid value for `pub_date`: the 'separator' component could not be parsed"},
        {R"({"version":"1.0.0","pub_date":"2024-01-01T00:00:00","url":"https://h/p","signature":"s"})",
         "invalid value for `pub_date`: the 'offset hour' component could not be parsed"},
        {R"({"version":1,"url":"https://h/p","signature":"s"})",
         "invalid type: integer `1`, expected a string for `version`"},
        {R"({"notes":"x","url":"https://h/p","signature":"s"})", "missing field `version`"},
        {R"({"version":"V1.0.0","url":"https://h/p","signature":"s"})",
         "invalid value for `version`: unexpected character in major version number: \"V1\""},
        {R"({"version":"1.0","url":"https://h/p","signature":"s"})",
         "invalid value for `version`: unexpected end of input while parsing version: \"1.0\""},
        {R"({"version":"1.0.0","notes":7,"url":"https://h/p","signature":"s"})",
         "invalid type: integer `7`, expected a string for `notes`"},
        {R"({"version":"1.0.0","url":"relative/path","signature":"s"})",
         "invalid value for `url`: relative URL without a base"},
        {R"({"version":"1.0.0","url":"https://h/p","signature":false})",
         "invalid type: boolean `false`, expected a string for `signature`"},
        {R"({"version":"1.0.0","version":"1.0.1","url":"https://h/p","signature":"s"})", "duplicate field `version`"},
        {R"({"version":"1.0.0","name":"1.0.1","url":"https://h/p","signature":"s"})", "duplicate field `version`"},
        {R"({"version":"1.0.0","url":"https://h/p","url":"https://h/q","signature":"s"})", "duplicate field `url`"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"a","signature":"b"}}})",
         "duplicate field `signature` in platform `linux-x86_64`"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"a"}}})",
         "missing field `url` in platform `linux-x86_64`"},
        {R"({"version":"1.0.0","platforms":{"other":{"url":"https://h/p"}}})",
         "missing field `signature` in platform `other`"},
        {R"({"version":"1.0.0","platforms":[]})", "invalid type: sequence, expected a map for `platforms`"},
        {R"(["1.0.0"])", "invalid type: sequence, expected an update manifest object"},
        {R"("1.0.0")", "invalid type: string \"1.0.0\", expected an update manifest object"},
    };
    for (const auto& c : cases) {
        auto manifest = manifest_of(c.json);
        ASSERT_FALSE(manifest) << c.json;
        EXPECT_EQ(manifest.error().message, c.message) << c.json;
    }
}

// A message quotes what the server sent only in part.
TEST(UpdateManifest, QuotesServerTextOnlyInPart) {
    // One MiB of text, far more than the 800 bytes a message may take below, so quoting it whole
    // cannot go unnoticed.
    const std::string big(1 << 20, 'a');
    struct Case {
        std::string text;
        std::string starts;
    };
    // The long text is placed where different messages would quote it: a version, a value of the
    // wrong type, a platform name, the port of a URL, and a string that is never closed, which
    // fails in the JSON parser itself.
    const Case cases[] = {
        {R"({"version":"1.)" + big + R"(","url":"https://h/p","signature":"s"})",
         "invalid value for `version`: unexpected end of input while parsing version: \"1.aaa"},
        {R"({"version":"1.0.0","platforms":")" + big + R"("})", "invalid type: string \"aaa"},
        {R"({"version":"1.0.0","platforms":{")" + big + R"(":5}})", "invalid type: integer `5`, expected a platform"},
        {R"({"version":"1.0.0","url":"https://h:)" + big + R"(/","signature":"s"})", "invalid value for `url`: "},
        {R"({"version":")" + big, "[json.exception.parse_error.101]"},
    };
    for (const auto& c : cases) {
        auto manifest = manifest_of(c.text);
        ASSERT_FALSE(manifest) << c.starts;
        const std::string& message = manifest.error().message;
        // Failure output is cut to 200 bytes, so a message that does quote everything does not
        // flood the log.
        EXPECT_TRUE(message.starts_with(c.starts)) << message.substr(0, 200);
        EXPECT_LT(message.size(), 800u) << c.starts;
        // The ellipsis character must be present, so a reader of the message can tell that the
        // quote was shortened.
        EXPECT_NE(message.find("\u2026"), std::string::npos) << message.substr(0, 200);
    }
}

TEST(UpdateManifest, RepeatsOutsideItsFieldsAreNotFaults) {
    // Unknown fields and the platform map's own keys may repeat; the reader
    // only guards the fields it owns.
    auto manifest = manifest_of(R"({"version":"1.0.0","x":1,"x":2,"url":"https://h/p","signature":"s",
                                    "nested":{"version":1,"version":2}})");
    // The `version` pair inside `nested` sits one level down, so it must not be taken for a repeat
    // of the manifest's own `version`.
    ASSERT_TRUE(manifest) << manifest.error().message;
}

TEST(UpdateRfc3339, NormalisesValidDates) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Lower-case `t` and `z` become capitals, trailing zeros of a fraction are dropped (.120
    // becomes .12, .000 vanishes), and an offset of -00:00 becomes `Z`. Other offsets are kept and
    // the time is not converted to UTC.
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
        {"2024-02-29T23:59:59.120+02:00", "2024-02-29T23:59:59.12+02:00"},
        {"2024-05-01T10:00:00.000-00:00", "2024-05-01T10:00:00Z"},
        {"1999-12-31T00:00:00-05:30", "1999-12-31T00:00:00-05:30"},
    };
    for (const auto& c : cases) {
        auto date = normalize_rfc3339(c.in);
        ASSERT_TRUE(date) << c.in << ": " << date.error().message;
        EXPECT_EQ(*date, c.out);
    }
    // These break one rule apiece: 29 February outside a leap year, hour 24, minute 60, a point
    // without digits, a one-digit offset hour, a missing time, trailing text and a one-digit
    // month.
    for (const char* bad :
         {"2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z", "2024-05-01T10:00:00.Z",
          "2024-05-01T10:00:00+2:00", "2024-05-01", "2024-05-01T10:00:00Zx", "2024-5-01T10:00:00Z"})
        EXPECT_FALSE(normalize_rfc3339(bad)) << bad;
}

TEST(UpdateSettings, ReadsKnownKeysAndIgnoresTheRest) {
    // `dialog` is a key the reader does not know and must pass over, while `windows` is kept as
    // JSON and can be queried afterwards.
    auto settings = read_settings(nlohmann::json::parse(
        R"({"dialog":true,"endpoints":["https://u.example/releases/latest.json"],"pubkey":"KEY",
            "windows":{"installMode":"passive"}})"));
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->endpoints, std::vector<std::string>{"https://u.example/releases/latest.json"});
    EXPECT_EQ(settings->pubkey, "KEY");
    EXPECT_FALSE(settings->dangerous_insecure_transport_protocol);
    EXPECT_EQ(settings->windows["installMode"], "passive");

    struct Case {
        const char* json;
        bool ok;
        const char* message;
    };
    // One insecure endpoint fails the whole list, and the scheme is compared without regard to
    // case. The opt-out has two spellings that count as one field, so giving both is a repeat even
    // when they agree. Missing endpoints are accepted here; `build_client` is what reports an
    // empty list.
    const Case cases[] = {
        {R"({"endpoints":["http://u.example/x"],"pubkey":"K"})", false,
         "The configured updater endpoint must use a secure protocol like `https`."},
        {R"({"endpoints":["https://a/x","ftp://b/x"],"pubkey":"K"})", false,
         "The configured updater endpoint must use a secure protocol like `https`."},
        {R"({"endpoints":["HTTPS://u.example/x"],"pubkey":"K"})", true, ""},
        {R"({"endpoints":["http://u.example/x"],"pubkey":"K","dangerousInsecureTransportProtocol":true})", true, ""},
        {R"({"endpoints":["http://u.example/x"],"pubkey":"K","dangerous-insecure-transport-protocol":true})", true, ""},
        {R"({"endpoints":["http://u.example/x"],"pubkey":"K","dangerous-insecure-transport-protocol":false})", false,
         "The configured updater endpoint must use a secure protocol like `https`."},
        {R"({"endpoints":[],"pubkey":"K","dangerousInsecureTransportProtocol":true,
             "dangerous-insecure-transport-protocol":true})",
         false, "duplicate field `dangerousInsecureTransportProtocol`"},
        {R"({"endpoints":[],"pubkey":"K","dangerousInsecureTransportProtocol":"yes"})", false,
         "invalid type: string \"yes\", expected a boolean for `dangerousInsecureTransportProtocol`"},
        {R"({"endpoints":"https://a/x","pubkey":"K"})", false,
         "invalid type: string \"https://a/x\", expected a sequence for `endpoints`"},
        {R"({"endpoints":["not a url"],"pubkey":"K"})", false,
         "invalid value for `endpoints`: relative URL without a base"},
        {R"({"endpoints":["https://a/x"]})", false, "missing field `pubkey`"},
        {R"({"pubkey":"K"})", true, ""},
    };
    for (const auto& c : cases) {
        auto read = read_settings(nlohmann::json::parse(c.json));
        EXPECT_EQ(bool(read), c.ok) << c.json;
        // `error()` may be called only on a failed result, so a case that unexpectedly succeeds is
        // reported by the line above and goes no further.
        if (!c.ok && !read) {
            EXPECT_EQ(read.error().message, c.message) << c.json;
        }
    }
}

TEST(UpdateClient, BuildsFromSettingsAndOverrides) {
    UpdaterSettings settings;
    settings.pubkey = "KEY";
    // The install path is itself a result, so a failure to find it can be carried in the context
    // until a client is built.
    ClientContext context{SemVer::parse("1.0.8").value(), "PEM", std::string("/opt/q/Quillmet.AppImage")};

    auto none = build_client(settings, context);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Updater does not have any endpoints set.");

    settings.endpoints = {"https://u/latest.json"};
    auto client = build_client(settings, context);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->target, "linux");
    EXPECT_EQ(client->arch, "x86_64");
    EXPECT_EQ(client->manifest_target_key, "linux-x86_64");
    EXPECT_EQ(client->install_path, "/opt/q/Quillmet.AppImage");
    EXPECT_EQ(client->pubkey, "KEY");

    ClientOverrides overrides;
    overrides.target = "custom";
    // An override that is present but empty replaces the configured endpoints instead of falling
    // back to them, hence the same error as without any.
    overrides.endpoints = std::vector<std::string>{};
    EXPECT_EQ(build_client(settings, context, overrides).error().message, "Updater does not have any endpoints set.");
    overrides.endpoints = std::vector<std::string>{"https://other/x"};
    auto custom = build_client(settings, context, overrides);
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->target, "custom");
    // An overridden target is used alone as the manifest key; the architecture is appended only to
    // the default one, as in `linux-x86_64` above.
    EXPECT_EQ(custom->manifest_target_key, "custom");
    EXPECT_EQ(custom->endpoints, std::vector<std::string>{"https://other/x"});

    // The stored failure comes back unchanged from `build_client`, although the settings are valid
    // by now.
    ClientContext broken{context.current_version, "PEM", shell::fail("No such file or directory")};
    EXPECT_EQ(build_client(settings, broken).error().message, "No such file or directory");

    struct Bad {
        Headers headers;
        std::optional<std::string> proxy;
    };
    // Headers and proxy are checked when the client is built, before any request. A line break in
    // a value would start a header of its own, and a name may be neither empty nor contain a
    // space; a proxy must be a URL with a supported scheme.
    const Bad bad[] = {
        {{{"X-Ok", "a\r\nInjected: 1"}}, std::nullopt},
        {{{"Bad Name", "v"}}, std::nullopt},
        {{{"", "v"}}, std::nullopt},
        {{}, "not a proxy"},
        {{}, "ftp://proxy:21"},
    };
    for (const auto& b : bad) {
        // Starts from fresh overrides, so a round fails for its own header or proxy and not for
        // one left from the round before.
        ClientOverrides o;
        o.headers = b.headers;
        o.proxy = b.proxy;
        EXPECT_FALSE(build_client(settings, context, o));
    }
}

TEST(UpdateClient, FillsEndpointPlaceholders) {
    struct Case {
        const char* endpoint;
        const char* version;
        const char* url;
    };
    // Placeholders are recognised as plain braces and in percent-encoded form, where %7B and %7D
    // stand for the braces, and a repeated one is filled in each time. The `+` of a version
    // becomes %2B, since a plain one in a query is often read as a space.
    const Case cases[] = {
        {"https://u/{{target}}/{{arch}}/{{current_version}}", "1.0.8", "https://u/linux/x86_64/1.0.8"},
        {"https://u/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D", "1.2.3+build.4",
         "https://u/linux/x86_64/1.2.3%2Bbuild.4"},
        {"https://u/latest.json?v={{current_version}}&t={{target}}&v2={{current_version}}", "1.0.0-rc.1",
         "https://u/latest.json?v=1.0.0-rc.1&t=linux&v2=1.0.0-rc.1"},
        {"https://u/releases/latest.json", "1.0.8", "https://u/releases/latest.json"},
    };
    for (const auto& c : cases) {
        auto url = endpoint_url(c.endpoint, SemVer::parse(c.version).value(), "linux", "x86_64");
        ASSERT_TRUE(url) << c.endpoint << ": " << url.error().message;
        EXPECT_EQ(*url, c.url);
    }
    // Encoding works on bytes: the two bytes of the UTF-8 letter at the end become %C3%A9, and
    // control characters are encoded too, while dots and digits stay.
    EXPECT_EQ(encode_version("1.2.3+b\x01\x7f\xc3\xa9"), "1.2.3%2Bb%01%7F%C3%A9");
    // The URL is validated after the placeholders are filled in: here the target lands in the
    // scheme, where spaces are not allowed.
    EXPECT_FALSE(endpoint_url("{{target}}://x", SemVer::parse("1.0.0").value(), "not a scheme", "x86_64"));
}

TEST(UpdateHttp, ParsesContentLength) {
    struct Case {
        std::string_view value;
        std::optional<std::uint64_t> length;
    };
    // One leading plus sign is accepted, but no blanks, minus sign or hexadecimal. The largest
    // 64-bit value, 18446744073709551615, still parses; one more gives no length instead of
    // wrapping to 0.
    const Case cases[] = {
        {"300", 300},
        {"+300", 300},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"++300", std::nullopt},
        {"-1", std::nullopt},
        {" 300", std::nullopt},
        {"300 ", std::nullopt},
        {"3 00", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"0x10", std::nullopt},
        {"30\x7f", std::nullopt},
        {"\xc3\xa9", std::nullopt},
    };
    // Compares optionals, so a length of 0 and an unreadable value remain different outcomes.
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.length) << c.value;
}

TEST(UpdateHttp, NamesStatusCodes) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    // A code without a known name is given as its number alone, with no trailing space.
    EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace quillmet::update
