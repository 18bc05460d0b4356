// The pure parts of the image and menu components: image sizes and formats,
// the path check for files a page names, and accelerators.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/base/glib_ptr.h"
#include "shell/menus/accelerator.h"
#include "shell/services/image.h"

namespace {

using shell::Image;

// Encodes with GdkPixbuf, so the decoder is tested on real files. The first nullptr is the error
// slot, the second ends the list of options. The library allocates the buffer and the GCharPtr
// frees it; the bytes are copied out by length, as they may contain zeros. A failed save is
// reported without stopping the test.
std::vector<std::uint8_t> encoded(const Image& image, const char* format) {
    shell::GCharPtr buffer;
    gsize size = 0;
    EXPECT_TRUE(
        gdk_pixbuf_save_to_buffer(image.to_pixbuf().get(), shell::out_ptr(buffer), &size, format, nullptr, nullptr))
        << format;
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + size);
}

// Opaque, with red rising along x, green down y and blue fixed at 200, so swapped axes or channels
// show up in a comparison. A step of 10 fits a byte up to index 25. The result is dereferenced
// unchecked, so the size must be one that from_rgba accepts.
Image gradient(int width, int height) {
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) rgba.insert(rgba.end(), {std::uint8_t(x * 10), std::uint8_t(y * 10), 200, 255});
    return *Image::from_rgba(rgba, width, height);
}

// PNG ends each chunk with this checksum; a wrong one would give a decoder another reason to
// refuse the file than the size under test.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xffffffff;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the constant is
        // mixed in just for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// A PNG whose header claims `width`×`height` and whose data is one empty block:
// a decoder that believed the header would allocate for the whole image.
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto chunk = [&](const char* type, std::vector<std::uint8_t> body) {
        // PNG numbers go high byte first: 100000 is written 00 01 86 a0.
        auto be = [&](std::uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
        };
        // The length counts the body alone, while the checksum further down covers the four type
        // letters as well.
        be(static_cast<std::uint32_t>(body.size()));
        std::vector<std::uint8_t> typed(type, type + 4);
        typed.insert(typed.end(), body.begin(), body.end());
        out.insert(out.end(), typed.begin(), typed.end());
        be(crc32(typed.data(), typed.size()));
    };
    std::vector<std::uint8_t> header;
    for (std::uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8) header.push_back(std::uint8_t(v >> s));
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", header);
    chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    chunk("IEND", {});
    return out;
}

// A JPEG whose frame header claims `width`×`height`, with no image data after it.
std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height) {
    std::vector<std::uint8_t> out = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F',
                                     0,    1,    1,    0,    0,    1,    0,   1,   0,   0};
    // Height comes before width here, the reverse of PNG, each as two bytes with the high one in
    // front: 60000 is ea 60.
    out.insert(out.end(), {0xff, 0xc0, 0x00, 0x11, 8, std::uint8_t(height >> 8), std::uint8_t(height),
                           std::uint8_t(width >> 8), std::uint8_t(width), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    out.insert(out.end(), {0xff, 0xd9});
    return out;
}

// An icon file with one entry that holds `png`.
std::vector<std::uint8_t> ico_holding(const std::vector<std::uint8_t>& png) {
    // Numbers in an icon file go low byte first, unlike those in the PNG. The 22 written last is
    // where the PNG starts: 14 bytes here, 4 for its size and 4 for the offset itself.
    std::vector<std::uint8_t> out = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0};
    for (int s = 0; s < 32; s += 8) out.push_back(std::uint8_t(png.size() >> s));
    out.insert(out.end(), {22, 0, 0, 0});
    out.insert(out.end(), png.begin(), png.end());
    return out;
}

TEST(Image, RawSizesAreChecked) {
    // The byte count must be exactly width × height × 4. -2 × -3 × 4 is also 24, so the signs have
    // to be checked apart from the product, and 8193x1 comes with its matching count, so that the
    // side limit is what refuses it.
    struct Case {
        std::int64_t width, height;
        std::size_t bytes;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {2, 3, 24, nullptr},
        {1, 1, 4, nullptr},
        {2, 3, 23, "image data has 23 bytes, expected 24 (4 x 2 x 3)"},
        {2, 3, 25, "image data has 25 bytes, expected 24 (4 x 2 x 3)"},
        {0, 3, 0, "image size 0x3 is not positive"},
        {-2, -3, 24, "image size -2x-3 is not positive"},
        {8193, 1, 8193 * 4, "image size 8193x1 is larger than 8192x8192 or 64 MiB"},
        // 2^32 × 2^32 × 4 wraps to 0 in 64 bits; no byte count makes it acceptable.
        {std::int64_t(1) << 32, std::int64_t(1) << 32, 0,
         "image size 4294967296x4294967296 is larger than 8192x8192 or 64 MiB"},
    };
    for (const auto& c : cases) {
        auto image = Image::from_rgba(std::vector<std::uint8_t>(c.bytes, 7), c.width, c.height);
        if (!c.error) {
            ASSERT_TRUE(image) << c.width << "x" << c.height << ": " << image.error().message;
            EXPECT_EQ(image->rgba.size(), c.bytes);
        } else {
            ASSERT_FALSE(image) << c.width << "x" << c.height;
            EXPECT_EQ(image.error().message, c.error);
        }
    }
}

