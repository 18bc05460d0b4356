#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quillmet::update {

struct InstallEnvironment;

// How the Debian route runs here. The defaults are the real system's.
struct DebianInstallOptions {
    // Whether this process may run dpkg itself; unset: the effective user is root.
    std::optional<bool> administrator;
    // Where a verified package that could not be installed is kept for the
    // user to install by hand; empty: the user's download directory.
    std::string keep_directory;
    // The file naming the package kept last, which the next one replaces;
    // empty: one in the user's cache directory.
    std::string keep_record;
    // Told the path of that kept package.
    std::function<void(const std::string& path)> on_package_kept;
};

// A message for the user when dpkg lists the package at `install_path` as not
// completely installed (an installation that was stopped half-way); nothing
// when it is installed, or when the image is not the package manager's.
std::optional<std::string> unfinished_package_installation(const std::string& install_path,
                                                           const InstallEnvironment& environment);

// The version of the package dpkg lists as installed for the image at
// `install_path`; nothing when it is not the package manager's.
std::optional<std::string> installed_package_version(const std::string& install_path,
                                                     const InstallEnvironment& environment);

}  // namespace quillmet::update
