#pragma once

#include <cstddef>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

class App;
class WebviewWindow;

// Open popups at most, across the application; further requests get null.
inline constexpr std::size_t kMaxOpenPopups = 8;

// Lets pages of `window` open windows of their own (window.open, links a
// script opens in a new or named browsing context): related web views that
// share the web process and stored data.
void open_popups_from(App& app, WebviewWindow& window);

// The popups opened, directly or through other popups, from the pages of
// `root`; of every window when `root` is null. Newest first.
std::vector<WebKitWebView*> popup_views(GtkWindow* root);

// The configured window `view` belongs to: its own, or the one whose page
// opened the popup it shows. Null when it belongs to none.
GtkWindow* root_window_of(WebKitWebView* view);

// Destroys the popups of `root` without asking their pages.
void destroy_popups(GtkWindow* root);

}  // namespace shell
