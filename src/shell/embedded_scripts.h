#pragma once

#include <string_view>

namespace embedded {
std::string_view shell_script_core();
std::string_view shell_script_bridge_world();
std::string_view shell_script_core_apis();
std::string_view shell_script_native_ui_apis();
std::string_view shell_script_zoom_hotkeys();
std::string_view shell_script_key_bindings();
}  // namespace embedded

namespace shell::scripts {
// The bridge itself: the global object's core part, with invoke and channels.
inline std::string_view core() {
    return embedded::shell_script_core();
}
// The bridge's own script world of every frame, which stamps each call.
inline std::string_view bridge_world() {
    return embedded::shell_script_bridge_world();
}
// The page interfaces of the shell's own components.
inline std::string_view core_apis() {
    return embedded::shell_script_core_apis();
}
// The page interfaces of the image, menu and tray components.
inline std::string_view native_ui_apis() {
    return embedded::shell_script_native_ui_apis();
}
inline std::string_view zoom_hotkeys() {
    return embedded::shell_script_zoom_hotkeys();
}
inline std::string_view key_bindings() {
    return embedded::shell_script_key_bindings();
}
}  // namespace shell::scripts
