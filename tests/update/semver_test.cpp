/*
 * Checks how SemVer parses, prints and orders versions. Accepted text must print back unchanged,
 * and malformed text must be refused. The ordering tests rely on that round trip: they parse a
 * list written in ascending order, compare its neighbours, then sort a shuffled copy and compare
 * the printed text. Build metadata takes part in both ordering and equality here, unlike plain
 * semantic version precedence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "update/core/semver.h"

namespace quillmet::update {
namespace {

TEST(UpdateSemVer, ParsesAndPrintsCanonically) {
    struct Case {
        const char* text;
        std::uint64_t major, minor, patch;
        std::vector<std::string> pre, build;
    };
    // Only dots separate identifiers, so "rc-1" stays one piece. Build identifiers keep leading
    // zeros, as in "001". The large major is the highest value 64 bits can hold.
    const Case cases[] = {
        {"1.0.8", 1, 0, 8, {}, {}},
        {"0.0.0", 0, 0, 0, {}, {}},
        {"1.2.3-alpha.1", 1, 2, 3, {"alpha", "1"}, {}},
        {"1.2.3+build.4", 1, 2, 3, {}, {"build", "4"}},
        {"1.2.3-rc-1+exp.sha.5114f85", 1, 2, 3, {"rc-1"}, {"exp", "sha", "5114f85"}},
        {"1.0.0+001", 1, 0, 0, {}, {"001"}},
        {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
    };
    for (const auto& c : cases) {
        auto version = SemVer::parse(c.text);
        // Stops the test on failure, because the checks below read the parsed value.
        ASSERT_TRUE(version) << c.text << ": " << version.error().message;
        EXPECT_EQ(version->major, c.major) << c.text;
        EXPECT_EQ(version->minor, c.minor) << c.text;
        EXPECT_EQ(version->patch, c.patch) << c.text;
        EXPECT_EQ(version->pre_release, c.pre) << c.text;
        EXPECT_EQ(version->build, c.build) << c.text;
        EXPECT_EQ(version->to_string(), c.text);
    }
}

TEST(UpdateSemVer, RefusesInvalidText) {
    // 18446744073709551616 is one above the 64-bit maximum and must be refused, not wrapped to 0.
    // "1.2.3-01" fails because a numeric pre-release identifier may not have a leading zero,
    // though a build identifier may.
    for (const char* text :
         {"",         "1",          "1.2",        "1.2.3.4",   "v1.2.3",    " 1.2.3",
          "1.2.3 ",   "01.2.3",     "1.02.3",     "1.2.03",    "1.2.3-",    "1.2.3+",
          "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "1.2.3+a+b", "18446744073709551616.0.0",
          "a.b.c",    "1.2.-3",     "1.2.3-é"}) {
        EXPECT_FALSE(SemVer::parse(text)) << text;
    }
}

// Shorthand for literals known to be valid: the value is taken without checking the parse first.
SemVer v(const char* text) {
    return SemVer::parse(text).value();
}

// Numeric identifiers sort by value and below words, so 2 comes before 10 and 10 before alpha; a
// longer list follows its own prefix. A pre-release sorts below its release, and a build above the
// same version without one. Builds 1 and 01 have equal value, and the extra zero puts 01 second.
TEST(UpdateSemVer, OrdersByPrecedenceThenBuild) {
    // Each version is strictly greater than the one before it.
    const char* ascending[] = {
        "0.9.99",        "1.0.0-0",          "1.0.0-1",    "1.0.0-2",      "1.0.0-10",      "1.0.0-alpha",
        "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0",         "1.0.0+1",          "1.0.0+01",   "1.0.0+2",      "1.0.0+10",      "1.0.0+a",
        "1.0.0+a.1",     "1.0.0+b",          "1.0.1",      "1.1.0",        "2.0.0",         "10.0.0",
    };
    // Testing both directions and inequality catches a comparison that calls two neighbours equal.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i])) << ascending[i + 1] << " > " << ascending[i];
        EXPECT_NE(v(ascending[i]), v(ascending[i + 1]));
    }
    // The order is total: sorting a shuffled copy gives the list back.
    std::vector<SemVer> shuffled;
    for (const char* text : ascending) shuffled.push_back(v(text));
    // The fixed seed makes the shuffle repeatable with a given standard library, so a failure can
    // be reproduced.
    std::mt19937 random(7);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    std::sort(shuffled.begin(), shuffled.end());
    // Compares printed text, which includes the build, so 1.0.0+1 and 1.0.0+01 can't stand in for
    // each other.
    for (std::size_t i = 0; i < std::size(ascending); ++i) EXPECT_EQ(shuffled[i].to_string(), ascending[i]);
}

// Equality follows the written version: an added build or an extra zero makes a different one. The
// pre-release numbers in the last check have 20 and 21 digits, too large for 64 bits, so comparing
// them can't depend on converting to a 64-bit integer.
TEST(UpdateSemVer, OnlyIdenticalVersionsAreEqual) {
    EXPECT_EQ(v("1.0.8"), v("1.0.8"));
    EXPECT_EQ(v("1.0.8-rc.1+b.7"), v("1.0.8-rc.1+b.7"));
    EXPECT_NE(v("1.0.8"), v("1.0.8+0"));
    EXPECT_NE(v("1.0.0+1"), v("1.0.0+01"));
    // Numeric pre-release identifiers compare by value, not as text, at any length.
    EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000"));
}

}  // namespace
}  // namespace quillmet::update
