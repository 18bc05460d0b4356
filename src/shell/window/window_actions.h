#pragma once

#include <string>

#include "shell/base/error.h"

typedef struct _GtkWindow GtkWindow;

namespace shell {

class WebviewWindow;

// Maximizes the window, or restores it when it is maximized. A window that
// cannot be resized is not maximizable (as the window component reports it)
// and is left as it is.
void toggle_maximize(GtkWindow* window);

// Prints the page through the toolkit's print dialog, as the page's own
// window.print() does. Returns once the dialog is closed.
Result<void> print_page(WebviewWindow& window);

// While the window is fullscreen (F11, or a page's own request) its menu bar
// is hidden, and it comes back when fullscreen ends. Once per window.
void hide_menu_bar_in_fullscreen(WebviewWindow& window);

// Fullscreen on, or back off.
Result<void> toggle_fullscreen(WebviewWindow& window);
bool is_fullscreen(const WebviewWindow& window);

// Brings the window forward as a new launch of the program would show it:
// un-minimised, raised and focused. The desktop's permission to take the
// focus is `startup_id` on X11 and `activation_token` on Wayland (either may
// be empty: X11 then takes the server's time as the user's last action).
Result<void> present_window(WebviewWindow& window, const std::string& startup_id, const std::string& activation_token);

// Opens the engine's web inspector for the page, or closes it when open.
Result<void> toggle_inspector(WebviewWindow& window);
bool inspector_open(const WebviewWindow& window);

}  // namespace shell
