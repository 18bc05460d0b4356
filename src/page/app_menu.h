#pragma once

#include <functional>

#include "shell/app.h"

namespace quillmet::page {

// The default Edit, Window and Help menus followed by "Settings" with its one
// entry, "Check for Updates…".
shell::Result<shell::Menu> build_app_menu(const shell::App& app);

// The application menu-event handler: `check_updates` starts `start_check`
// as a background task and returns at once; every other id is ignored.
shell::AppMenuHandler app_menu_handler(std::function<void(shell::App&)> start_check);

}  // namespace quillmet::page
