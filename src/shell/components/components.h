#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "shell/base/error.h"
#include "shell/core/component.h"

namespace shell {

class WebviewWindow;
struct Invocation;

inline constexpr std::string_view kShellVersion = "1.0.0";

// The shell's own components: app, event, window, webview, path, resources,
// image, menu and tray.
std::vector<std::unique_ptr<Component>> core_components();

std::unique_ptr<Component> make_app_component();
std::unique_ptr<Component> make_event_component();
std::unique_ptr<Component> make_window_component();
std::unique_ptr<Component> make_webview_component();
std::unique_ptr<Component> make_path_component();
std::unique_ptr<Component> make_resources_component();

// The window or webview a call names with `label`, else the caller's own.
Result<std::shared_ptr<WebviewWindow>> target_window(const Invocation& call);

}  // namespace shell
