#pragma once

#include <memory>

#include "shell/shell.h"

namespace quillmet::page {

class WindowRecovery;

// Set to "1", it turns on the developer tools of a release build.
inline constexpr const char* kDeveloperToolsVariable = "QUILLMET_DEVTOOLS";

// Developer tools are on in a debug build, or when the variable is "1".
bool developer_tools_enabled(const char* variable, bool debug_build);
bool developer_tools_enabled();

// The keys of a browser-like window on `main`: F5 and Ctrl+R reload, Alt+Left
// goes back, Ctrl+F finds in the page, Ctrl+P prints it, Ctrl+W closes the
// window and Ctrl+Q quits (both through the page), F11 toggles fullscreen;
// Ctrl+Shift+I opens the web inspector where developer tools are enabled. A
// page that handles a key itself keeps it.
shell::Result<void> bind_window_keys(shell::App& app, std::shared_ptr<shell::WebviewWindow> main,
                                     const std::shared_ptr<WindowRecovery>& recovery);

}  // namespace quillmet::page
