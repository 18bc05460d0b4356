/*
 * Words the permission question and connects the shell's permission policy to the stored answers.
 * permission_policy() bundles callbacks that look up, store and list answers in one shared
 * RememberedPermissions, and that word the question through permission_prompt().
 * reset_permissions_handler() clears the store it is given, so it must get the same pointer as the
 * policy for a reset to reach it.
 */
#include "page/permission_prompts.h"

#include <algorithm>

namespace quillmet::page {
namespace {

// Each phrase has to read on from "Allow <name> to". A new permission needs a case here, or its
// phrase is empty.
std::string phrase(shell::Permission permission) {
    switch (permission) {
        case shell::Permission::notifications:
            return "show notifications";
        case shell::Permission::clipboard_read:
            return "see text and images you copy";
        case shell::Permission::camera:
            return "use your camera";
        case shell::Permission::microphone:
            return "use your microphone";
        case shell::Permission::screen_capture:
            return "share your screen";
        case shell::Permission::geolocation:
            return "know your location";
    }
    return "";
}

}  // namespace

shell::PermissionPrompt permission_prompt(const std::string& app_name, const std::string& origin,
                                          const std::vector<shell::Permission>& permissions) {
    std::vector<std::string> phrases;
    // phrases matches permissions index for index, which lets a position found in one be used in
    // the other below.
    for (shell::Permission permission : permissions) phrases.push_back(phrase(permission));
    auto camera = std::ranges::find(permissions, shell::Permission::camera);
    auto microphone = std::ranges::find(permissions, shell::Permission::microphone);
    if (camera != permissions.end() && microphone != permissions.end()) {
        // One device question, as people think of it.
        phrases[camera - permissions.begin()] = "use your camera and microphone";
        // The erase comes after the overwrite because it shifts later elements. For microphone
        // then camera, the joint phrase goes to index 1, and erasing index 0 leaves it alone in
        // the list.
        phrases.erase(phrases.begin() + (microphone - permissions.begin()));
    }
    std::string wanted;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        // Two phrases read "a and b", three read "a, b and c".
        if (i > 0) wanted += i + 1 == phrases.size() ? " and " : ", ";
        wanted += phrases[i];
    }
    // The text names the menu entry through the same constant that labels it, so the two stay in
    // step.
    return {
        .title = app_name,
        .text = "Allow " + app_name + " to " + wanted + "?",
        .secondary_text = "Asked by " + origin + ". " + app_name +
                          " remembers your answer until you choose Settings \u2192 " + kResetPermissionsLabel + ".",
        .allow_label = "Allow",
        .block_label = "Block",
    };
}

shell::PermissionPolicy permission_policy(const std::string& app_name, const std::string& web_origin,
                                          const std::shared_ptr<RememberedPermissions>& answers) {
    std::string own = shell::origin_of(web_origin);
    // The callbacks share ownership of answers and copy app_name, so the policy stays usable after
    // the caller's arguments are gone.
    return {
        .origins = own.empty() ? std::vector<std::string>{} : std::vector<std::string>{own},
        .remembered = [answers](const std::string& origin,
                                shell::Permission permission) { return answers->get(origin, permission); },
        // A file that cannot be written leaves the answer for this run only.
        .remember = [answers](const std::string& origin, shell::Permission permission,
                              bool allowed) { (void)answers->set(origin, permission, allowed); },
        .prompt =
            [app_name](const std::string& origin, const std::vector<shell::Permission>& permissions) {
                return permission_prompt(app_name, origin, permissions);
            },
        .notification_answers = [answers] { return answers->answers_for(shell::Permission::notifications); },
    };
}

shell::AppMenuHandler reset_permissions_handler(const std::shared_ptr<RememberedPermissions>& answers) {
    return [answers](shell::App&, const shell::MenuEvent& event) {
        // Other ids are left alone, as this handler and app_menu_handler() each react to just one.
        if (event.id == kResetPermissionsId) (void)answers->reset();
    };
}

}  // namespace quillmet::page
