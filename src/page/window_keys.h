#pragma once

#include <memory>

#include "shell/webview_window.h"

namespace quillmet::page {

class WindowRecovery;

// The keys of a browser-like window on `main`: F5 and Ctrl+R reload, Alt+Left
// goes back. A page that handles a key itself keeps it.
shell::Result<void> bind_window_keys(std::shared_ptr<shell::WebviewWindow> main,
                                     std::shared_ptr<WindowRecovery> recovery);

}  // namespace quillmet::page
