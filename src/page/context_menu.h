#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/shell.h"

namespace quillmet::page {

// The prepared context menu, filled once by the startup hook and shown by
// `show_context_menu`. The mutex is held for as long as the menu is open.
struct ContextMenuState {
    std::mutex mutex;
    std::optional<shell::Menu> menu;
};

// The program's zoom level in percent; main thread only, never saved.
inline std::uint32_t ZOOM_PERCENT = 100;

inline constexpr std::uint32_t kZoomStep = 10;
inline constexpr std::uint32_t kZoomMin = 30;
inline constexpr std::uint32_t kZoomMax = 300;
inline constexpr std::uint32_t kZoomReset = 100;

std::uint32_t zoomed_in(std::uint32_t percent);
std::uint32_t zoomed_out(std::uint32_t percent);
inline double zoom_factor(std::uint32_t percent) {
    return static_cast<double>(percent) / 100.0;
}

// Back, Refresh, —, Zoom In, Zoom Out, —, Reset Zoom.
shell::Result<shell::Menu> build_context_menu();

// The window menu-event handler acting on `main` for the context menu's ids.
shell::WebviewWindow::MenuHandler context_menu_handler(std::shared_ptr<shell::WebviewWindow> main);

}  // namespace quillmet::page