TEST(Image, DecodesPngJpegAndIcoToTheSamePixels) {
    Image source = gradient(16, 8);
    for (const char* format : {"png", "ico", "jpeg"}) {
        auto decoded = Image::decode(encoded(source, format));
        ASSERT_TRUE(decoded) << format << ": " << decoded.error().message;
        EXPECT_EQ(decoded->width, 16) << format;
        EXPECT_EQ(decoded->height, 8) << format;
        // Stops the test on a mismatch, since the loop below indexes the decoded bytes by the size
        // of the source.
        ASSERT_EQ(decoded->rgba.size(), 16u * 8 * 4) << format;
        if (std::string(format) != "jpeg") {
            EXPECT_EQ(decoded->rgba, source.rgba) << format;
        } else {
            // Lossy, and without alpha: opaque, and near the source.
            for (std::size_t i = 0; i < source.rgba.size(); i += 4) {
                EXPECT_EQ(decoded->rgba[i + 3], 255);
                // Blue is 200 all over the source; red and green change from pixel to pixel and
                // are not compared.
                EXPECT_NEAR(decoded->rgba[i + 2], source.rgba[i + 2], 24) << i;
            }
        }
    }
}

TEST(Image, RefusesWhatIsNotAnAcceptedImage) {
    auto png = encoded(gradient(4, 4), "png");
    // A PNG signature takes 8 bytes and the header chunk 25, so 40 bytes keep the size readable
    // and cut off what follows.
    std::vector<std::uint8_t> truncated(png.begin(), png.begin() + 40);
    std::vector<std::uint8_t> corrupt = png;
    corrupt[corrupt.size() / 2] ^= 0xff;
    std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
    // The texts that end in a colon are beginnings: what the decoder adds after them is not fixed
    // by the test. 8192x8192 is within the side limit and is refused for its bytes, 8192 × 8192 ×
    // 4 being 256 MiB.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error_start;
    } cases[] = {
        {"empty", {}, "image data is not a PNG, JPEG or ICO image"},
        {"gif", {gif.begin(), gif.end()}, "image data is not a PNG, JPEG or ICO image"},
        {"svg", {svg.begin(), svg.end()}, "image data is not a PNG, JPEG or ICO image"},
        {"truncated png", truncated, "image data is not a valid png image: "},
        {"corrupt png", corrupt, "image data is not a valid png image: "},
        {"png header claiming 100000x100000", png_claiming(100000, 100000),
         "image size 100000x100000 is larger than 8192x8192 or 64 MiB"},
        {"jpeg magic only", {0xff, 0xd8, 0xff, 0xe0}, "image data is not a valid jpeg image: "},
        // Decoders allocate for the declared size at once: these would ask for 14–40 GB.
        {"jpeg frame claiming 60000x60000", jpeg_claiming(60000, 60000),
         "image size 60000x60000 is larger than 8192x8192 or 64 MiB"},
        {"ico holding a png claiming 100000x100000", ico_holding(png_claiming(100000, 100000)),
         "image size 100000x100000 is larger than 8192x8192 or 64 MiB"},
        {"png claiming 8192x8192 (256 MiB)", png_claiming(8192, 8192),
         "image size 8192x8192 is larger than 8192x8192 or 64 MiB"},
    };
    for (const auto& c : cases) {
        auto decoded = Image::decode(c.bytes);
        ASSERT_FALSE(decoded) << c.name;
        // rfind with position 0 looks at the start alone, so this is a test for a prefix.
        EXPECT_EQ(decoded.error().message.rfind(c.error_start, 0), 0u) << c.name << ": " << decoded.error().message;
    }
}

// Builds a tree with images inside the root, in a folder beside it and above it, so the ways out
// of the root have a real file at their end. A refusal there cannot come from a missing file.
class ImagePaths : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be an array
        // of its own, not a pointer to a literal.
        char pattern[] = "/tmp/image-paths-XXXXXX";
        base_ = mkdtemp(pattern);
        std::filesystem::create_directories(base_ + "/data/icons");
        std::filesystem::create_directories(base_ + "/data-other");
        for (auto* name : {"/data/icons/a.png", "/data-other/b.png", "/outside.png"}) {
            auto png = encoded(gradient(2, 2), "png");
            std::ofstream(base_ + name, std::ios::binary)
                .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
        }
        // One link leads out of the root and one leads in, so a check on the path as written would
        // get both wrong.
        std::filesystem::create_symlink(base_ + "/outside.png", base_ + "/data/link-out.png");
        std::filesystem::create_symlink(base_ + "/data/icons/a.png", base_ + "/link-in.png");
    }
    void TearDown() override { std::filesystem::remove_all(base_); }
    std::string base_;
};

