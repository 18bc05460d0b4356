/*
 * Carries two desktop settings over to the pages: the dark variant and the font size of form
 * controls. Both come from the default GtkSettings, and without one nothing is changed. The dark
 * preference is recorded the first time set_prefer_dark_theme gets past its early returns, so that
 * call must precede any other change to the setting.
 */
#include "shell/core/toolkit_theme.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/base/glib_ptr.h"

namespace shell {

void set_prefer_dark_theme(std::optional<bool> prefer_dark) {
    const char* chosen = g_getenv("GTK_THEME");
    if (chosen && *chosen) return;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    // What the desktop's own configuration (settings.ini, XSETTINGS) asked for, before we changed it.
    static const bool started_with = prefers_dark_theme();
    // Writes only on a real change, so the property's watchers are not notified for nothing.
    gboolean wanted = prefer_dark.value_or(started_with) ? TRUE : FALSE;
    if (wanted != (prefers_dark_theme() ? TRUE : FALSE))
        g_object_set(settings, "gtk-application-prefer-dark-theme", wanted, nullptr);
}

std::string form_control_style(const std::string& font) {
    PangoFontDescription* description = pango_font_description_from_string(font.c_str());
    // Pango stores sizes multiplied by PANGO_SCALE (1024): "Sans 10" holds 10240 and gives
    // "10.00pt", while "Sans 10px" is absolute and gives "10.00px".
    double size = double(pango_font_description_get_size(description)) / PANGO_SCALE;
    bool pixels = pango_font_description_get_size_is_absolute(description) != FALSE;
    pango_font_description_free(description);
    // A font name without a size yields 0, and so no style sheet.
    if (size <= 0 || size > 200) return {};
    char rule[160];
    std::snprintf(rule, sizeof rule, "input, textarea, select, button { font-size: %.2f%s; }", size,
                  pixels ? "px" : "pt");
    return rule;
}

void match_form_controls_to_page_text(WebKitWebView* view) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!view || !settings) return;
    char* raw = nullptr;
    g_object_get(settings, "gtk-font-name", &raw, nullptr);
    GCharPtr font(raw);
    std::string style = form_control_style(font ? font.get() : "");
    if (style.empty()) return;
    // A user sheet: the page's own rules for its controls still win over it.
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(style.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view), sheet);
    // The content manager holds its own reference, so ours is dropped here.
    webkit_user_style_sheet_unref(sheet);
}

bool prefers_dark_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
}

}  // namespace shell
