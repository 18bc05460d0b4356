/*
 * Turns PNG, JPEG and ICO data, raw RGBA bytes or a file path into a size-limited Image of packed
 * RGBA rows, and turns such an Image back into a GdkPixbuf or PNG bytes. A path is first resolved
 * against the permitted root directories, then read under a byte limit and handed to the in-memory
 * decoder. That decoder picks the format from the leading bytes, checks the size stated in the
 * headers, and then lets gdk-pixbuf do the decoding. Failures come back as a Result with a
 * message, so callers must test it before using the value.
 */
#include "shell/services/image.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>

#include "shell/base/glib_ptr.h"
#include "shell/base/signal.h"
#include "shell/base/unique_fd.h"

namespace shell {
namespace {

// The returned names do double duty: declared_size branches on them and decode passes them to
// gdk-pixbuf as loader types, so they must stay names it knows. Empty means unsupported. The
// length is compared first, so short input is never read past its end.
std::string format_of(const std::vector<std::uint8_t>& bytes) {
    auto starts = [&](std::initializer_list<std::uint8_t> magic) {
        return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
    };
    if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return "png";
    if (starts({0xff, 0xd8, 0xff})) return "jpeg";
    if (starts({0x00, 0x00, 0x01, 0x00})) return "ico";
    return {};
}

// Big-endian read; the caller must ensure that four bytes exist from `at`. Each byte is widened
// before shifting, since a plain byte would become a signed int. Bytes 00 00 01 00 give 256.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The largest size the data declares, read from its headers: decoders allocate
// the whole image as soon as they have read it, before any check of ours could
// run. Nothing when no size is found (the decoder then fails on its own).
std::optional<std::pair<std::uint64_t, std::uint64_t>> declared_size(const std::vector<std::uint8_t>& bytes,
                                                                     const std::string& format, int depth = 0) {
    if (format == "png") {
        // The signature takes 8 bytes and the first chunk's length and type another 8, so width
        // sits at 16 to 19 and height at 20 to 23.
        if (bytes.size() < 24) return std::nullopt;
        return std::pair<std::uint64_t, std::uint64_t>(be32(bytes, 16), be32(bytes, 20));
    }
    if (format == "jpeg") {
        // Markers up to the first start-of-frame, which carries the size.
        std::size_t at = 2;
        // The furthest byte read below is at + 8, which this bound covers.
        while (at + 9 < bytes.size()) {
            if (bytes[at] != 0xff) return std::nullopt;
            std::uint8_t marker = bytes[at + 1];
            // A marker may be preceded by extra 0xff fill bytes, so step one byte and look again.
            if (marker == 0xff) {
                ++at;
                continue;
            }
            std::size_t length = std::size_t(bytes[at + 2]) << 8 | bytes[at + 3];
            // The three excluded codes lie in the frame range but mark other segments, whose bytes
            // would be misread as a size.
            bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
            if (frame)
                return std::pair<std::uint64_t, std::uint64_t>(std::uint64_t(bytes[at + 7]) << 8 | bytes[at + 8],
                                                               std::uint64_t(bytes[at + 5]) << 8 | bytes[at + 6]);
            if (length < 2) return std::nullopt;
            // The length counts its own two bytes but not the two marker bytes. A segment at 2
            // with length 16 therefore puts the next marker at 20.
            at += 2 + length;
        }
        return std::nullopt;
    }
    if (format == "ico" && depth == 0) {
        // Each entry names its own size (0 meaning 256), and an entry may hold a whole PNG.
        if (bytes.size() < 6) return std::nullopt;
        std::size_t count = std::size_t(bytes[4]) | std::size_t(bytes[5]) << 8;
        std::pair<std::uint64_t, std::uint64_t> largest{0, 0};
        for (std::size_t i = 0; i < count && 6 + i * 16 + 16 <= bytes.size(); ++i) {
            const std::uint8_t* entry = bytes.data() + 6 + i * 16;
            std::uint64_t w = entry[0] ? entry[0] : 256, h = entry[1] ? entry[1] : 256;
            std::size_t offset = std::size_t(entry[12]) | std::size_t(entry[13]) << 8 | std::size_t(entry[14]) << 16 |
                                 std::size_t(entry[15]) << 24;
            if (offset < bytes.size()) {
                std::vector<std::uint8_t> inner(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
                // An embedded PNG's own header overrides the size bytes of the entry, which cannot
                // express more than 256. If that header is cut short, the entry's values stand.
                if (format_of(inner) == "png")
                    if (auto png = declared_size(inner, "png", depth + 1)) std::tie(w, h) = *png;
            }
            if (w * h > largest.first * largest.second) largest = {w, h};
        }
        return largest;
    }
    return std::nullopt;
}

// Counts four bytes per pixel. The sides are tested first, so the product is formed only for sides
// within kMaxSide.
bool too_large(std::uint64_t width, std::uint64_t height) {
    return width > Image::kMaxSide || height > Image::kMaxSide || width * height * 4 > Image::kMaxBytes;
}

std::string too_large_text(std::uint64_t width, std::uint64_t height) {
    return "image size " + std::to_string(width) + "x" + std::to_string(height) + " is larger than " +
           std::to_string(Image::kMaxSide) + "x" + std::to_string(Image::kMaxSide) + " or " +
           std::to_string(Image::kMaxBytes >> 20) + " MiB";
}

// Filled by the size callback during decoding and read by decode afterwards; the size is kept for
// the error message.
struct LoaderState {
    bool too_large = false;
    int width = 0;
    int height = 0;
};

}  // namespace

// Takes 64-bit sizes so that huge values are refused before being narrowed to int. The buffer must
// match exactly, with no row padding: a 2x3 image needs 24 bytes.
Result<Image> Image::from_rgba(std::vector<std::uint8_t> rgba, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0)
        return fail("image size " + std::to_string(width) + "x" + std::to_string(height) + " is not positive");
    if (width > kMaxSide || height > kMaxSide ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 > kMaxBytes)
        return fail("image size " + std::to_string(width) + "x" + std::to_string(height) + " is larger than " +
                    std::to_string(kMaxSide) + "x" + std::to_string(kMaxSide) + " or " +
                    std::to_string(kMaxBytes >> 20) + " MiB");
    std::uint64_t expected = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
    if (rgba.size() != expected)
        return fail("image data has " + std::to_string(rgba.size()) + " bytes, expected " + std::to_string(expected) +
                    " (4 x " + std::to_string(width) + " x " + std::to_string(height) + ")");
    return Image{static_cast<int>(width), static_cast<int>(height), std::move(rgba)};
}

Result<Image> Image::decode(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > kMaxEncodedBytes)
        return fail("image data is larger than " + std::to_string(kMaxEncodedBytes >> 20) + " MiB");
    std::string format = format_of(bytes);
    if (format.empty()) return fail("image data is not a PNG, JPEG or ICO image");
    // Finding no size is not an error here; the data goes on to the loader, whose callback checks
    // the size again.
    if (auto size = declared_size(bytes, format); size && too_large(size->first, size->second))
        return fail(too_large_text(size->first, size->second));
    GErrorPtr error;
    // Naming the type ties decoding to the format recognised above, instead of letting gdk-pixbuf
    // choose among all its installed loaders.
    auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type(format.c_str(), out_ptr(error)));
    if (!loader) return fail("cannot read " + format + " images: " + (error ? error->message : "no loader"));
    LoaderState state;
    // What the decoder itself reads is checked again.
    ScopedConnection size_check =
        connect<void(int, int)>(loader.get(), "size-prepared", [&state, &loader](int w, int h) {
            state.width = w;
            state.height = h;
            if (w > kMaxSide || h > kMaxSide || std::uint64_t(w) * std::uint64_t(h) * 4 > kMaxBytes) {
                state.too_large = true;
                // The callback has no return value with which to stop the load, so it shrinks the
                // output to one pixel and leaves the flag to make decode fail.
                gdk_pixbuf_loader_set_size(loader.get(), 1, 1);
            }
        });
    bool written =
        gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), out_ptr(error)) && !state.too_large;
    // A loader has to be closed before it is released, even after a failed write. That path passes
    // no error pointer because `error` may already be set, and a GError must not be overwritten.
    bool closed = written ? gdk_pixbuf_loader_close(loader.get(), out_ptr(error))
                          : gdk_pixbuf_loader_close(loader.get(), nullptr);
    // Borrowed from the loader, hence the extra reference taken below when it is used as is.
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    // Tested before the general failure so that the message names the size.
    if (state.too_large) return fail(too_large_text(std::uint64_t(state.width), std::uint64_t(state.height)));
    if (!pixbuf)
        return fail("image data is not a valid " + format +
                    " image: " + (error ? error->message : "no image in the data"));
    auto rgba = gdk_pixbuf_get_has_alpha(pixbuf)
                    ? GObjectPtr<GdkPixbuf>::ref(pixbuf)
                    : GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
    int width = gdk_pixbuf_get_width(rgba.get()), height = gdk_pixbuf_get_height(rgba.get());
    int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
    Image image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    // Rows may be padded in the pixbuf but not in Image. With width 10 and a stride of 48, row 2
    // is read at 96 and written at 80.
    for (int y = 0; y < height; ++y)
        std::memcpy(image.rgba.data() + std::size_t(y) * width * 4, pixels + std::size_t(y) * stride,
                    std::size_t(width) * 4);
    return image;
}

