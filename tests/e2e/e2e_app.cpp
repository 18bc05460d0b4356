// The application built with a configuration of the test rig's and a control
// socket through which tests read the real window, webview and page.
//
//   QUILLMET_E2E_SETTINGS  JSON file: web_origin, update_endpoint, update_pubkey,
//                          update_ca_bundle (file), probe_address, build_code,
//                          webview_trusted_cert (file)
//   QUILLMET_E2E_CONTROL   path of the control socket to serve
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/run.h"
#include "page/context_menu.h"
#include "shell/core/app.h"
#include "shell/core/worker_pool.h"
#include "shell/window/find_bar.h"
#include "shell/window/webview_window.h"
#include "shell/window/window_actions.h"

using nlohmann::json;

namespace {

// A missing or unreadable file gives an empty string and no error, so main reports a wrong
// settings path as text that is not JSON.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs on the main thread, where handle posts it, as GTK and WebKit require. Without a live main
// window the answer holds nothing but alive=false, so a test has to look at that key before the
// others.
json window_state(shell::App& app) {
    auto main = app.window("main");
    if (!main || !main->alive()) return {{"alive", false}};
    GtkWindow* window = main->gtk_window();
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // The page's own title, reported apart from the window's; a page without one gives an empty
    // string.
    const char* page_title = webkit_web_view_get_title(main->webview());
    json out = {
        {"alive", true},
        {"url", main->url()},
        {"title", gtk_window_get_title(window)},
        {"page_title", page_title ? page_title : ""},
        {"zoom", webkit_web_view_get_zoom_level(main->webview())},
        {"zoom_percent", quillmet::page::ZOOM_PERCENT},
        {"width", width},
        {"height", height},
        {"maximized", static_cast<bool>(gtk_window_is_maximized(window))},
        {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))},
        {"has_icon", gtk_window_get_icon(window) != nullptr},
        {"has_menu_bar", main->has_own_menu() || app.menu().has_value()},
    };
    // Where the page's top-left corner is inside the window, for clicks into the page.
    int view_x = 0, view_y = 0;
    // Maps the view's (0, 0) into window coordinates: a view below a bar 25 pixels high gives (0,
    // 25). Both stay 0 when the widgets are not realized yet.
    gtk_widget_translate_coordinates(GTK_WIDGET(main->webview()), GTK_WIDGET(window), 0, 0, &view_x, &view_y);
    out["webview_x"] = view_x;
    out["webview_y"] = view_y;
    out["loading"] = main->loading();
    out["responsive"] = main->web_process_responsive();
    // The type name tells the display backend, for example GdkX11Display under X11.
    out["display_type"] = G_OBJECT_TYPE_NAME(gdk_display_get_default());
    if (auto state = app.state().get<quillmet::page::ContextMenuState>()) {
        // A mutex that is already held is itself the answer and is reported as an open menu.
        // Waiting for it would block the main loop, so the lock is only tried. The stored menu is
        // read with the lock held; without the lock it is reported as stored.
        std::unique_lock lock(state->mutex, std::try_to_lock);
        out["context_menu_open"] = !lock.owns_lock();
        out["context_menu_stored"] = lock.owns_lock() ? state->menu.has_value() : true;
    }
    // Before the main resource has a response, the keys status, mime_type and headers are absent,
    // so a test that polls early must allow for that.
    if (WebKitWebResource* resource = webkit_web_view_get_main_resource(main->webview())) {
        if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
            out["status"] = webkit_uri_response_get_status_code(response);
            const char* mime = webkit_uri_response_get_mime_type(response);
            out["mime_type"] = mime ? mime : "";
            json headers = json::array();
            if (SoupMessageHeaders* h = webkit_uri_response_get_http_headers(response)) {
                // Headers become an array of [name, value] pairs, not an object, so repeated names
                // survive and the order is kept. The callback is a plain C function, hence the
                // array passed through its data pointer.
                soup_message_headers_foreach(
                    h,
                    [](const char* name, const char* value, gpointer data) {
                        static_cast<json*>(data)->push_back({name, value});
                    },
                    &headers);
            }
            out["headers"] = headers;
        }
    }
    return out;
}

