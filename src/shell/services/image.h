#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/error.h"
#include "shell/base/gobject_ptr.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace shell {

// An RGBA image (8 bits a channel, rows without padding), the form every
// image a page hands to menus and tray icons takes here.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    // Larger images are refused before anything is allocated for them.
    static constexpr int kMaxSide = 8192;
    static constexpr std::uint64_t kMaxBytes = 64ULL << 20;
    // Encoded files and byte strings are read up to this size.
    static constexpr std::uint64_t kMaxEncodedBytes = 32ULL << 20;

    // Checks the sizes (positive, within the caps) and that rgba has 4·w·h bytes.
    static Result<Image> from_rgba(std::vector<std::uint8_t> rgba, std::int64_t width, std::int64_t height);
    // PNG, JPEG or ICO, told by their leading bytes; other formats are refused.
    static Result<Image> decode(const std::vector<std::uint8_t>& bytes);
    // A file inside one of `roots`, after following every link; see resolve_inside.
    static Result<Image> from_path(const std::string& path, const std::vector<std::string>& roots);

    // A new pixbuf holding a copy of the pixels.
    GObjectPtr<GdkPixbuf> to_pixbuf() const;
    // PNG file bytes of the image.
    Result<std::string> to_png() const;
};

// `path` with every link followed, when it names an existing regular file
// that lies inside one of `roots` (themselves resolved the same way).
Result<std::string> resolve_inside(const std::string& path, const std::vector<std::string>& roots);

}  // namespace shell
