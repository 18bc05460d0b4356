/*
 * Builds what a window needs before its first page loads: the web context with its on-disk data,
 * the handlers for custom schemes, the scripts put into pages, and the GTK window around the
 * webview. The context and the script manager are made first, because create_window hands both to
 * the new view. create_window also begins the first document, and show_and_load then adds the menu
 * bar, shows the window and starts the load. Ownership passes mostly to GTK and WebKit, with local
 * smart pointers dropping their own references on return.
 */
#include "shell/window/window_setup.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cerrno>

#include "shell/base/bridge_message.h"
#include "shell/base/glib_ptr.h"
#include "shell/base/url.h"
#include "shell/bridge/bridge_documents.h"
#include "shell/bridge/script_text.h"
#include "shell/embedded_files.h"
#include "shell/window/webview_window.h"
#include "startup/process_environment.h"

namespace shell {
namespace {

// WebKit's boxed script, which is not a GObject.
using UserScriptPtr = std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>>;

// For scripts of the page's own world, in the top frame only. The two null lists mean no URL is
// singled out or left out. The manager takes its own reference, so the local one can go on return.
void add_script(WebKitUserContentManager* manager, const std::string& source) {
    UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());
}

std::string resolve_start_url(const std::string& base, const std::string& entry) {
    // The entry "index.html" stands for the base itself and is never requested.
    if (entry == "index.html" || entry.empty()) return base;
    // An entry that parses as a complete URL is used as it stands. Otherwise it is resolved
    // against the base: "help?p=2" on a base path of "/app/" gives "/app/help?p=2". If that fails,
    // the base is loaded.
    if (Url::parse(entry)) return entry;
    GErrorPtr error;
    GCharPtr joined(g_uri_resolve_relative(base.c_str(), entry.c_str(), G_URI_FLAGS_NONE, out_ptr(error)));
    return joined ? std::string(joined.get()) : base;
}

// Answers a request of a program-registered scheme with what `handle` made of it.
void answer_scheme_request(WebKitURISchemeRequest* request, const SchemeHandler& handle) {
    SchemeResponse answer = handle(webkit_uri_scheme_request_get_uri(request));
    // g_bytes_new copies the body, so the stream WebKit reads from does not depend on `answer`,
    // which ends with this function.
    GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps repeated names as separate headers. The content type is also set on the
    // response itself: "text/html; charset=utf-8" gives "text/html" there, while the header keeps
    // the full value.
    for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
            // The type without its parameters; a value may have none.
            GCharPtr mime(g_strdup(value.substr(0, value.find(';')).c_str()));
            webkit_uri_scheme_response_set_content_type(response.get(), g_strstrip(mime.get()));
        }
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

Result<WebKitWebContext*> create_web_context(const std::string& data_dir, const std::string& cache_dir) {
    // An existing directory counts as success. The mode 0700 applies only to directories made
    // here; the permissions of one already present are not changed.
    if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0)
        return fail("failed to create webview data directory " + data_dir + ": " + g_strerror(errno));

    auto data_manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    // Kept for the life of the process, as the application is.
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager.get());
    // Without this the cookie jar lives in memory only and every restart signs the user out.
    std::string cookies = data_dir + "/cookies.sqlite";
    // The cookie manager belongs to the data manager given to the context, so this must be the
    // same `data_manager` and not a fresh one.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return context;
}

void trust_rig_certificate(WebKitWebContext* context, const std::string& pem, const std::vector<std::string>& hosts) {
    // An empty or unreadable PEM leaves the context unchanged and is not reported. Otherwise the
    // exception covers this one certificate, for the listed hosts, in this context only.
    if (pem.empty()) return;
    GErrorPtr error;
    auto cert = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(pem.c_str(), -1, out_ptr(error)));
    if (!cert) return;
    for (const auto& host : hosts) webkit_web_context_allow_tls_certificate_for_host(context, cert.get(), host.c_str());
}

void register_schemes(WebKitWebContext* context, const std::vector<std::pair<std::string, SchemeHandler>>& schemes) {
    for (const auto& [scheme, handler] : schemes) {
        // WebKit's callback is a plain C function, so the handler travels as its data pointer.
        // Each scheme gets a heap copy that WebKit owns and frees through the last argument; the
        // caller's `schemes` may go away after the call.
        webkit_web_context_register_uri_scheme(
            context, scheme.c_str(),
            [](WebKitURISchemeRequest* request, gpointer data) {
                answer_scheme_request(request, *static_cast<SchemeHandler*>(data));
            },
            new SchemeHandler(handler), [](gpointer data) { delete static_cast<SchemeHandler*>(data); });
    }
}

