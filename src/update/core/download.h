#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "shell/base/error.h"
#include "update/core/http.h"
#include "update/core/package_bytes.h"
#include "update/core/update_description.h"

namespace quillmet::update {

// A package is refused once it passes this, or when its Content-Length does:
// a generous bound for an application image, held in memory until installed.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t(1) << 30;

// A package must arrive at this average rate over each minute, or the download
// fails: 16 KiB/s is a slow mobile link, and bounds a 100 MiB package to under
// two hours where a server dripping a byte a second would hold it for ever.
inline constexpr std::uint64_t kPackageMinimumRate = std::uint64_t{16} * 1024;
inline constexpr std::chrono::seconds kPackageRateWindow{60};
inline constexpr std::string_view kPackageTooSlow = "the server sent the package at less than 16 KiB/s for a minute";

using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> content_length)>;

// Per-call additions, as the page's download command passes them.
struct DownloadOptions {
    Headers extra_headers;                             // appended to the description's headers
    std::optional<std::chrono::milliseconds> timeout;  // replaces the description's
    // Raised to stop the download; it then fails with kCancelledMessage.
    CancelFlag cancel;
};

// Fetches the package and verifies its signature before returning it. Chunks
// are reported before they are stored; `on_finish` runs once after the last
// chunk, before verification. A body longer than its Content-Length, or
// past kMaxPackageBytes, is refused as it arrives. The signature's trusted
// comment must name a version ("version:1.2.3"), the offered one and, unless
// the description allows downgrades, newer than the running one. Blocking.
shell::Result<PackageBytes> download(const UpdateDescription& description, ChunkCallback on_chunk,
                                     const std::function<void()>& on_finish, DownloadOptions options = {});

}  // namespace quillmet::update