// The open dialogs as a person sees them: message dialogs with their texts and
// buttons (screen rectangles, for clicks through the X server), file choosers
// with their titles. `has_grab`: the one that takes input while several are open.
json open_dialogs() {
    // Looks through this process's own toplevels, so a chooser shown by another process, such as a
    // desktop portal, does not appear here.
    json out = json::array();
    // The caller owns the list but not the widgets in it, so freeing the list is enough and no
    // widget is unreferenced.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWidget* widget = GTK_WIDGET(item->data);
        if (!gtk_widget_get_visible(widget)) continue;
        bool message = GTK_IS_MESSAGE_DIALOG(widget);
        if (!message && !GTK_IS_FILE_CHOOSER_DIALOG(widget)) continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(widget));
        GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(widget));
        json dialog = {{"kind", message ? "message" : "file"},
                       {"title", title ? title : ""},
                       {"modal", static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(widget)))},
                       {"has_parent", parent != nullptr},
                       {"mapped", static_cast<bool>(gtk_widget_get_mapped(widget))},
                       {"has_grab", gtk_grab_get_current() == widget}};
        // A dialog that is not realized has no GdkWindow. The origin then stays (0, 0) and the
        // button positions are relative to the dialog.
        int origin_x = 0, origin_y = 0;
        if (GdkWindow* window = gtk_widget_get_window(widget)) gdk_window_get_origin(window, &origin_x, &origin_y);
        if (message) {
            char *text = nullptr, *secondary = nullptr;
            gboolean markup = FALSE, secondary_markup = FALSE;
            GtkMessageType type = GTK_MESSAGE_OTHER;
            // g_object_get returns copies of the two texts, which is why they are freed below. The
            // flags are gboolean, not bool, because the call writes a full int through each
            // pointer.
            g_object_get(widget, "text", &text, "secondary-text", &secondary, "use-markup", &markup,
                         "secondary-use-markup", &secondary_markup, "message-type", &type, nullptr);
            static const char* types[] = {"info", "warning", "question", "error", "other"};
            dialog["text"] = text ? text : "";
            dialog["secondary_text"] = secondary ? secondary : "";
            dialog["use_markup"] = markup || secondary_markup;
            // The names follow the order of GtkMessageType, from info at 0 to other at 4, so a
            // warning (1) picks "warning". A larger value is clamped to "other" and cannot index
            // past the table.
            dialog["message_type"] = types[type <= GTK_MESSAGE_OTHER ? type : GTK_MESSAGE_OTHER];
            g_free(text);
            g_free(secondary);
            json labels = json::array();
            // The labels show what the dialog really displays, next to the properties read above,
            // including any that were added to the message area separately.
            GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget));
            GList* children = gtk_container_get_children(GTK_CONTAINER(area));
            for (GList* child = children; child; child = child->next) {
                if (!GTK_IS_LABEL(child->data) || !gtk_widget_get_visible(GTK_WIDGET(child->data))) continue;
                GtkLabel* label = GTK_LABEL(child->data);
                bool bold = false;
                // These are the attributes set on the label by code; those that come from markup
                // are not included.
                if (PangoAttrList* attrs = gtk_label_get_attributes(label)) {
                    PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
                    // The iterator stands at the first range of the text, so the answer is about
                    // how the label begins. The attribute belongs to the list, and only the
                    // iterator has to be destroyed. Bold means a weight of 700 or more.
                    auto* weight = reinterpret_cast<PangoAttrInt*>(pango_attr_iterator_get(it, PANGO_ATTR_WEIGHT));
                    bold = weight && weight->value >= PANGO_WEIGHT_BOLD;
                    pango_attr_iterator_destroy(it);
                }
                labels.push_back({{"text", gtk_label_get_text(label)},
                                  {"selectable", static_cast<bool>(gtk_label_get_selectable(label))},
                                  {"bold", bold}});
            }
            g_list_free(children);
            dialog["labels"] = labels;
        }
        json buttons = json::array();
        // GTK 3 marks the action area accessor as deprecated; the two macros silence the warning
        // around this call alone.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(widget))));
        G_GNUC_END_IGNORE_DEPRECATIONS
        for (GList* child = children; child; child = child->next) {
            if (!GTK_IS_BUTTON(child->data) || !gtk_widget_get_visible(GTK_WIDGET(child->data))) continue;
            GtkWidget* button = GTK_WIDGET(child->data);
            const char* label = gtk_button_get_label(GTK_BUTTON(button));
            std::string plain;
            // Drops the underscores that mark mnemonics, so "_Open" is reported as "Open", the way
            // it looks on screen.
            for (const char* c = label ? label : ""; *c; ++c)
                if (*c != '_') plain += *c;
            int x = 0, y = 0;
            // The button's place in the dialog is added to the dialog's screen origin: a button at
            // (200, 90) in a dialog at (300, 250) is reported at (500, 340).
            gtk_widget_translate_coordinates(button, widget, 0, 0, &x, &y);
            GtkAllocation allocation;
            gtk_widget_get_allocation(button, &allocation);
            // The response number is what the dialog emits for this button, so a test can tell the
            // buttons apart whatever language their labels are in.
            buttons.push_back({{"label", plain},
                               {"response", gtk_dialog_get_response_for_widget(GTK_DIALOG(widget), button)},
                               {"focused", static_cast<bool>(gtk_widget_has_focus(button))},
                               {"x", origin_x + x},
                               {"y", origin_y + y},
                               {"width", allocation.width},
                               {"height", allocation.height}});
        }
        g_list_free(children);
        dialog["buttons"] = buttons;
        out.push_back(dialog);
    }
    g_list_free(toplevels);
    return out;
}

// What WebKit asked of the window, in order: navigation and new-window
// requests, loads and their failures. Tests that check "nothing happened"
// after input wait here for the request that would have come instead (or for
// a later one that proves it never will). Touched on the main thread only.
json& web_events() {
    // Created on first use and kept until the process ends. Entries are appended and not removed,
    // so an index into the list stays valid between two requests.
    static json events = json::array();
    return events;
}

// The number is taken before the append, so it equals the event's index: the first event gets 0.
// The web_events request returns the list's size as "next", which is the number the following
// event will get.
void record_web_event(json event) {
    event["seq"] = web_events().size();
    // Microseconds become seconds: 1500000 is reported as 1.5.
    event["t"] = double(g_get_monotonic_time()) / 1e6;  // CLOCK_MONOTONIC, as the test's own clock
    web_events().push_back(std::move(event));
}