// Scripts are added in the order they build on one another: the bridge's world, the page side of
// the bridge, the interfaces that are given the bridge's global name, then the application's
// scripts and the extra ones. Moving an application script ahead of the bridge would run it before
// the bridge exists. The returned manager must be passed to create_window, since a view takes its
// manager at construction.
GObjectPtr<WebKitUserContentManager> make_page_scripts(const AppContext& app, const WindowConfig& config,
                                                       const std::vector<std::string>& extra_scripts) {
    const std::string& global = app.bridge_global;
    std::string call_limit = std::to_string(bridge_call_limit);
    auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // The bridge's world in every frame, the page side in the top frame.
    std::string world_source = fill_script("bridge_world.js", embedded::shell_bridge_bridge_world_js(),
                                           {{"BRIDGE", global}, {"CALL_LIMIT", call_limit}});
    // Runs in a script world of its own: it shares the DOM with the page but not its JavaScript
    // globals. The name must be the one the message handler is registered for below.
    UserScriptPtr world(webkit_user_script_new_for_world(world_source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world_name,
                                                         nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), world.get());
    add_script(content.get(), fill_script("page_bridge.js", embedded::shell_bridge_page_bridge_js(),
                                          {{"BRIDGE", global}, {"CALL_LIMIT", call_limit}}));
    add_script(content.get(), with_bridge_global(embedded::shell_components_shell_apis_js(), global));
    add_script(content.get(), with_bridge_global(embedded::shell_components_native_ui_apis_js(), global));
    for (const auto& script : app.global_scripts) add_script(content.get(), script);
    for (const auto& script : extra_scripts) add_script(content.get(), script);
    if (config.zoom_hotkeys_enabled)
        add_script(content.get(), with_bridge_global(embedded::shell_window_zoom_hotkeys_js(), global));
    // Only the bridge's world has the handler: no page script can post to it.
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), bridge_message_handler,
                                                                           bridge_world_name);
    return content;
}

std::shared_ptr<WebviewWindow> create_window(WebKitWebContext* context, WebKitUserContentManager* content,
                                             const AppContext& app, const WindowConfig& config) {
    // Both properties can be set only while the view is constructed, hence g_object_new with
    // properties in place of a simpler constructor.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // With no GPU render node to draw on, WebKit is told to composite in software. Set before
    // anything is loaded into the view.
    if (!startup::has_gpu_render_node())
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* gtk_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, config.width, config.height);
    // May be requested before the window is shown; the default size above remains the size it
    // returns to when unmaximized.
    if (config.maximized) gtk_window_maximize(gtk_window);
    if (app.window_icon && !app.window_icon->rgba.empty()) {
        const Icon& icon = *app.window_icon;
        GBytesPtr pixels(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
        // Four bytes per pixel, eight bits per channel with alpha, rows without padding: an icon
        // 32 pixels wide has rows of 128 bytes. `rgba` must therefore hold width * height * 4
        // bytes.
        auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                             icon.width, icon.height, icon.width * 4));
        gtk_window_set_icon(gtk_window, pixbuf.get());
    }
    // Must be owned by a shared_ptr, as the class hands out shared pointers to itself. The first
    // document is begun only after that, so page() is set when the caller gets the window.
    auto window = std::make_shared<WebviewWindow>(config.label, gtk_window, view);
    begin_page(*window, app.bridge_global);
    return window;
}

void begin_page(WebviewWindow& window, const std::string& bridge_global) {
    // The new document has to exist first; otherwise the global name would be set on the one being
    // replaced.
    window.begin_page();
    window.page()->set_bridge_global(bridge_global);
}

void show_and_load(WebviewWindow& window, const WindowConfig& config, const Menu* menu, const std::string& web_origin) {
    // A menu bar the window already has of its own wins over the application's. It is set before
    // show_all so that it is shown along with the rest.
    if (menu && !window.has_own_menu()) window.set_menu_bar(menu->build_menu_bar(window));
    gtk_widget_show_all(GTK_WIDGET(window.gtk_window()));
    webkit_web_view_load_uri(window.webview(), resolve_start_url(web_origin, config.url).c_str());
}

}  // namespace shell
