#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/base/error.h"

namespace quillmet::desktop {

// Who handles the scheme: the running executable, or the AppImage that
// started it.
struct HandlerIdentity {
    std::string executable_path;
    std::optional<std::string> appimage;
    // Written as Name=; the handler file name when empty.
    std::string product_name;
};

// The running executable (/proc/self/exe) and $APPIMAGE.
shell::Result<HandlerIdentity> current_handler_identity(std::string product_name);

// "<executable file name>-handler.desktop"
std::string handler_file_name(const HandlerIdentity& identity);

// The user's data and configuration directories (shell::user_directory),
// read at every call; a failure when the user has no home directory.
shell::Result<std::string> user_data_dir();
shell::Result<std::string> user_config_dir();

// Writes or updates the handler's desktop entry under <data>/applications,
// then runs update-desktop-database and `xdg-mime default`.
shell::Result<void> register_scheme(std::string_view scheme, const HandlerIdentity& identity);
// Drops the handler as default for the scheme from <config>/mimeapps.list.
shell::Result<void> unregister_scheme(std::string_view scheme, const HandlerIdentity& identity);
// Asks `xdg-mime query default` whether the handler is the scheme's default.
shell::Result<bool> is_scheme_registered(std::string_view scheme, const HandlerIdentity& identity);

}  // namespace quillmet::desktop