// A missing frame name stays null in the JSON, so a test can tell it from an empty name. A missing
// address becomes an empty string.
json describe_navigation(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const char* frame = webkit_navigation_action_get_frame_name(action);
    return {{"uri", uri ? uri : ""},
            {"frame", frame ? json(frame) : json(nullptr)},
            {"button", webkit_navigation_action_get_mouse_button(action)},
            {"modifiers", webkit_navigation_action_get_modifiers(action)},
            {"user_gesture", static_cast<bool>(webkit_navigation_action_is_user_gesture(action))}};
}

// Emission hooks see every emission before any handler, whatever the
// application's own handlers decide or return.
gboolean on_decide_policy(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    // values[0] is the view that emits, so the signal's own arguments start at 1: the decision,
    // then its type. Returning TRUE keeps the hook installed; FALSE would remove it after the
    // first event.
    auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]));
    auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    // A response decision is of another class and has no navigation action, so it must leave
    // before the cast below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        WebKitURIRequest* request =
            webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        record_web_event({{"kind", "response"}, {"uri", uri ? uri : ""}});
        return TRUE;
    }
    json event = describe_navigation(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    // Navigations and new windows arrive as the same class, so the type is what tells them apart.
    event["kind"] = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new_window" : "navigation";
    record_web_event(std::move(event));
    return TRUE;
}

// Records that WebKit asked for a new view, whether or not the application then provides one. The
// action comes as a boxed value and not as an object, hence the different getter.
gboolean on_create(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    json event = describe_navigation(static_cast<WebKitNavigationAction*>(g_value_get_boxed(&values[1])));
    event["kind"] = "create";
    record_web_event(std::move(event));
    return TRUE;
}

// The names follow the order of WebKitLoadEvent, from started at 0 to finished at 3. A value
// beyond those falls back to the first name, so the table is not read past its end.
gboolean on_load_changed(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    static const char* names[] = {"started", "redirected", "committed", "finished"};
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    auto load = static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1]));
    const char* uri = webkit_web_view_get_uri(view);
    record_web_event(
        {{"kind", "load"}, {"event", names[load <= WEBKIT_LOAD_FINISHED ? load : 0]}, {"uri", uri ? uri : ""}});
    return TRUE;
}

// The address is taken from the signal, since the view may show a different one by then. The
// arguments are the load event, the address and the error, at 1 to 3; the load event is not
// recorded.
gboolean on_load_failed(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    const char* uri = g_value_get_string(&values[2]);
    auto* error = static_cast<GError*>(g_value_get_boxed(&values[3]));
    record_web_event({{"kind", "load_failed"}, {"uri", uri ? uri : ""}, {"error", error ? error->message : ""}});
    return TRUE;
}

// The hooks hang on the class's signals and not on one view, so views in popups are recorded too,
// without a mark of which view it was. The signals exist once the WebKitWebView class is loaded,
// so call this after that. Call it once, as a second set of hooks would record each event twice.
void watch_web_events() {
    GType type = WEBKIT_TYPE_WEB_VIEW;
    g_signal_add_emission_hook(g_signal_lookup("decide-policy", type), 0, on_decide_policy, nullptr, nullptr);
    g_signal_add_emission_hook(g_signal_lookup("create", type), 0, on_create, nullptr, nullptr);
    g_signal_add_emission_hook(g_signal_lookup("load-changed", type), 0, on_load_changed, nullptr, nullptr);
    g_signal_add_emission_hook(g_signal_lookup("load-failed", type), 0, on_load_failed, nullptr, nullptr);
}

// The popup menus on screen, with each item's label and screen rectangle, so a
// test can move the pointer onto an item as a person would.
json open_menus() {
    json out = json::array();
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWidget* toplevel = GTK_WIDGET(item->data);
        // GTK 3 puts a popup menu into a toplevel of its own, so menus are found as children of
        // toplevels. An open submenu is therefore a separate entry beside its parent.
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(toplevel));
        // A menu's toplevel can outlive its showing, so being mapped is what means "on screen".
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(toplevel)) continue;
        json items = json::array();
        GList* children = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* entry = children; entry; entry = entry->next) {
            GtkWidget* widget = GTK_WIDGET(entry->data);
            if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) continue;
            GdkWindow* window = gtk_widget_get_window(widget);
            int origin_x = 0, origin_y = 0;
            // A menu item draws into its menu's window, and its allocation is relative to that
            // window. With the window at (400, 200) and the item at (1, 30), the screen position
            // is (401, 230); menu_x and menu_y keep the (1, 30).
            if (window) gdk_window_get_origin(window, &origin_x, &origin_y);
            GtkAllocation allocation;
            gtk_widget_get_allocation(widget, &allocation);
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
            items.push_back({{"label", label ? label : ""},
                             {"x", origin_x + allocation.x},
                             {"y", origin_y + allocation.y},
                             {"menu_x", allocation.x},
                             {"menu_y", allocation.y},
                             {"width", allocation.width},
                             {"height", allocation.height}});
        }
        g_list_free(children);
        out.push_back({{"items", items}});
    }
    g_list_free(toplevels);
    return out;
}

// Every toplevel window as the window manager sees it, popups included.
json widget_tree(GtkWidget* widget);

