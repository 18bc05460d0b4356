/*
 * Carries out commands on a window through GTK and WebKit: printing, maximizing, fullscreen,
 * raising it and the web inspector. The toggles keep no state of their own: they read the present
 * state from the toolkit and ask for the opposite. Functions that take a WebviewWindow check
 * alive() before they touch a widget; those with a Result report a closed window as an error, the
 * others return false or do nothing. Printing and the menu bar hiding leave signal handlers behind
 * that outlast the call.
 */
#include "shell/window/window_actions.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdlib>

#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"
#include "shell/window/webview_window.h"

namespace shell {

Result<void> print_page(WebviewWindow& window) {
    if (!window.alive()) return fail("window `" + window.label() + "` is closed");
    // Printing goes on after the dialog: the handler holds the operation until it ends.
    auto held = std::make_shared<GObjectPtr<WebKitPrintOperation>>(
        GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(window.webview())));
    WebKitPrintOperation* operation = held->get();
    // Connected before the dialog runs, so that the end of the job is not missed. The closure owns
    // the operation and the operation owns the closure; resetting `held` on "finished" breaks that
    // circle.
    ScopedConnection finished = connect<void()>(operation, "finished", [held] { held->reset(); });
    if (webkit_print_operation_run_dialog(operation, window.gtk_window()) == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL)
        return {};  // the handler goes, and the operation with it
    // From here the connection must outlive this scope, or the job would lose its owner when the
    // function returns.
    finished.release();
    return {};
}

void toggle_maximize(GtkWindow* window) {
    if (!window || !gtk_window_get_resizable(window)) return;
    if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
    else
        gtk_window_maximize(window);
}

bool is_fullscreen(const WebviewWindow& window) {
    if (!window.alive()) return false;
    // The GdkWindow is null until the widget is realized; such a window counts as not fullscreen.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
}

void hide_menu_bar_in_fullscreen(WebviewWindow& window) {
    if (!window.alive()) return;
    GtkWidget* toplevel = GTK_WIDGET(window.gtk_window());
    // The handler goes with the window.
    connect<gboolean(GdkEvent*)>(toplevel, "window-state-event", [toplevel](GdkEvent* event) -> gboolean {
        // The event also reports focus, maximizing and the like. On entering fullscreen the bit is
        // set in both masks and the bar is hidden; on leaving it is set in `changed_mask` only and
        // the bar returns.
        if (!(event->window_state.changed_mask & GDK_WINDOW_STATE_FULLSCREEN)) return FALSE;
        bool fullscreen = (event->window_state.new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        // Looked up at each event, so a menu bar packed after this call is found too. Only direct
        // children of the box are examined.
        GtkWidget* box = gtk_bin_get_child(GTK_BIN(toplevel));
        if (!box || !GTK_IS_CONTAINER(box)) return FALSE;
        GListPtr children(gtk_container_get_children(GTK_CONTAINER(box)));
        for (GList* child = children.get(); child; child = child->next)
            if (GTK_IS_MENU_BAR(child->data)) gtk_widget_set_visible(GTK_WIDGET(child->data), !fullscreen);
        // FALSE lets the other handlers of this event run.
        return FALSE;
    }).release();
}

Result<void> toggle_fullscreen(WebviewWindow& window) {
    if (!window.alive()) return fail("window `" + window.label() + "` is closed");
    if (is_fullscreen(window))
        gtk_window_unfullscreen(window.gtk_window());
    else
        gtk_window_fullscreen(window.gtk_window());
    return {};
}

namespace {

// The user-action time an X11 startup id carries ("…_TIME<n>"); 0 for none.
guint32 startup_id_time(const std::string& startup_id) {
    // The last "_TIME" counts, as the text before it may contain the same letters.
    // "app-7_TIME3456" gives 3456; "app-7_TIME34x" gives 0, because digits must reach the end of
    // the string.
    auto at = startup_id.rfind("_TIME");
    if (at == std::string::npos) return GDK_CURRENT_TIME;
    char* end = nullptr;
    unsigned long time = std::strtoul(startup_id.c_str() + at + 5, &end, 10);
    return end && *end == '\0' ? static_cast<guint32>(time) : GDK_CURRENT_TIME;
}

}  // namespace

Result<void> present_window(WebviewWindow& window, const std::string& startup_id, const std::string& activation_token) {
    if (!window.alive()) return fail("window `" + window.label() + "` is closed");
    GtkWindow* gtk_window = window.gtk_window();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk_window));
    // On Wayland the time stays GDK_CURRENT_TIME, and the activation token in `id` carries the
    // permission instead.
    guint32 time = GDK_CURRENT_TIME;
    std::string id;
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) id = activation_token;
#endif
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        id = startup_id;
        time = startup_id_time(startup_id);
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
        // Without the desktop's word the launch itself is the user's latest action.
        if (time == GDK_CURRENT_TIME && gdk_window) time = gdk_x11_get_server_time(gdk_window);
    }
#endif
    gtk_window_deiconify(gtk_window);
    // The id also ends the launch's startup notification (the busy pointer).
    if (!id.empty()) gtk_window_set_startup_id(gtk_window, id.c_str());
    // Comes last: the window is already un-minimised and has its startup id when it asks for the
    // focus.
    gtk_window_present_with_time(gtk_window, time);
    return {};
}

bool inspector_open(const WebviewWindow& window) {
    if (!window.alive()) return false;
    return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(window.webview())) != nullptr;
}

Result<void> toggle_inspector(WebviewWindow& window) {
    if (!window.alive()) return fail("window `" + window.label() + "` is closed");
    // WebKit offers the inspector only with developer extras on, so this precedes showing it. The
    // setting stays on after the inspector is closed.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(window.webview()), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window.webview());
    if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
    return {};
}

}  // namespace shell
