#pragma once

#include <span>
#include <string>

#include "shell/base/error.h"
#include "update/core/install.h"

namespace quillmet::update {

// Replaces the application image at `install_path` (not package-managed).
shell::Result<void> replace_image(const std::string& install_path, const PackageBytes& bytes,
                                  const InstallEnvironment& environment);

// Installs a Debian package with elevated rights, after checking that it is
// this program's, for this system, newer, and that its dependencies are met.
shell::Result<void> install_debian_package(const std::string& install_path, const PackageBytes& bytes,
                                           const InstallEnvironment& environment);

}  // namespace quillmet::update
