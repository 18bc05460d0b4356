#pragma once

#include <functional>
#include <string>

#include "shell/shell.h"

namespace quillmet::page {

// The default Edit, Window and Help menus followed by "Settings" with
// "Check for Updates…" and "Reset Permissions".
// The About entry carries `app_name` and `app_version`.
shell::Result<shell::Menu> build_app_menu(std::string app_name, std::string app_version);

// The application menu-event handler: `check_updates` starts `start_check`
// as a background task and returns at once; every other id is ignored.
shell::AppMenuHandler app_menu_handler(std::function<void(shell::App&)> start_check);

}  // namespace quillmet::page