json toplevel_windows(shell::App& app) {
    auto main = app.window("main");
    // Stays null when the main window is gone; no toplevel equals it then, and each window that
    // holds a box is searched for a view.
    GtkWindow* main_window = main && main->alive() ? main->gtk_window() : nullptr;
    json out = json::array();
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        // Leaves out GTK's own popup windows, such as those of menus and tooltips. The popups
        // meant here are ordinary windows opened for a page.
        if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
        int x = 0, y = 0, width = 0, height = 0;
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_get_origin(gdk, &x, &y);
        gtk_window_get_size(window, &width, &height);
        const char* title = gtk_window_get_title(window);
        json entry = {{"title", title ? title : ""},
                      {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))},
                      {"dialog", static_cast<bool>(GTK_IS_DIALOG(window))},
                      {"x", x},
                      {"y", y},
                      {"width", width},
                      {"height", height}};
        // Begins as the window's direct child. When that is a box, in a window other than the main
        // one, the loop below replaces it with the web view found inside.
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        // A popup's view, under its address bar.
        if (child && GTK_IS_BOX(child) && window != GTK_WINDOW(main_window)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(child));
            for (GList* c = children; c; c = c->next) {
                if (WEBKIT_IS_WEB_VIEW(c->data))
                    child = GTK_WIDGET(c->data);
                else if (GTK_IS_INFO_BAR(c->data))
                    entry["address_bar"] = widget_tree(GTK_WIDGET(c->data));
            }
            g_list_free(children);
        }
        // The popup_uri key appears when a view was found. The main window's box is not searched,
        // so a view inside it does not make that window look like a popup.
        if (child && WEBKIT_IS_WEB_VIEW(child)) {
            const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
            entry["popup_uri"] = uri ? uri : "";
        }
        out.push_back(entry);
    }
    g_list_free(toplevels);
    return out;
}

// The widgets under the one named `name` in the main window, with their screen
// rectangles, so that a test can read them and click them through the X server.
json widget_tree(GtkWidget* widget) {
    // This visibility test also takes the ancestors into account, so a shown button in a hidden
    // bar counts as not visible.
    json node = {{"type", G_OBJECT_TYPE_NAME(widget)}, {"visible", static_cast<bool>(gtk_widget_is_visible(widget))}};
    if (GTK_IS_LABEL(widget)) node["text"] = gtk_label_get_text(GTK_LABEL(widget));
    if (GTK_IS_BUTTON(widget)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(widget));
        std::string plain;
        for (const char* c = label ? label : ""; *c; ++c)
            if (*c != '_') plain += *c;
        node["label"] = plain;
    }
    // Gives a test a handle on buttons that show just an icon. The key is left out when the widget
    // has no accessible name.
    if (AtkObject* accessible = gtk_widget_get_accessible(widget))
        if (const char* name = atk_object_get_name(accessible)) node["accessible_name"] = name;
    if (GTK_IS_PROGRESS_BAR(widget)) node["fraction"] = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget));
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    int origin_x = 0, origin_y = 0, x = 0, y = 0;
    // The screen origin is looked up again for each node, so the recursion hands no offset down
    // and positions are screen coordinates at every depth.
    if (GdkWindow* gdk = gtk_widget_get_window(toplevel)) gdk_window_get_origin(gdk, &origin_x, &origin_y);
    gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &x, &y);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    node["x"] = origin_x + x;
    node["y"] = origin_y + y;
    node["width"] = allocation.width;
    node["height"] = allocation.height;
    // A web view is a container as well, but its content is the page and not GTK widgets, so the
    // walk ends there. Other widgets without children get an empty list, or no "children" key if
    // they are no containers.
    if (GTK_IS_CONTAINER(widget) && !WEBKIT_IS_WEB_VIEW(widget)) {
        json children = json::array();
        GList* list = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = list; child; child = child->next) children.push_back(widget_tree(GTK_WIDGET(child->data)));
        g_list_free(list);
        node["children"] = children;
    }
    return node;
}

// Searches depth first and returns the first match, or null. A widget that was given no name
// reports its type's name, so names used in tests should not look like "GtkBox".
GtkWidget* find_named(GtkWidget* widget, const std::string& name) {
    if (name == gtk_widget_get_name(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget) || WEBKIT_IS_WEB_VIEW(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* list = gtk_container_get_children(GTK_CONTAINER(widget));
    // The loop ends at the first match instead of returning from inside, so that the list is still
    // freed.
    for (GList* child = list; child && !found; child = child->next) found = find_named(GTK_WIDGET(child->data), name);
    g_list_free(list);
    return found;
}

// The main window's menu bar as a person reads it: the top-level labels, and
// whether one of its menus is open.
json menu_bar(shell::App& app) {
    auto main = app.window("main");
    json labels = json::array();
    bool open = false;
    // A missing window gives the same answer as a window without a menu bar, with the same keys.
    if (!main || !main->alive()) return {{"labels", labels}, {"open", open}};
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(main->gtk_window()));
    // Expects the bar to be a direct child of the box that fills the window. Without a box the
    // list is null, which both the loop and g_list_free accept.
    GList* children = box ? gtk_container_get_children(GTK_CONTAINER(box)) : nullptr;
    for (GList* child = children; child; child = child->next) {
        if (!GTK_IS_MENU_BAR(child->data)) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(child->data));
        for (GList* item = items; item; item = item->next) {
            // Labels keep their mnemonic underscores here, as in "_File", unlike those from
            // menu_layout. The short ?: turns a missing label into an empty string.
            labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item->data)) ?: "");
            GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item->data));
            // A submenu exists while closed too, so it has to be mapped to count as open.
            if (submenu && gtk_widget_get_mapped(submenu)) open = true;
        }
        g_list_free(items);
    }
    g_list_free(children);
    return {{"labels", labels}, {"open", open}};
}

