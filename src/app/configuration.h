#pragma once

#include "app/build_settings.h"
#include "app/version.h"  // kVersion, from the project version in CMakeLists.txt
#include "shell/shell.h"

namespace quillmet::app {

inline constexpr const char* kProductName = "Quillmet";
inline constexpr const char* kIdentifier = "com.quillmet.desktopapp";
inline constexpr const char* kWindowTitle = "Quillmet Desktop App";
inline constexpr const char* kBridgeGlobal = "__QUILLMET__";

// The whole application context: configuration, window, icon, page scripts,
// component settings and access table. Fails only if a literal does not parse.
shell::Result<shell::AppContext> create_app_context(const BuildSettings& settings);

}  // namespace quillmet::app
