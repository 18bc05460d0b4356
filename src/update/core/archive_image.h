#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <sys/types.h>

#include "shell/base/error.h"
#include "update/core/package_bytes.h"

namespace quillmet::update {

// True when the last component of `path` has the extension "AppImage"
// (exact case; ".AppImage" alone is a name without extension).
bool has_appimage_extension(std::string_view path);

// Writes the first regular-file member of a gzip tar whose name has the
// extension "AppImage" to `fd`. Links, devices and directories never count.
// Returns the member's permission bits (without set-id or sticky bits), or
// nullopt when no member qualifies.
// The archive is read block by block, never copied whole; no write is larger
// than `piece`, and `on_written` hears the bytes written so far after each.
shell::Result<std::optional<mode_t>> extract_appimage(const PackageBytes& bytes, int fd,
                                                      const std::function<void(std::uint64_t)>& on_written = {},
                                                      std::size_t piece = SIZE_MAX);
shell::Result<std::optional<mode_t>> extract_appimage(std::span<const unsigned char> bytes, int fd,
                                                      const std::function<void(std::uint64_t)>& on_written = {},
                                                      std::size_t piece = SIZE_MAX);

}  // namespace quillmet::update