// The popup menus on screen in order, separators as "—", labels without
// their mnemonic marks, each item with its screen rectangle.
json menu_layout() {
    json out = json::array();
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWidget* toplevel = GTK_WIDGET(item->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(toplevel));
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(toplevel)) continue;
        json items = json::array();
        GList* children = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* entry = children; entry; entry = entry->next) {
            GtkWidget* widget = GTK_WIDGET(entry->data);
            if (!gtk_widget_get_visible(widget)) continue;
            if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
                // A separator carries a label and nothing else, so a reader of the layout must not
                // expect a rectangle or an accelerator on it.
                items.push_back({{"label", "\u2014"}});
                continue;
            }
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
            std::string plain;
            // A single underscore is dropped and a doubled one becomes one: "_Save" gives "Save"
            // and "a__b" gives "a_b". For a pair, the inner step moves to the second underscore
            // and the loop then moves past it.
            for (const char* c = label ? label : ""; *c; ++c)
                if (*c != '_' || c[1] == '_') plain += *c == '_' ? *++c : *c;
            GdkWindow* window = gtk_widget_get_window(widget);
            int origin_x = 0, origin_y = 0;
            if (window) gdk_window_get_origin(window, &origin_x, &origin_y);
            GtkAllocation allocation;
            gtk_widget_get_allocation(widget, &allocation);
            std::string accelerator;
            // Text items usually hold an accelerator label, which carries the shortcut. A key of 0
            // means that none is set, and the accelerator stays an empty string.
            if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget)); child && GTK_IS_ACCEL_LABEL(child)) {
                guint key = 0;
                GdkModifierType modifiers{};
                gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &modifiers);
                if (key) {
                    // The label text is newly allocated for the caller, so it is copied and then
                    // freed.
                    char* text = gtk_accelerator_get_label(key, modifiers);
                    accelerator = text;
                    g_free(text);
                }
            }
            items.push_back({{"label", plain},
                             {"accelerator", accelerator},
                             {"sensitive", static_cast<bool>(gtk_widget_get_sensitive(widget))},
                             {"x", origin_x + allocation.x},
                             {"y", origin_y + allocation.y},
                             {"width", allocation.width},
                             {"height", allocation.height}});
        }
        g_list_free(children);
        // Each menu goes in as a plain array of items, while open_menus wraps its items in an
        // object.
        out.push_back(items);
    }
    g_list_free(toplevels);
    return out;
}

// The find bar, fullscreen, the inspector and the print dialog of window `main`.
json window_extras(shell::App& app) {
    auto main = app.window("main");
    if (!main || !main->alive()) return {{"alive", false}};
    // find_bar starts as null and print_dialogs as an empty list, so both keys are there for a
    // live window even if nothing is filled in below.
    json out = {{"alive", true},
                {"fullscreen", shell::is_fullscreen(*main)},
                {"inspector_open", shell::inspector_open(*main)},
                {"webview_focused", static_cast<bool>(gtk_widget_has_focus(GTK_WIDGET(main->webview())))},
                {"spell_checking", static_cast<bool>(webkit_web_context_get_spell_checking_enabled(
                                       webkit_web_view_get_context(main->webview())))},
                {"find_bar", nullptr},
                {"print_dialogs", json::array()}};
    if (auto find = shell::find_bar_view(*main))
        out["find_bar"] = {{"open", find->open},
                           {"text", find->text},
                           {"matches", find->matches},
                           {"entry_focused", find->entry_focused}};
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWidget* widget = GTK_WIDGET(item->data);
        // The toolkit's own print dialog, known by its type's name (its header is not part of the toolkit's).
        if (g_strcmp0(G_OBJECT_TYPE_NAME(widget), "GtkPrintUnixDialog") != 0 || !gtk_widget_get_visible(widget))
            continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(widget));
        // over_main tells whether the dialog belongs to the main window and not to another one or
        // to none.
        out["print_dialogs"].push_back(
            {{"title", title ? title : ""},
             {"over_main", gtk_window_get_transient_for(GTK_WINDOW(widget)) == main->gtk_window()},
             {"modal", static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(widget)))}});
    }
    g_list_free(toplevels);
    return out;
}

