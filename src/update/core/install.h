#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/base/error.h"
#include "update/core/deb_install.h"
#include "update/core/package_bytes.h"
#include "update/core/update_description.h"

namespace quillmet::update {

// Where the installer looks to decide whether the image belongs to the
// system's package manager, and a hook for watching its progress. The
// defaults are the real system locations.
struct InstallEnvironment {
    std::string usr_prefix = "/usr";
    std::string dpkg_database = "/var/lib/dpkg";
    std::string apt_config = "/etc/apt";
    // Called at "backup", "writing" (first bytes of the new image written),
    // "staged" (new image durable beside the old one) and "replaced".
    std::function<void(std::string_view stage)> on_stage;
    // Called after every write of the new image with the bytes written so far;
    // no single write is larger than `write_piece`.
    std::function<void(std::uint64_t written)> on_written;
    std::size_t write_piece = std::size_t(1) << 20;
    DebianInstallOptions debian;
};

// Whether the image at `install_path` is the system package manager's: then
// an update is installed as a Debian package.
bool is_package_managed(const std::string& install_path, const InstallEnvironment& environment = {});

// What can be known before the download: that the image's folder lets this
// user put a new image in place of the old. Always true for a package.
shell::Result<void> check_can_replace(const std::string& install_path, const InstallEnvironment& environment = {});

// Replaces the image at the description's install path with the package (a
// gzip tar carrying a *.AppImage, or the image itself), or installs it as a
// Debian package when the path belongs to dpkg. The install path holds the
// complete old or the complete new image at every moment.
shell::Result<void> install(const UpdateDescription& description, const PackageBytes& bytes,
                            const InstallEnvironment& environment = {});
// The same from contiguous bytes, which are copied first.
shell::Result<void> install(const UpdateDescription& description, std::span<const unsigned char> bytes,
                            const InstallEnvironment& environment = {});

// Removes what an installation killed before it finished left behind: staged
// images (".<name>.new-*" beside the image) and backup directories, each only
// when it is older than this process and owned by its user. Best effort.
void remove_stale_install_files(const std::string& install_path);

bool is_gzip(std::span<const unsigned char> bytes);
bool is_gzip(const PackageBytes& bytes);
bool is_debian_package(std::span<const unsigned char> bytes);
bool is_debian_package(const PackageBytes& bytes);

}  // namespace quillmet::update