// Both sides are made canonical, so links and `..` are gone before comparing, and the file must
// exist. Comparison goes by path component: root /data/app does not match /data/app2/x.png, as a
// plain string prefix would.
Result<std::string> resolve_inside(const std::string& path, const std::vector<std::string>& roots) {
    namespace fs = std::filesystem;
    if (path.empty() || path.front() != '/') return fail("path `" + path + "` is not absolute");
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (error) return fail("cannot open `" + path + "`: " + error.message());
    for (const auto& root : roots) {
        fs::path real_root = fs::canonical(root, error);
        // A root that cannot be resolved, such as a directory not yet created, is skipped rather
        // than failing the lookup.
        if (error) continue;
        auto [root_end, ignored] = std::ranges::mismatch(real_root, real);
        (void)ignored;
        if (root_end == real_root.end() && real != real_root) {
            if (!fs::is_regular_file(real, error)) return fail("`" + path + "` is not a file");
            return real.string();
        }
    }
    return fail("path `" + path + "` is outside the application's data and resource directories");
}

Result<Image> Image::from_path(const std::string& path, const std::vector<std::string>& roots) {
    auto real = resolve_inside(path, roots);
    if (!real) return std::unexpected(real.error());
    // Opened without following a link that replaced the file since it was checked.
    UniqueFd fd(open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail("cannot open `" + path + "`: " + std::strerror(errno));
    struct stat info{};
    // Asks the open descriptor, not the path, so the answer concerns the very file that will be
    // read. O_NONBLOCK kept the open from waiting on a FIFO, which is turned away here.
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("`" + path + "` is not a file");
    if (static_cast<std::uint64_t>(info.st_size) > kMaxEncodedBytes)
        return fail("image file `" + path + "` is larger than " + std::to_string(kMaxEncodedBytes >> 20) + " MiB");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    // A read may return less than asked, so it repeats until the size from fstat is reached. End
    // of file or an error ends it early: if 3000 of 5000 bytes arrived, the buffer is trimmed to
    // 3000 and decode judges them.
    while (done < bytes.size()) {
        ssize_t got = read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    fd.reset();
    bytes.resize(done);
    return decode(bytes);
}

// The pixels are copied into the GBytes, which the pixbuf keeps referenced, so the result may
// outlive this Image. Needs `rgba` to hold width x height x 4 bytes.
GObjectPtr<GdkPixbuf> Image::to_pixbuf() const {
    GBytesPtr pixels(g_bytes_new(rgba.data(), rgba.size()));
    return GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4));
}

Result<std::string> Image::to_png() const {
    GCharPtr buffer;
    gsize size = 0;
    GErrorPtr error;
    if (!gdk_pixbuf_save_to_buffer(to_pixbuf().get(), out_ptr(buffer), &size, "png", out_ptr(error), nullptr))
        return fail(std::string("cannot encode the image as PNG: ") + (error ? error->message : "unknown error"));
    // The explicit size matters because PNG data contains zero bytes, at which a C string would
    // end.
    return std::string(buffer.get(), size);
}

}  // namespace shell
