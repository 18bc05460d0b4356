/*
 * Reads and writes GTK's dark-variant preference through the default GtkSettings object, keeping
 * the value found before its first possible write so that nullopt can bring it back.
 */
#include "shell/toolkit_theme.h"

#include <glib.h>
#include <gtk/gtk.h>

namespace shell {

void set_prefer_dark_theme(std::optional<bool> prefer_dark) {
    const char* chosen = g_getenv("GTK_THEME");
    if (chosen && *chosen) return;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    // What the desktop's own configuration (settings.ini, XSETTINGS) asked for, before we changed it.
    static const bool started_with = prefers_dark_theme();
    gboolean wanted = prefer_dark.value_or(started_with) ? TRUE : FALSE;
    // Setting a GObject property normally notifies listeners even when the value is the same, so
    // an unchanged wish is not written.
    if (wanted != (prefers_dark_theme() ? TRUE : FALSE))
        g_object_set(settings, "gtk-application-prefer-dark-theme", wanted, nullptr);
}

bool prefers_dark_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
}

}  // namespace shell
