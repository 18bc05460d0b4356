#pragma once

#include <memory>
#include <string>
#include <vector>

#include "page/remembered_permissions.h"
#include "shell/shell.h"

namespace quillmet::page {

inline constexpr const char* kResetPermissionsId = "reset_permissions";
inline constexpr const char* kResetPermissionsLabel = "Reset Permissions";

// What the user is asked: "Allow Quillmet to show notifications?".
shell::PermissionPrompt permission_prompt(const std::string& app_name, const std::string& origin,
                                          const std::vector<shell::Permission>& permissions);

// Only pages of `web_origin` (scheme, host and port) are asked; their answers
// are kept in `answers`.
shell::PermissionPolicy permission_policy(const std::string& app_name, const std::string& web_origin,
                                          const std::shared_ptr<RememberedPermissions>& answers);

// The menu-event handler of "Reset Permissions": every answer is forgotten.
shell::AppMenuHandler reset_permissions_handler(const std::shared_ptr<RememberedPermissions>& answers);

}  // namespace quillmet::page
