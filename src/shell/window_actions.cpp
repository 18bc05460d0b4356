/*
 * Carries out window commands for printing, fullscreen and the web inspector. Each toggle reads
 * the present state from GDK or WebKit and requests the opposite, so no state is kept here. A
 * closed window gives an error from the commands and false from the queries, before any widget is
 * touched.
 */
#include "shell/window_actions.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gobject_ptr.h"
#include "shell/signal.h"
#include "shell/webview_window.h"

namespace shell {

Result<void> print_page(WebviewWindow& window) {
    if (!window.alive()) return fail("window `" + window.label() + "` is closed");
    // Printing goes on after the dialog: the handler holds the operation until it ends.
    auto held = std::make_shared<GObjectPtr<WebKitPrintOperation>>(
        GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(window.webview())));
    WebKitPrintOperation* operation = held->get();
    // The closure keeps the operation alive while the job runs, and resetting `held` on "finished"
    // lets it go. Cancelling disconnects the handler when this goes out of scope.
    ScopedConnection finished = connect<void()>(operation, "finished", [held] { held->reset(); });
    if (webkit_print_operation_run_dialog(operation, window.gtk_window()) == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL)
        return {};  // the handler goes, and the operation with it
    // Keeps the handler connected after return, when printing may still be under way.
    finished.release();
    return {};
}

bool is_fullscreen(const WebviewWindow& window) {
    if (!window.alive()) return false;
    // Null before the window is realized, which reads as not fullscreen.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
}

Result<void> toggle_fullscreen(WebviewWindow& window) {
    if (!window.alive()) return fail("window `" + window.label() + "` is closed");
    if (is_fullscreen(window))
        gtk_window_unfullscreen(window.gtk_window());
    else
        gtk_window_fullscreen(window.gtk_window());
    return {};
}

bool inspector_open(const WebviewWindow& window) {
    if (!window.alive()) return false;
    return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(window.webview())) != nullptr;
}

Result<void> toggle_inspector(WebviewWindow& window) {
    if (!window.alive()) return fail("window `" + window.label() + "` is closed");
    // Needed before the inspector can be shown; closing it does not turn the setting off again.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(window.webview()), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window.webview());
    if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
    return {};
}

}  // namespace shell
