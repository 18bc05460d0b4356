#include "shell/window/popup_windows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <list>

#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"
#include "shell/bridge/bridge_documents.h"
#include "shell/core/app.h"
#include "shell/core/toolkit_theme.h"
#include "shell/services/downloads.h"
#include "shell/services/permissions.h"
#include "shell/window/info_bar.h"
#include "shell/window/page_close.h"
#include "shell/window/webview_window.h"

namespace shell {
namespace {

constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 600;
constexpr int kMinimumSide = 100;
constexpr const char* kRootKey = "shell-popup-root";

struct Popup {
    GtkWindow* window;
    WebKitWebView* view;
    GtkWindow* root;
};

// Main thread only.
std::list<Popup>& open_popups() {
    static std::list<Popup> popups;
    return popups;
}

bool may_open(const char* uri) {
    if (!uri || !*uri) return true;  // about:blank, filled in by its opener
    for (const char* scheme : {"http:", "https:", "about:", "blob:"})
        if (g_ascii_strncasecmp(uri, scheme, std::strlen(scheme)) == 0) return true;
    return false;
}

GdkRectangle workarea_of(GtkWindow* near) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* window = near ? gtk_widget_get_window(GTK_WIDGET(near)) : nullptr;
    GdkMonitor* monitor = window ? gdk_display_get_monitor_at_window(display, window) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, kDefaultWidth, kDefaultHeight};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// The application's own origin, whose pages may open windows without a click.
std::string& own_origin() {
    static std::string origin;
    return origin;
}

// A window.open() that lost its click on the way (after an await, from a
// timer) is still the application's own doing when the page is its own;
// other pages need the click. The engine does not say which frame called, so
// the top document speaks for its frames.
bool may_open_unasked(WebKitWebView* opener) {
    const char* uri = webkit_web_view_get_uri(opener);
    return !own_origin().empty() && uri && origin_of(uri) == own_origin();
}

// The size (and place, when the page gave one) the page asked for, within the
// screen; without a place, centred over the window that opened it.
void place(Popup& popup, GtkWindow* opener) {
    GdkRectangle asked{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(popup.view), &asked);
    GdkRectangle area = workarea_of(popup.root);
    int width = asked.width > 0 ? asked.width : kDefaultWidth;
    int height = asked.height > 0 ? asked.height : kDefaultHeight;
    width = std::clamp(width, std::min(kMinimumSide, area.width), area.width);
    height = std::clamp(height, std::min(kMinimumSide, area.height), area.height);
    gtk_window_set_default_size(popup.window, width, height);
    if (asked.x != 0 || asked.y != 0) {
        int x = std::clamp(area.x + asked.x, area.x, area.x + area.width - width);
        int y = std::clamp(area.y + asked.y, area.y, area.y + area.height - height);
        gtk_window_move(popup.window, x, y);
    } else if (GdkWindow* over = opener ? gtk_widget_get_window(GTK_WIDGET(opener)) : nullptr) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(over, &frame);
        int x = frame.x + (frame.width - width) / 2;
        int y = frame.y + (frame.height - height) / 2;
        gtk_window_move(popup.window, std::clamp(x, area.x, std::max(area.x, area.x + area.width - width)),
                        std::clamp(y, area.y, std::max(area.y, area.y + area.height - height)));
    }
}

Popup* find_popup(WebKitWebView* view) {
    for (auto& popup : open_popups())
        if (popup.view == view) return &popup;
    return nullptr;
}

void show_title(GtkWindow* window, WebKitWebView* view) {
    const char* title = webkit_web_view_get_title(view);
    const char* uri = webkit_web_view_get_uri(view);
    gtk_window_set_title(window, title && *title ? title : uri ? uri : "");
}

void watch_root(GtkWindow* root) {
    if (g_object_get_data(G_OBJECT(root), kRootKey)) return;
    g_object_set_data(G_OBJECT(root), kRootKey, GINT_TO_POINTER(1));
    // Popups go with the window whose pages opened them.
    connect<void()>(root, "destroy", [root] { destroy_popups(root); }).release();
}

GtkWidget* create_popup(WebKitWebView* opener, WebKitNavigationAction* action, GtkWindow* root);

// The popup's page under a bar that names its host, as a browser's address
// bar would: a popup otherwise looks like the application, whatever it shows.
GtkWidget* under_address_bar(WebKitWebView* view) {
    auto bar = std::make_shared<InfoBar>("page-address");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), bar->widget(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    // The handler holds the bar for as long as the view lives.
    connect<void(WebKitLoadEvent)>(view, "load-changed", [view, bar](WebKitLoadEvent event) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        const char* uri = webkit_web_view_get_uri(view);
        if (uri && (g_str_has_prefix(uri, "http:") || g_str_has_prefix(uri, "https:")))
            bar->show(page_address_text(uri), {});
        else
            bar->hide();
    }).release();
    return box;
}

// Not from inside the engine's own signal: it still uses the view when the handler returns.
void destroy_later(WebKitWebView* view) {
    Popup* popup = find_popup(view);
    if (!popup) return;
    using WeakWindow = GObjectWeakPtr<GtkWidget>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto window = static_cast<WeakWindow*>(data)->lock()) gtk_widget_destroy(window.get());
            return G_SOURCE_REMOVE;
        },
        // The source owns the weak reference; GLib drops it with the source.
        new WeakWindow(GTK_WIDGET(popup->window)), [](gpointer data) { delete static_cast<WeakWindow*>(data); });
}