// Answers later, from WebKit's callback. The promise must be set exactly once on every path: a
// second set_value throws, and with none the caller in handle waits out its whole time limit.
void evaluate(shell::App& app, const std::string& body, std::shared_ptr<std::promise<json>> done) {
    auto main = app.window("main");
    if (!main || !main->alive()) {
        done->set_value({{"error", "no window"}});
        return;
    }
    // The C callback takes a single raw pointer, so the shared pointer moves into a heap object of
    // its own. That share keeps the promise alive even if handle has given up by then. The
    // callback takes it into a unique_ptr, which frees it on each way out.
    auto* heap = new std::shared_ptr<std::promise<json>>(std::move(done));
    // The text runs as the body of an async function, so a script can use await and has to return
    // its result. The length of -1 means that the text ends at its NUL, and the null world is the
    // page's own, where the page's globals are visible.
    webkit_web_view_call_async_javascript_function(
        main->webview(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<json>>> promise(
                static_cast<std::shared_ptr<std::promise<json>>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // A script that throws or whose promise is rejected ends up here, with the message in
            // the error.
            if (!value) {
                (*promise)->set_value({{"error", error ? error->message : "failed"}});
                g_clear_error(&error);
                return;
            }
            json out = {{"value", nullptr}};
            // undefined has no JSON form, so a script that returns nothing is answered with a null
            // value.
            if (!jsc_value_is_undefined(value)) {
                char* text = jsc_value_to_json(value, 0);
                // Parses without exceptions, since one thrown here would have to unwind through C
                // code that called this callback.
                if (text) out["value"] = json::parse(text, nullptr, false);
                g_free(text);
            }
            // The finishing call hands over a reference of its own, which has to be given back.
            g_object_unref(value);
            (*promise)->set_value(out);
        },
        heap);
}

// How many pixels of the page's rectangle (x, y, width, height) are the red
// of a spelling mark, and the leftmost one's x.
void count_red(shell::App& app, const json& request, std::shared_ptr<std::promise<json>> done) {
    auto main = app.window("main");
    if (!main || !main->alive()) {
        done->set_value({{"error", "no window"}});
        return;
    }
    // Carries the promise and the rectangle through the C callback, which takes ownership of it as
    // evaluate's callback does.
    struct Job {
        std::shared_ptr<std::promise<json>> done;
        int x, y, width, height;
    };
    // Missing numbers become 0, so a request without a width or height describes an empty
    // rectangle and finds 0 red pixels.
    auto* job = new Job{std::move(done), request.value("x", 0), request.value("y", 0), request.value("width", 0),
                        request.value("height", 0)};
    // The snapshot covers the visible region, so x and y count from the top left of what is shown,
    // not from the top of a scrolled page.
    webkit_web_view_get_snapshot(
        main->webview(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (!surface) {
                job->done->set_value({{"error", "no snapshot"}});
                return;
            }
            // Drawing that cairo still holds back must reach the memory before the pixels are read
            // directly.
            cairo_surface_flush(surface);
            const unsigned char* pixels = cairo_image_surface_get_data(surface);
            // A row may take more bytes than its pixels need, so rows are stepped by the stride
            // and not by width times 4.
            int stride = cairo_image_surface_get_stride(surface);
            int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
            int red = 0, leftmost = -1;
            // The rectangle is cut to the image so that no read falls outside it: x = -5 with
            // width 10 scans columns 0 to 4.
            for (int y = std::max(0, job->y); y < std::min(height, job->y + job->height); ++y)
                for (int x = std::max(0, job->x); x < std::min(width, job->x + job->width); ++x) {
                    const unsigned char* p = pixels + y * stride + x * 4;  // B, G, R, A
                    // Strong red with little green and blue: (220, 40, 40) counts, dark text such
                    // as (30, 30, 30) fails on red, and white fails on green and blue.
                    if (p[2] > 150 && p[1] < 90 && p[0] < 90) {
                        ++red;
                        // Rows are scanned one after another, so a later row can still hold a
                        // pixel further left. The result is an image column, not an offset into
                        // the rectangle, and stays -1 when nothing is red.
                        if (leftmost < 0 || x < leftmost) leftmost = x;
                    }
                }
            cairo_surface_destroy(surface);
            job->done->set_value({{"red", red}, {"leftmost", leftmost}});
        },
        job);
}

// Called on a client's own thread. The work is posted to the main thread and the answer comes back
// through a promise, so this thread touches no widget itself.
json handle(shell::App& app, const json& request) {
    std::string op = request.value("op", "");
    auto done = std::make_shared<std::promise<json>>();
    auto future = done->get_future();
    // The request and the promise are captured by copy, because this can run after handle has
    // timed out and returned. Each branch has to see to it that the promise is set: eval and
    // count_red pass it on to a callback, the others set it on the spot.
    shell::run_on_main([&app, op, request, done]() mutable {
        if (op == "state") {
            json state = window_state(app);
            state["pid"] = getpid();
            done->set_value(state);
        } else if (op == "eval") {
            evaluate(app, request.value("script", ""), done);
        } else if (op == "menu_event") {
            // The event is delivered without a menu being opened. The answer says that it was
            // handed over, not that something reacted to it.
            app.deliver_menu_event({request.value("id", "")});
            done->set_value({{"ok", true}});
        } else if (op == "navigate") {
            auto main = app.window("main");
            // The result is dropped: ok means that there was a window to ask. Whether the page
            // loaded shows up in web_events.
            if (main) (void)main->navigate(request.value("url", ""));
            done->set_value({{"ok", main != nullptr}});
        } else if (op == "reload") {
            auto main = app.window("main");
            if (main) (void)main->reload();
            done->set_value({{"ok", main != nullptr}});
        } else if (op == "menus") {
            done->set_value({{"menus", open_menus()}});
        } else if (op == "count_red") {
            count_red(app, request, done);
        } else if (op == "spelling") {
            auto main = app.window("main");
            WebKitWebContext* context = main ? webkit_web_view_get_context(main->webview()) : nullptr;
            json languages = json::array();
            if (context)
                if (const gchar* const* list = webkit_web_context_get_spell_checking_languages(context))
                    for (; *list; ++list) languages.push_back(*list);
            // Without a window both fields are still there, as false and an empty list.
            done->set_value({{"enabled", context && webkit_web_context_get_spell_checking_enabled(context)},
                             {"languages", languages}});
        } else if (op == "menu_bar") {
            done->set_value(menu_bar(app));
        } else if (op == "menu_layout") {
            done->set_value({{"menus", menu_layout()}});
        } else if (op == "extras") {
            done->set_value(window_extras(app));
        } else if (op == "dialogs") {
            done->set_value({{"dialogs", open_dialogs()}});
        } else if (op == "web_events") {
            // An index into the event list, 0 when left out. Passing back the "next" of the
            // previous answer gives just the newer events, and an index at or past the end gives
            // an empty list.
            std::size_t since = request.value("since", std::size_t{0});
            json out = json::array();
            for (std::size_t i = since; i < web_events().size(); ++i) out.push_back(web_events()[i]);
            done->set_value({{"events", out}, {"next", web_events().size()}});
        } else if (op == "invoke_key") {
            // Only this build serves it: the key check needs the value it looks for.
            auto main = app.window("main");
            done->set_value({{"key", main && main->page() ? main->page()->key() : std::string()}});
        } else if (op == "x_time") {
            // The X server's clock, for startup ids that carry a real user-action time.
            auto main = app.window("main");
            // The server's time can be asked for through an X11 window only, so a missing window
            // or another display backend answers 0.
            GdkWindow* gdk = main && main->alive() ? gtk_widget_get_window(GTK_WIDGET(main->gtk_window())) : nullptr;
            done->set_value({{"time", gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : 0}});
        } else if (op == "menu_bar_color") {
            // The menu bar as the toolkit's theme paints it: its mean colour.
            auto main = app.window("main");
            GtkWidget* box = main && main->alive() ? gtk_bin_get_child(GTK_BIN(main->gtk_window())) : nullptr;
            GtkWidget* bar = nullptr;
            GList* children = box ? gtk_container_get_children(GTK_CONTAINER(box)) : nullptr;
            for (GList* child = children; child && !bar; child = child->next)
                if (GTK_IS_MENU_BAR(child->data)) bar = GTK_WIDGET(child->data);
            g_list_free(children);
            // Stays null when there is no menu bar, when the bar has no width, or when none of its
            // pixels lie inside the window.
            json rgb = nullptr;
            if (bar && gtk_widget_get_allocated_width(bar) > 0) {
                // The window paints the bar's background: draw the whole window, read the bar's rectangle.
                GtkWidget* window = GTK_WIDGET(main->gtk_window());
                int width = gtk_widget_get_allocated_width(window), height = gtk_widget_get_allocated_height(window);
                GtkAllocation area;
                gtk_widget_get_allocation(bar, &area);
                int bar_x = 0, bar_y = 0;
                gtk_widget_translate_coordinates(bar, window, 0, 0, &bar_x, &bar_y);
                // RGB24 still takes 4 bytes per pixel, with one unused, which is why the loop
                // below steps by x * 4.
                cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
                cairo_t* cr = cairo_create(surface);
                // Draws into memory, so windows lying over this one on the screen do not affect
                // the colour.
                gtk_widget_draw(window, cr);
                cairo_destroy(cr);
                cairo_surface_flush(surface);
                const unsigned char* pixels = cairo_image_surface_get_data(surface);
                int stride = cairo_image_surface_get_stride(surface);
                double sum[3] = {0, 0, 0};
                double n = 0;
                // Limited to the surface, so a bar reaching past its edge is not read beyond it.
                // Memory holds blue first while the sums start with red: c = 0 reads byte 2 and c
                // = 2 reads byte 0. n counts the pixels, not the channels.
                for (int y = std::max(0, bar_y); y < std::min(height, bar_y + area.height); ++y)
                    for (int x = std::max(0, bar_x); x < std::min(width, bar_x + area.width); ++x, ++n)
                        for (int c = 0; c < 3; ++c) sum[c] += pixels[y * stride + x * 4 + (2 - c)];
                cairo_surface_destroy(surface);
                // With no pixel counted, the division is skipped.
                if (n > 0) rgb = {sum[0] / n, sum[1] / n, sum[2] / n};
            }
            done->set_value({{"rgb", rgb}});
        } else if (op == "toplevels") {
            done->set_value({{"windows", toplevel_windows(app)}});
        } else if (op == "widgets") {
            auto main = app.window("main");
            // An unknown name and a missing window both give a null tree.
            GtkWidget* found =
                main && main->alive() ? find_named(GTK_WIDGET(main->gtk_window()), request.value("name", "")) : nullptr;
            done->set_value({{"tree", found ? widget_tree(found) : json(nullptr)}});
        } else {
            done->set_value({{"error", "unknown op"}});
        }
    });
    // Keeps a client from hanging when the main loop is stuck or a script does not finish. An
    // answer that comes later still finds a living promise, through the shares held by the posted
    // work, but nobody reads it.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {{"error", "timeout"}};
    return future.get();
}

// The socket is bound and listening before this returns, and the accepting then happens on a
// thread of its own. Each connection carries one request line and one reply line and is then
// closed.
void serve(shell::App& app, std::string path) {
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // A socket file left from an earlier run would make bind fail. It does not matter if there is
    // none.
    unlink(path.c_str());
    // On failure the reason goes to stderr and the application runs on without a control socket.
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(server, 8) != 0) {
        std::perror("control socket");
        return;
    }
    // The thread is detached and loops until the process ends, using the application by reference
    // all that time.
    std::thread([&app, server] {
        for (;;) {
            // Close-on-exec keeps the connection out of programs the application starts. One that
            // inherited it would hold it open, and the test would not see the end of the reply.
            int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // One thread per connection, so a slow script does not hold up the requests of others.
            std::thread([&app, client] {
                std::string line;
                // Reads byte by byte until a newline or the end of the stream, so a request
                // without a final newline works too.
                char c;
                while (read(client, &c, 1) == 1 && c != '\n') line += c;
                // Malformed text gives a discarded value instead of an exception, which would end
                // the process if it left this thread.
                json request = json::parse(line, nullptr, false);
                // Closing the last window ends the process, which can happen before a reply
                // written afterwards leaves: answer first, then close.
                bool closing = !request.is_discarded() && request.value("op", "") == "close";
                // A close request does not go through handle; it is answered here and carried out
                // after the reply has been written.
                json reply = request.is_discarded() ? json{{"error", "bad request"}}
                             : closing              ? json{{"ok", true}}
                                                    : handle(app, request);
                // The dump stays on one line, with line breaks inside strings escaped, so the
                // final newline marks the end of the reply. Bytes that are not valid UTF-8 are
                // replaced instead of making the dump throw.
                std::string text = reply.dump(-1, ' ', true, json::error_handler_t::replace) + "\n";
                (void)!write(client, text.data(), text.size());
                close(client);
                if (closing)
                    shell::run_on_main([&app] {
                        auto main = app.window("main");
                        // Acts like the window's close button: the application gets its delete
                        // event and may still refuse or ask.
                        if (main && main->alive()) gtk_window_close(main->gtk_window());
                    });
            }).detach();
        }
    }).detach();
}

}  // namespace

