#pragma once

#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// The toolkit's dark variant, which the pages' prefers-color-scheme follows
// too: on, off, or (nullopt) back to what the toolkit started with. Left
// alone when GTK_THEME names a theme: the user chose one for this program.
// Main thread only, after the toolkit is initialised.
void set_prefer_dark_theme(std::optional<bool> prefer_dark);
bool prefers_dark_theme();

// Form controls without a font size of the page's own take the desktop's
// font size on the page's scale (CSS points), not enlarged again by the
// screen's DPI scale (GDK_DPI_SCALE) as the engine would draw them.
void match_form_controls_to_page_text(WebKitWebView* view);
// The style sheet that does it, for the toolkit font name `font` ("Sans 10").
std::string form_control_style(const std::string& font);

}  // namespace shell
