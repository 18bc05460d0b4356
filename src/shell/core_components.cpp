/*
 * Answers the page's built-in commands about the application, events, windows, webviews, paths and
 * resources. Each component's handle matches the command name, checks the arguments and answers
 * through the Invocation, returning false only for a command it does not know. Window and webview
 * commands share target_window to find what they act on. Handlers call GTK directly and so depend
 * on running on the main thread; emitting events is the one job passed to the worker pool.
 * core_components puts these together with the image, menu and tray components.
 */
#include "shell/core_components.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <map>

#include "shell/app.h"
#include "shell/bundle_type.h"
#include "shell/image_component.h"
#include "shell/menu_component.h"
#include "shell/tray_component.h"
#include "shell/path_ops.h"
#include "shell/webview_window.h"

namespace shell {
namespace {

using nlohmann::json;

// The window or webview a call names with `label`, else the caller's own.
Result<std::shared_ptr<WebviewWindow>> target_window(const Invocation& call) {
    // Two layers: an error in the argument itself is passed on, while an empty optional falls back
    // to the caller's own window.
    auto label = call.optional_string_arg("label");
    if (!label) return std::unexpected(label.error());
    std::string name = label->value_or(call.window_label);
    auto window = call.app->window(name);
    // A window can still be found by label when it is no longer alive; callers go on to use its
    // GTK objects, so both cases end in the same error.
    if (!window || !window->alive()) return fail("window not found");
    return window;
}

class AppComponent : public Component {
public:
    std::string_view name() const override { return "app"; }
    // True means the command was recognised, even when the answer is a rejection. `return
    // call.resolve(...), true` uses the comma operator to answer and return in one statement.
    bool handle(const Invocation& call) override {
        const auto& context = call.app->context();
        if (call.command == "version") return call.resolve(context.version), true;
        if (call.command == "name") return call.resolve(context.product_name), true;
        if (call.command == "identifier") return call.resolve(context.identifier), true;
        if (call.command == "shell_version") return call.resolve(std::string(kShellVersion)), true;
        if (call.command == "bundle_type") {
            auto kind = bundle_type();
            // Both branches must be json for the conditional to compile; an unknown package kind
            // reaches the page as null.
            call.resolve(kind ? json(*kind) : json(nullptr));
            return true;
        }
        if (call.command == "register_listener") {
            // This platform raises no application-level events (those are
            // mobile back-button and the like), so a listener only needs to
            // be accepted and forgotten with its page.
            auto event = call.string_arg("event");
            // The handler is read only to check it, so a malformed call is still rejected although
            // nothing is stored.
            auto handler = call.channel_arg("handler");
            if (!event) return call.reject(event.error().message), true;
            if (!handler) return call.reject(handler.error().message), true;
            call.resolve();
            return true;
        }
        if (call.command == "remove_listener") {
            // register_listener keeps nothing, so there is nothing to remove; only the argument is
            // checked.
            auto event = call.string_arg("event");
            if (!event) return call.reject(event.error().message), true;
            call.resolve();
            return true;
        }
        return false;
    }
};

// Connects pages to the application's EventBus. listen and unlisten work on the bus directly on
// the main thread, while emit goes through a worker because it runs the listeners.
class EventComponent : public Component {
public:
    std::string_view name() const override { return "event"; }
    bool handle(const Invocation& call) override {
        if (call.command == "listen") return listen(call), true;
        if (call.command == "unlisten") return unlisten(call), true;
        if (call.command == "emit" || call.command == "emit_to") return emit(call), true;
        return false;
    }

private:
    // All three commands take their event name through here, so a name with other characters is
    // rejected before it reaches the bus.
    static Result<std::string> event_name(const Invocation& call) {
        auto name = call.string_arg("event");
        if (!name) return name;
        if (!EventBus::valid_name(*name))
            return fail(call.invalid_args("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
        return name;
    }

    static void listen(const Invocation& call) {
        auto name = event_name(call);
        if (!name) return call.reject(name.error().message);
        auto handler = call.channel_arg("handler");
        if (!handler) return call.reject(handler.error().message);
        // A missing target becomes null, which from_json reads as any, so the listener then hears
        // the event whatever its target.
        auto target = EventTarget::from_json(call.args.value("target", json(nullptr)));
        if (!target) return call.reject(call.invalid_args("target", "unknown event target"));
        auto& bus = call.app->events();
        auto channel = *handler;
        auto id = std::make_shared<EventBus::Id>(0);
        *id = bus.listen(*name, *target, [channel, id](const Event& event) {
            channel.send({{"event", event.name}, {"id", *id}, {"payload", event.payload}});
        });
        // A listener lives as long as the page that registered it.
        call.page->on_close([&bus, id] { bus.unlisten(*id); });
        call.resolve(*id);
    }

    static void unlisten(const Invocation& call) {
        auto name = event_name(call);
        if (!name) return call.reject(name.error().message);
        auto id = call.optional_uint_arg("eventId");
        if (!id) return call.reject(id.error().message);
        // An absent id is accepted and removes nothing, and an id the bus does not hold matches no
        // entry; both still resolve, so calling this twice does no harm.
        if (*id) call.app->events().unlisten(**id);
        call.resolve();
    }

    static void emit(const Invocation& call) {
        auto name = event_name(call);
        if (!name) return call.reject(name.error().message);
        EventTarget target = EventTarget::any();
        // Plain emit ignores a `target` argument and reaches every listener of that name. emit_to
        // without one does the same, since null parses as any.
        if (call.command == "emit_to") {
            auto parsed = EventTarget::from_json(call.args.value("target", json(nullptr)));
            if (!parsed) return call.reject(call.invalid_args("target", "unknown event target"));
            target = *parsed;
        }
        json payload = call.args.value("payload", json(nullptr));
        // Native listeners run on the emitting thread: a worker, not the GUI.
        call.app->workers().spawn([app = call.app, name = *name, payload, target, call] {
            app->events().emit(name, payload, target);
            call.resolve();
        });
    }
};

// Describes a monitor in device pixels. GDK reports logical ones, so each value is multiplied by
// the scale factor: 1920x1080 at scale 2 becomes 3840x2160. A null monitor gives JSON null, which
// lets the callers below pass GDK's answer straight in.
json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    // The work area leaves out space reserved by panels and docks, so it can be smaller than the
    // geometry.
    gdk_monitor_get_workarea(monitor, &work);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {
        {"name", model ? json(model) : json(nullptr)},
        {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
        {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
        {"workArea",
         {{"position", {{"x", work.x * scale}, {"y", work.y * scale}}},
          {"size", {{"width", work.width * scale}, {"height", work.height * scale}}}}},
        {"scaleFactor", scale},
    };
}

// Serves window queries from a table that maps each command to a function taking the window and
// the call. Finding the window, rejecting a bad label and sending the result happen once, after
// the lookup, so a new query needs only a table entry.
class WindowComponent : public Component {
public:
    std::string_view name() const override { return "window"; }
    bool handle(const Invocation& call) override {
        if (call.command == "get_all_windows") {
            json labels = json::array();
            for (auto& window : call.app->windows())
                if (window->alive()) labels.push_back(window->label());
            call.resolve(labels);
            return true;
        }
        // Built once, on first use; the lambdas capture nothing and so convert to plain function
        // pointers. A null title becomes "" through the `?:` operator. is_maximizable answers with
        // the resizable flag, and is_minimizable is true for every window.
        static const std::map<std::string, json (*)(WebviewWindow&, const Invocation&)> getters = {
            {"title", [](WebviewWindow& w, const Invocation&) -> json { return gtk_window_get_title(w.gtk_window()) ?: ""; }},
            {"scale_factor", [](WebviewWindow& w, const Invocation&) -> json { return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window())); }},
            {"is_maximized", [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_is_maximized(w.gtk_window())); }},
            {"is_minimized", [](WebviewWindow& w, const Invocation&) -> json { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); }},
            {"is_fullscreen", [](WebviewWindow& w, const Invocation&) -> json { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); }},
            {"is_always_on_top", [](WebviewWindow& w, const Invocation&) -> json { return has_state(w, GDK_WINDOW_STATE_ABOVE); }},
            {"is_focused", [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_is_active(w.gtk_window())); }},
            {"is_decorated", [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_get_decorated(w.gtk_window())); }},
            {"is_resizable", [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_get_resizable(w.gtk_window())); }},
            {"is_maximizable", [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_get_resizable(w.gtk_window())); }},
            {"is_minimizable", [](WebviewWindow&, const Invocation&) -> json { return true; }},
            {"is_closable", [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_get_deletable(w.gtk_window())); }},
            {"is_enabled", [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_widget_is_sensitive(GTK_WIDGET(w.gtk_window()))); }},
            {"is_visible", [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_widget_is_visible(GTK_WIDGET(w.gtk_window()))); }},
            {"inner_size", [](WebviewWindow& w, const Invocation&) -> json {
                 // gtk_window_get_size counts logical pixels, so 800x600 at scale 2 is reported as
                 // 1600x1200.
                 int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
                 int width = 0, height = 0;
                 gtk_window_get_size(w.gtk_window(), &width, &height);
                 return {{"width", width * scale}, {"height", height * scale}};
             }},
            {"outer_size", [](WebviewWindow& w, const Invocation&) -> json {
                 GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
                 int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
                 GdkRectangle frame{0, 0, 0, 0};
                 // A window not yet realised has no GdkWindow, and the answer then stays all
                 // zeros. Unlike inner_size, the frame extents take in the window manager's title
                 // bar and borders.
                 if (gdk) gdk_window_get_frame_extents(gdk, &frame);
                 return {{"width", frame.width * scale}, {"height", frame.height * scale}};
             }},
            {"inner_position", [](WebviewWindow& w, const Invocation&) -> json {
                 GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
                 int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
                 int x = 0, y = 0;
                 // The origin is the top left corner of the GdkWindow itself in root coordinates,
                 // without the window manager's frame.
                 if (gdk) gdk_window_get_origin(gdk, &x, &y);
                 return {{"x", x * scale}, {"y", y * scale}};
             }},
            {"outer_position", [](WebviewWindow& w, const Invocation&) -> json {
                 GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
                 int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
                 GdkRectangle frame{0, 0, 0, 0};
                 // The same frame rectangle as in outer_size, here for its corner, so the two
                 // answers describe one rectangle.
                 if (gdk) gdk_window_get_frame_extents(gdk, &frame);
                 return {{"x", frame.x * scale}, {"y", frame.y * scale}};
             }},
            {"cursor_position", [](WebviewWindow& w, const Invocation&) -> json {
                 GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
                 GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
                 int x = 0, y = 0;
                 // Without a pointer device the position stays 0, 0 rather than failing.
                 if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
                 return {{"x", x}, {"y", y}};
             }},
            {"current_monitor", [](WebviewWindow& w, const Invocation&) -> json {
                 GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
                 // A window that is not realised is on no monitor yet, so the page gets null.
                 if (!gdk) return nullptr;
                 return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
             }},
            {"primary_monitor", [](WebviewWindow& w, const Invocation&) -> json {
                 // GDK returns null when no monitor is marked as primary, and monitor_json turns
                 // that into JSON null.
                 return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w.gtk_window()))));
             }},
            {"available_monitors", [](WebviewWindow& w, const Invocation&) -> json {
                 GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
                 json all = json::array();
                 for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
                     all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
                 return all;
             }},
            {"monitor_from_point", [](WebviewWindow& w, const Invocation& call) -> json {
                 // A missing coordinate counts as 0, and fractions are cut off below: 99.9 becomes
                 // 99. For a point outside every monitor GDK picks one close to it.
                 double x = call.args.value("x", 0.0), y = call.args.value("y", 0.0);
                 GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
                 return monitor_json(gdk_display_get_monitor_at_point(display, int(x), int(y)));
             }},
            {"theme", [](WebviewWindow& w, const Invocation&) -> json {
                 GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w.gtk_window()));
                 gboolean dark = FALSE;
                 char* theme = nullptr;
                 g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
                 // Either sign is enough: a theme named "Adwaita-dark" counts as dark even when
                 // the preference is off. The name may be null, hence the check before the suffix
                 // test.
                 bool is_dark = dark || (theme && g_str_has_suffix(theme, "-dark"));
                 // g_object_get returned a copy of the string, which is ours to free.
                 g_free(theme);
                 return is_dark ? "dark" : "light";
             }},
            {"internal_toggle_maximize", [](WebviewWindow& w, const Invocation&) -> json {
                 // This entry changes the window instead of reading from it. A window that cannot
                 // be resized is left as it is, and the call still resolves with null.
                 if (gtk_window_get_resizable(w.gtk_window())) {
                     if (gtk_window_is_maximized(w.gtk_window()))
                         gtk_window_unmaximize(w.gtk_window());
                     else
                         gtk_window_maximize(w.gtk_window());
                 }
                 return nullptr;
             }},
        };
        auto getter = getters.find(call.command);
        // The command is looked up before the window, so an unknown command returns false instead
        // of being rejected for its label.
        if (getter == getters.end()) return false;
        auto window = target_window(call);
        if (!window) return call.reject(window.error().message), true;
        call.resolve(getter->second(**window, call));
        return true;
    }

