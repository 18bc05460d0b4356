/*
 * Builds the page's context menu and carries out its choices. The menu and its handler are joined
 * only by the id strings, so an id must change in both. Back and refresh run script in the page;
 * the zoom entries change the shared ZOOM_PERCENT and pass it to the window as a factor.
 */
#include "page/context_menu.h"

#include <algorithm>

namespace quillmet::page {

// Comparing with the limit before adding keeps the sum from overflowing: 285 gives 295, and 290 or
// more gives 300.
std::uint32_t zoomed_in(std::uint32_t percent) {
    return percent >= kZoomMax - kZoomStep ? kZoomMax : std::min(percent + kZoomStep, kZoomMax);
}

// The values are unsigned, so anything below one step becomes 0 instead of wrapping. 35 drops to
// 25 and is raised to 30.
std::uint32_t zoomed_out(std::uint32_t percent) {
    std::uint32_t lowered = percent >= kZoomStep ? percent - kZoomStep : 0;
    return std::max(lowered, kZoomMin);
}

shell::Result<shell::Menu> build_context_menu() {
    std::vector<shell::MenuEntry> entries;
    for (auto [id, label] : {std::pair{"back", "Back"},
                             {"refresh", "Refresh"},
                             {"", ""},
                             {"zoom_in", "Zoom In"},
                             {"zoom_out", "Zoom Out"},
                             {"", ""},
                             {"zoom_reset", "Reset Zoom"}}) {
        // An empty id marks the place of a separator.
        if (*id == '\0') {
            entries.emplace_back(shell::Separator{});
            continue;
        }
        auto item = shell::MenuItem::create(id, label);
        if (!item) return std::unexpected(item.error());
        entries.emplace_back(std::move(*item));
    }
    return shell::Menu::create(std::move(entries));
}

shell::WebviewWindow::MenuHandler context_menu_handler(std::shared_ptr<shell::WebviewWindow> main) {
    return [main = std::move(main)](shell::WebviewWindow&, const shell::MenuEvent& event) {
        // The level is stored first and kept even when applying it fails;
        // errors of the webview are dropped.
        if (event.id == "back") {
            (void)main->eval("history.back()");
        } else if (event.id == "refresh") {
            (void)main->eval("location.reload()");
        } else if (event.id == "zoom_in") {
            ZOOM_PERCENT = zoomed_in(ZOOM_PERCENT);
            (void)main->set_zoom(zoom_factor(ZOOM_PERCENT));
        } else if (event.id == "zoom_out") {
            ZOOM_PERCENT = zoomed_out(ZOOM_PERCENT);
            (void)main->set_zoom(zoom_factor(ZOOM_PERCENT));
        } else if (event.id == "zoom_reset") {
            ZOOM_PERCENT = kZoomReset;
            (void)main->set_zoom(1.0);
        }
    };
}

}  // namespace quillmet::page
