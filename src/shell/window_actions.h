#pragma once

#include "shell/error.h"

namespace shell {

class WebviewWindow;

// Prints the page through the toolkit's print dialog, as the page's own
// window.print() does. Returns once the dialog is closed.
Result<void> print_page(WebviewWindow& window);

// Fullscreen on, or back off.
Result<void> toggle_fullscreen(WebviewWindow& window);
bool is_fullscreen(const WebviewWindow& window);

// Opens the engine's web inspector for the page, or closes it when open.
Result<void> toggle_inspector(WebviewWindow& window);
bool inspector_open(const WebviewWindow& window);

}  // namespace shell