private:
    // GDK keeps these flags as bits on the GdkWindow, so a window not yet realised reports false
    // for each of them.
    static bool has_state(WebviewWindow& window, GdkWindowState state) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
        return gdk && (gdk_window_get_state(gdk) & state);
    }
};

// Handles zoom, geometry and the inspector for a window's webview. Each window has one webview
// here, found through the window's label.
class WebviewComponent : public Component {
public:
    std::string_view name() const override { return "webview"; }
    bool handle(const Invocation& call) override {
        if (call.command == "get_all_webviews") {
            // The webview goes by its window's label, so both fields carry the same text.
            json all = json::array();
            for (auto& window : call.app->windows())
                if (window->alive()) all.push_back({{"label", window->label()}, {"windowLabel", window->label()}});
            call.resolve(all);
            return true;
        }
        // Unknown commands leave before any window is looked up. The last branch below has no test
        // of its own and relies on this list: a name added here without its own branch would
        // toggle the inspector.
        if (call.command != "set_webview_zoom" && call.command != "webview_position" &&
            call.command != "webview_size" && call.command != "internal_toggle_devtools")
            return false;
        auto window = target_window(call);
        if (!window) return call.reject(window.error().message), true;
        WebviewWindow& target = **window;
        GtkWidget* view = GTK_WIDGET(target.webview());
        int scale = gtk_widget_get_scale_factor(view);
        if (call.command == "set_webview_zoom") {
            auto value = call.number_arg("value");
            if (!value) return call.reject(value.error().message), true;
            // set_zoom's result goes to respond whole, so this branch does not sort success from
            // failure itself.
            call.respond(target.set_zoom(*value));
        } else if (call.command == "webview_position") {
            GtkAllocation allocation;
            gtk_widget_get_allocation(view, &allocation);
            // The allocation is in logical pixels and relative to the enclosing GDK window, not
            // the screen; the scale turns it into device pixels.
            call.resolve({{"x", allocation.x * scale}, {"y", allocation.y * scale}});
        } else if (call.command == "webview_size") {
            GtkAllocation allocation;
            gtk_widget_get_allocation(view, &allocation);
            call.resolve({{"width", allocation.width * scale}, {"height", allocation.height * scale}});
        } else {
            WebKitSettings* settings = webkit_web_view_get_settings(target.webview());
            // The inspector is available only with developer extras enabled, so this comes before
            // it is shown. The setting stays on after the inspector is closed.
            webkit_settings_set_enable_developer_extras(settings, TRUE);
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(target.webview());
            // The inspector having a view of its own is taken to mean it is open; null means it
            // has yet to be shown.
            if (webkit_web_inspector_get_web_view(inspector))
                webkit_web_inspector_close(inspector);
            else
                webkit_web_inspector_show(inspector);
            call.resolve();
        }
        return true;
    }
};

