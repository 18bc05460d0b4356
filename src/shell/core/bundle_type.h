#pragma once

#include <optional>
#include <string>

namespace shell {

// The kind of package this executable was shipped in, as the packaging step
// wrote it into the executable's marker section: "deb", "rpm", "appimage",
// "msi", "nsis", or nothing when unknown.
std::optional<std::string> bundle_type();

}  // namespace shell