// Popups of popups: every view shown here opens them the same way, for as
// long as it lives.
void open_popups_of(WebKitWebView* view, GtkWindow* root) {
    connect<GtkWidget*(WebKitNavigationAction*)>(view, "create", [view, root](WebKitNavigationAction* action) {
        return create_popup(view, action, root);
    }).release();
}

void attach_popup_view(WebKitWebView* view, GtkWindow* root) {
    open_popups_of(view, root);
    download_unshowable_responses(view);
    confirm_leaving_in_dialog(view);
}

GtkWidget* create_popup(WebKitWebView* opener, WebKitNavigationAction* action, GtkWindow* root) {
    if (open_popups().size() >= kMaxOpenPopups) return nullptr;
    if (!webkit_navigation_action_is_user_gesture(action) && !may_open_unasked(opener)) return nullptr;
    // A pointer click on a link (middle button, Alt or Meta held) stays as it
    // was: the opener takes the clicks that leave the window, the rest open nothing.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_get_mouse_button(action) != 0)
        return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!may_open(request ? webkit_uri_request_get_uri(request) : nullptr)) return nullptr;

    // Asked for a content manager of its own, although the engine runs the
    // opener's scripts and handlers in the popup all the same: the bridge
    // tells its calls apart by the key its document is handed at commit.
    auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, "settings",
                                              webkit_web_view_get_settings(opener), "user-content-manager",
                                              content.get(), nullptr));
    match_form_controls_to_page_text(view);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (GdkPixbuf* icon = gtk_window_get_icon(root)) gtk_window_set_icon(GTK_WINDOW(window), icon);
    gtk_container_add(GTK_CONTAINER(window), under_address_bar(view));
    open_popups().push_back({GTK_WINDOW(window), view, root});
    watch_root(root);
    attach_popup_view(view, root);

    // The popup's window and view are made and destroyed here, and their
    // handlers go with them.
    connect<void()>(window, "destroy", [window, view] {
        bridge_documents().view_gone(view);
        open_popups().remove_if([window](const Popup& p) { return GTK_WIDGET(p.window) == window; });
    }).release();
    GtkWidget* opener_toplevel = gtk_widget_get_toplevel(GTK_WIDGET(opener));
    auto opener_window = std::make_shared<GObjectWeakPtr<GtkWidget>>(GTK_IS_WINDOW(opener_toplevel) ? opener_toplevel
                                                                                                    : GTK_WIDGET(root));
    connect<void()>(view, "ready-to-show", [view, opener_window] {
        if (Popup* popup = find_popup(view)) {
            auto over = opener_window->lock();
            place(*popup, over ? GTK_WINDOW(over.get()) : nullptr);
            show_title(popup->window, view);
            gtk_widget_show_all(GTK_WIDGET(popup->window));
        }
    }).release();
    // Its page-bridge calls are the new document's from its commit on.
    connect<void(WebKitLoadEvent)>(view, "load-changed", [view](WebKitLoadEvent event) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        const char* uri = webkit_web_view_get_uri(view);
        bridge_documents().commit_popup(view, uri ? uri : "");
    }).release();
    auto retitle = [view](GParamSpec*) {
        if (Popup* popup = find_popup(view)) show_title(popup->window, view);
    };
    connect<void(GParamSpec*)>(view, "notify::title", retitle).release();
    connect<void(GParamSpec*)>(view, "notify::uri", retitle).release();
    // window.close(), and a page that crashed: the popup goes, its opener stays.
    connect<void()>(view, "close", [view] { destroy_later(view); }).release();
    connect<void(WebKitWebProcessTerminationReason)>(view, "web-process-terminated",
                                                     [view](WebKitWebProcessTerminationReason) { destroy_later(view); })
        .release();
    connect<gboolean(GdkEvent*)>(window, "delete-event", [view](GdkEvent*) -> gboolean {
        ask_page_to_close(view, [view](bool closed) {
            if (Popup* popup = closed ? find_popup(view) : nullptr) gtk_widget_destroy(GTK_WIDGET(popup->window));
        });
        return TRUE;
    }).release();
    return GTK_WIDGET(view);
}

}  // namespace

void open_popups_from(App& app, WebviewWindow& window) {
    own_origin() = origin_of(app.context().web_origin);
    // The engine would refuse every window.open() without a click before asking us; we judge each.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(window.webview()), TRUE);
    // The window's own downloads and leave question are attached where it is made.
    open_popups_of(window.webview(), window.gtk_window());
}

std::vector<WebKitWebView*> popup_views(GtkWindow* root) {
    std::vector<WebKitWebView*> out;
    for (const auto& popup : open_popups())
        if (!root || popup.root == root) out.push_back(popup.view);
    std::ranges::reverse(out);
    return out;
}

GtkWindow* root_window_of(WebKitWebView* view) {
    if (!view) return nullptr;
    if (Popup* popup = find_popup(view)) return popup->root;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    return GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

void destroy_popups(GtkWindow* root) {
    std::vector<GtkWindow*> windows;
    for (const auto& popup : open_popups())
        if (popup.root == root) windows.push_back(popup.window);
    for (auto* window : windows) gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace shell