TEST_F(ImagePaths, OnlyFilesInsideTheRootsAfterFollowingLinks) {
    std::vector<std::string> roots = {base_ + "/data"};
    // Paths are judged after links and dots are resolved. The root itself gets the same kind of
    // refusal as a path outside it, a folder within it fails with another message, and a missing
    // file is reported as one that cannot be opened.
    struct Case {
        std::string path;
        const char* error_start;  // nullptr: accepted
    } cases[] = {
        {base_ + "/data/icons/a.png", nullptr},
        {base_ + "/data/icons/../icons/./a.png", nullptr},
        {base_ + "/link-in.png", nullptr},  // a link from outside to a file inside reads the file inside
        {base_ + "/data/../outside.png", "path `"},
        {base_ + "/data/link-out.png", "path `"},
        {base_ + "/data-other/b.png", "path `"},  // a sibling that shares the root's name as a prefix
        {base_ + "/data", "path `"},
        {base_ + "/data/icons", "`"},
        {base_ + "/data/missing.png", "cannot open `"},
        {"data/icons/a.png", "path `data/icons/a.png` is not absolute"},
    };
    for (const auto& c : cases) {
        auto image = Image::from_path(c.path, roots);
        if (!c.error_start) {
            EXPECT_TRUE(image) << c.path << ": " << image.error().message;
            continue;
        }
        ASSERT_FALSE(image) << c.path;
        EXPECT_EQ(image.error().message.rfind(c.error_start, 0), 0u) << c.path << ": " << image.error().message;
    }
    // The table fixes just the first words, so one refusal is checked for its reason too.
    auto outside = Image::from_path(base_ + "/data/link-out.png", roots);
    EXPECT_NE(outside.error().message.find("is outside the application's data and resource directories"),
              std::string::npos);
}

TEST(Accelerator, PageFormsToKeys) {
    // A letter gives its lower-case key even when written as a capital, and Shift has to be
    // spelled out: "CmdOrCtrl+N" is n with Control alone. The last plus in "Ctrl++" is the key and
    // not a separator.
    struct Case {
        const char* text;
        unsigned keyval;
        unsigned modifiers;
    } accepted[] = {
        {"CmdOrCtrl+N", GDK_KEY_n, GDK_CONTROL_MASK},
        {"CommandOrControl+Shift+s", GDK_KEY_s, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
        {"ctrl+alt+Delete", GDK_KEY_Delete, GDK_CONTROL_MASK | GDK_MOD1_MASK},
        {"Super+Space", GDK_KEY_space, GDK_SUPER_MASK},
        {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
        {"Ctrl+Plus", GDK_KEY_plus, GDK_CONTROL_MASK},
        {"F24", GDK_KEY_F24, 0},
        {"Shift+PageDown", GDK_KEY_Page_Down, GDK_SHIFT_MASK},
        {"Ctrl+1", GDK_KEY_1, GDK_CONTROL_MASK},
    };
    for (const auto& c : accepted) {
        auto parsed = shell::parse_accelerator(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(parsed->keyval, c.keyval) << c.text;
        EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    }
    // Messages repeat the whole text as given but the offending part in lower case. "Ctrl+" ends
    // after a separator and so has no key, unlike "Ctrl++" above. F25 is refused where F24 was
    // accepted.
    struct Bad {
        const char* text;
        const char* error;
    } refused[] = {
        {"", "invalid accelerator ``: no key"},
        {"Ctrl+", "invalid accelerator `Ctrl+`: no key"},
        {"Hyper+N", "invalid accelerator `Hyper+N`: unknown modifier `hyper`"},
        {"Ctrl+Ctrl+N", "invalid accelerator `Ctrl+Ctrl+N`: modifier `ctrl` given twice"},
        {"Ctrl+NotAKey", "invalid accelerator `Ctrl+NotAKey`: unknown key `notakey`"},
        {"F25", "invalid accelerator `F25`: unknown key `f25`"},
        {"Ctrl+\xc3\xa9", "invalid accelerator `Ctrl+\xc3\xa9`: unknown key `\xc3\xa9`"},
    };
    for (const auto& c : refused) {
        auto parsed = shell::parse_accelerator(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message, c.error);
    }
}

}  // namespace
