/*
 * Builds the application menu and the handler behind its update entry. The two are joined only by
 * the id "check_updates", so it must change in both places together. The handler ignores the reset
 * entry, which reset_permissions_handler() answers.
 */
#include "page/app_menu.h"

#include "page/permission_prompts.h"

namespace quillmet::page {

shell::Result<shell::Menu> build_app_menu(std::string app_name, std::string app_version) {
    auto item = shell::MenuItem::create("check_updates", "Check for Updates\u2026");
    if (!item) return std::unexpected(item.error());
    auto reset = shell::MenuItem::create(kResetPermissionsId, kResetPermissionsLabel);
    if (!reset) return std::unexpected(reset.error());
    shell::Submenu settings{"Settings", {std::move(*item), std::move(*reset)}, true};
    shell::Menu menu = shell::Menu::platform_default(std::move(app_name), std::move(app_version));
    menu.append(std::move(settings));
    return menu;
}

shell::AppMenuHandler app_menu_handler(std::function<void(shell::App&)> start_check) {
    // Each task gets its own copy of start_check, but app is held by reference and must outlive
    // the task.
    return [start_check = std::move(start_check)](shell::App& app, const shell::MenuEvent& event) {
        if (event.id != "check_updates") return;
        // Not awaited: every choice starts a flow of its own.
        app.workers().spawn([&app, start_check] { start_check(app); });
    };
}

}  // namespace quillmet::page