// Exposes path_ops to pages. Commands that share an argument shape are grouped, so the argument is
// read and checked once before the command name is compared again.
class PathComponent : public Component {
public:
    std::string_view name() const override { return "path"; }
    bool handle(const Invocation& call) override {
        using namespace path_ops;
        if (call.command == "resolve_directory") {
            auto directory = call.optional_uint_arg("directory");
            // A wrong type, a missing number and one out of range get the same rejection. The
            // bounds are the first and last BaseDirectory values, audio (1) and template_dir (23),
            // so they must change along with the enum; the cast below depends on them.
            if (!directory || !*directory || **directory < 1 || **directory > 23)
                return call.reject(call.invalid_args("directory", "expected a base directory number from 1 to 23")), true;
            auto base = path_ops::resolve_directory(BaseDirectory(**directory), call.app->context().identifier);
            if (!base) return call.reject(base.error().message), true;
            auto sub = call.optional_string_arg("path");
            if (!sub) return call.reject(sub.error().message), true;
            // join keeps an absolute sub-path under the base: "/home/me" with "/logs" gives
            // "/home/me/logs". Without a sub-path the base is returned as it is, not normalised.
            call.resolve(*sub && !(*sub)->empty() ? path_ops::join({*base, **sub}) : *base);
            return true;
        }
        if (call.command == "resolve" || call.command == "join") {
            auto parts = call.string_list_arg("paths");
            if (!parts) return call.reject(parts.error().message), true;
            // join needs no working directory, so it answers before that is fetched for resolve.
            if (call.command == "join") return call.resolve(path_ops::join(*parts)), true;
            char* cwd = g_get_current_dir();
            // GLib allocates the string for the caller, so it is copied and then freed.
            std::string here = cwd;
            g_free(cwd);
            call.resolve(path_ops::resolve(*parts, here));
            return true;
        }
        if (call.command == "normalize" || call.command == "dirname" || call.command == "extname" ||
            call.command == "basename" || call.command == "is_absolute") {
            auto path = call.string_arg("path");
            if (!path) return call.reject(path.error().message), true;
            // normalize and is_absolute cannot fail and resolve directly; the commands after them
            // return a Result and use respond.
            if (call.command == "normalize") return call.resolve(normalize(*path)), true;
            if (call.command == "is_absolute") return call.resolve(is_absolute(*path)), true;
            if (call.command == "dirname") return call.respond(path_ops::dirname(*path)), true;
            if (call.command == "extname") return call.respond(path_ops::extname(*path)), true;
            auto ext = call.optional_string_arg("ext");
            if (!ext) return call.reject(ext.error().message), true;
            // Only basename gets this far. The view points into `ext`, which outlives the call; an
            // absent ext becomes nullopt and leaves the name whole.
            call.respond(path_ops::basename(*path, *ext ? std::optional<std::string_view>(**ext) : std::nullopt));
            return true;
        }
        return false;
    }
};