// Ends with 2 when the settings are missing or are not JSON, and otherwise with the status the
// application returns.
int main(int argc, char** argv) {
    const char* settings_path = std::getenv("QUILLMET_E2E_SETTINGS");
    if (!settings_path) {
        std::fputs("QUILLMET_E2E_SETTINGS is not set\n", stderr);
        return 2;
    }
    json config = json::parse(read_file(settings_path), nullptr, false);
    if (config.is_discarded()) {
        std::fputs("QUILLMET_E2E_SETTINGS is not JSON\n", stderr);
        return 2;
    }
    // These strings are static, so they last until the process ends and stay valid for whatever
    // still refers to them. Keys missing from the file take the default given on each line.
    static std::string origin = config.value("web_origin", "");
    static std::string endpoint = config.value("update_endpoint", "");
    static std::string pubkey = config.value("update_pubkey", "");
    // The key holds a path, and the setting gets the file's content. A missing key and an
    // unreadable file both give an empty text.
    static std::string ca = config.contains("update_ca_bundle") ? read_file(config["update_ca_bundle"]) : "";
    static std::string probe = config.value("probe_address", "127.0.0.1:9");
    static std::string code = config.value("build_code", "0123abcd");
    static std::string cert = config.contains("webview_trusted_cert") ? read_file(config["webview_trusted_cert"]) : "";
    static std::string hosts = config.value("webview_trusted_hosts", "127.0.0.1,localhost");
    // Filled by position, so the order must follow the fields of BuildSettings. All eight values
    // are strings, and two swapped ones would still compile.
    quillmet::app::BuildSettings settings{origin, endpoint, pubkey, ca, probe, code, cert, hosts};

    std::vector<std::string> args(argv, argv + argc);
    const char* control = std::getenv("QUILLMET_E2E_CONTROL");
    std::fflush(nullptr);
    int status = quillmet::run_with(settings, args, [control](shell::App& app) {
        // The hooks go in before the socket opens, so whatever follows a test's first connection
        // is recorded. The callback also needs the web view class to be loaded by now.
        watch_web_events();
        if (control) serve(app, control);
        // Capture devices of WebKit's own making, for pages that ask for a camera or microphone.
        if (std::getenv("QUILLMET_E2E_MOCK_CAPTURE"))
            if (auto main = app.window("main")) {
                WebKitSettings* view_settings = webkit_web_view_get_settings(main->webview());
                // Media streams have to be enabled for a page to ask for capture at all. The mock
                // devices then answer with generated pictures and sound, so the machine needs no
                // camera or microphone.
                webkit_settings_set_enable_media_stream(view_settings, TRUE);
                webkit_settings_set_enable_mock_capture_devices(view_settings, TRUE);
            }
    });
    // _Exit does not write out stdio buffers, so output still held there would be lost without
    // this.
    std::fflush(nullptr);
    // Ends the process without running static destructors or exit handlers, as the detached socket
    // threads may still be using those objects.
    std::_Exit(status);
}
