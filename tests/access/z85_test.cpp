/*
 * Tests the Z85 codec, which turns each 4 bytes into 5 characters, and the invoke key written in
 * the same alphabet. Known vectors are checked both ways, then a round trip and the refusals.
 */
#include "shell/base/z85.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

constexpr std::string_view alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

struct Vector {
    std::string bytes;
    std::string text;
};

// Each group is a big-endian number in base 85: 0x55 is 85, so it becomes 00010. The s suffix
// keeps the zero bytes, where a plain C string would end at the first.
const Vector vectors[] = {
    {"\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B"s, "HelloWorld"},
    {""s, ""},
    {"\0\0\0\0"s, "00000"},
    {"\xFF\xFF\xFF\xFF"s, "%nSc0"},
    {"\0\0\0\x01"s, "00001"},
    {"\0\0\0\x55"s, "00010"},
};

TEST(Z85, EncodesAndDecodesKnownVectors) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.text);
        auto text = shell::z85_encode(v.bytes);
        ASSERT_TRUE(text.has_value()) << text.error().message;
        EXPECT_EQ(*text, v.text);
        auto bytes = shell::z85_decode(v.text);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
        EXPECT_EQ(*bytes, v.bytes);
    }
}

TEST(Z85, RoundTripsEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    auto text = shell::z85_encode(bytes);
    ASSERT_TRUE(text.has_value());
    // 256 bytes are 64 groups of 4, and 64 times 5 is 320.
    EXPECT_EQ(text->size(), 320u);
    auto back = shell::z85_decode(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
}

// Lengths of 3 and 5 bytes are no multiple of 4. "%nSc0" is 2^32 - 1, so "%nSc1" is one too many.
TEST(Z85, RefusesMalformedInput) {
    EXPECT_FALSE(shell::z85_encode("abc").has_value());
    EXPECT_FALSE(shell::z85_encode("abcde").has_value());
    // Wrong length, characters outside the alphabet, groups above 2^32 - 1.
    for (std::string text : {"HelloWorl", "Hell\"", "Hell ", "Hell~", "#####", "%nSc1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(shell::z85_decode(text).has_value());
    }
}

TEST(Z85, InvokeKeyIsTwentyAlphabetCharactersAndFreshEachTime) {
    std::string first = shell::make_invoke_key();
    std::string second = shell::make_invoke_key();
    for (const auto& key : {first, second}) {
        ASSERT_EQ(key.size(), 20u);
        EXPECT_EQ(key.find_first_not_of(alphabet), std::string::npos) << key;
        // Valid characters alone are not enough, since a group can still exceed 32 bits; decoding
        // proves that none does.
        auto bytes = shell::z85_decode(key);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), 16u);
    }
    EXPECT_NE(first, second);
}

}  // namespace