// Lets a page close a resource by id. The id is looked up in the calling page's own table, so it
// has no meaning for other pages.
class ResourcesComponent : public Component {
public:
    std::string_view name() const override { return "resources"; }
    bool handle(const Invocation& call) override {
        if (call.command != "close") return false;
        auto rid = call.rid_arg("rid");
        if (!rid) return call.reject(rid.error().message), true;
        // The page is tested first because the pointer may be null; that case and an id that
        // cannot be closed give the same rejection.
        if (!call.page || !call.page->resources().close(*rid))
            return call.reject("resource id " + std::to_string(*rid) + " is invalid"), true;
        call.resolve();
        return true;
    }
};

}  // namespace

// Builds a fresh set and hands its ownership to the caller. The order matters if it is kept when
// registering, since components are initialised in registration order.
std::vector<std::unique_ptr<Component>> core_components() {
    std::vector<std::unique_ptr<Component>> all;
    all.push_back(std::make_unique<AppComponent>());
    all.push_back(std::make_unique<EventComponent>());
    all.push_back(std::make_unique<WindowComponent>());
    all.push_back(std::make_unique<WebviewComponent>());
    all.push_back(std::make_unique<PathComponent>());
    all.push_back(std::make_unique<ResourcesComponent>());
    // These three come from factory functions, so their classes need not be visible here.
    all.push_back(make_image_component());
    all.push_back(make_menu_component());
    all.push_back(make_tray_component());
    return all;
}

}  // namespace shell
