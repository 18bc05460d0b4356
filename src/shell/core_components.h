#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "shell/component.h"

namespace shell {

inline constexpr std::string_view kShellVersion = "1.0.0";

// The shell's own components: app, event, window, webview, path, resources,
// image, menu and tray.
std::vector<std::unique_ptr<Component>> core_components();

}  // namespace shell
