/*
 * Builds the list of core components through their factories, in a fixed order, and hands
 * ownership of them to the caller with the vector. The dialog component has its own factory and is
 * not in this list.
 */
#include "shell/components/components.h"

#include "shell/components/image_component.h"
#include "shell/components/menu_component.h"
#include "shell/components/tray_component.h"

namespace shell {

std::vector<std::unique_ptr<Component>> core_components() {
    std::vector<std::unique_ptr<Component>> all;
    all.push_back(make_app_component());
    all.push_back(make_event_component());
    all.push_back(make_window_component());
    all.push_back(make_webview_component());
    all.push_back(make_path_component());
    all.push_back(make_resources_component());
    all.push_back(make_image_component());
    all.push_back(make_menu_component());
    all.push_back(make_tray_component());
    return all;
}

}  // namespace shell
