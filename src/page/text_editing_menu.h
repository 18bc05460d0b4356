#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace quillmet::page {

// When the engine's menu opens on a page of the web application host (a
// right-click on a text field or on selected text, which the right-click hook
// leaves to it): the prepared context menu instead, with the engine's editing
// and spelling entries and a separator above its items. Pages of other hosts
// keep the engine's own menu.
std::function<bool(const shell::EngineContextMenu&)> text_editing_menu_handler(
    shell::App& app, std::weak_ptr<shell::WebviewWindow> window, std::string web_app_host);

}  // namespace quillmet::page
