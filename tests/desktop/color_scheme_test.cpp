/*
 * Checks the conversion of desktop settings into a colour scheme, from the portal's GVariant
 * numbers and from GNOME's text values; whatever is not recognised gives no value.
 */
#include "desktop/core/color_scheme.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/base/glib_ptr.h"

namespace quillmet::desktop {
namespace {

TEST(ColorSchemeValues, PortalValuesAsReadAndReadOneGiveThem) {
    struct Case {
        const char* name;
        const char* text;  // GVariant text form
        std::optional<ColorScheme> expected;
    };
    const Case cases[] = {
        {"ReadOne: dark", "uint32 1", ColorScheme::prefer_dark},
        {"ReadOne: light", "uint32 2", ColorScheme::prefer_light},
        {"ReadOne: none", "uint32 0", ColorScheme::no_preference},
        {"Read: wrapped once more", "<<uint32 1>>", ColorScheme::prefer_dark},
        {"a value the portal does not define", "uint32 3", std::nullopt},
        {"a signed number", "int32 1", std::nullopt},
        {"a string", "'prefer-dark'", std::nullopt},
        {"wrapped too deep", "<<<<uint32 1>>>>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // g_variant_parse returns a full reference, which the smart pointer releases. In the text
        // form each pair of angle brackets is one variant wrapper: two are unwrapped, four are
        // refused.
        shell::GVariantPtr value(g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr));
        // Null input also yields nullopt, so a typo in the text could otherwise pass as one of the
        // refused cases.
        ASSERT_TRUE(value);
        EXPECT_EQ(color_scheme_from_portal(value.get()), c.expected);
    }
    EXPECT_EQ(color_scheme_from_portal(nullptr), std::nullopt);
}

TEST(ColorSchemeValues, GnomeNicks) {
    EXPECT_EQ(color_scheme_from_gnome("default"), ColorScheme::no_preference);
    EXPECT_EQ(color_scheme_from_gnome("prefer-dark"), ColorScheme::prefer_dark);
    EXPECT_EQ(color_scheme_from_gnome("prefer-light"), ColorScheme::prefer_light);
    // The nick must match whole; dark without its prefix is not accepted.
    EXPECT_EQ(color_scheme_from_gnome("dark"), std::nullopt);
    EXPECT_EQ(color_scheme_from_gnome(""), std::nullopt);
    EXPECT_EQ(color_scheme_from_gnome(nullptr), std::nullopt);
}

}  // namespace
}  // namespace quillmet::desktop
