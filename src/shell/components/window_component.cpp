/*
 * Answers what a page asks about windows, monitors, the pointer and the theme. The commands live
 * in one constant map from name to getter: `handle` finds the getter, looks up the target window
 * and resolves the call with the JSON the getter returns. Listing all windows needs no target and
 * is handled apart. Getters cannot report a failure, so where GDK has nothing to tell they answer
 * false, zeros or null.
 */
#include <gtk/gtk.h>

#include <map>

#include "shell/base/glib_ptr.h"
#include "shell/components/command_table.h"
#include "shell/components/components.h"
#include "shell/core/app.h"
#include "shell/window/webview_window.h"
#include "shell/window/window_actions.h"

namespace shell {

using nlohmann::json;

// Outside the unnamed namespace because the webview component calls it too. Both therefore choose
// their window by the same `label` argument.
Result<std::shared_ptr<WebviewWindow>> target_window(const Invocation& call) {
    return window_arg(call, "label");
}

namespace {

json monitor_json(GdkMonitor* monitor) {
    // GDK may have no monitor to give, for instance no primary one. The page then gets null
    // instead of an object.
    if (!monitor) return nullptr;
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    // The part of the monitor left over by panels and docks, in the same coordinates as the
    // geometry.
    gdk_monitor_get_workarea(monitor, &work);
    // GDK reports logical pixels, and each value below is multiplied: a 1920 by 1080 geometry at
    // scale 2 becomes 3840 by 2160.
    int scale = gdk_monitor_get_scale_factor(monitor);
    // The model can be null, and JSON null must then be chosen explicitly, as a string cannot be
    // built from a null pointer.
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

bool window_has_state(WebviewWindow& window, GdkWindowState state) {
    // There is no `GdkWindow` before the widget is realized, so each state reads as false until
    // then.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    return gdk && (gdk_window_get_state(gdk) & state);
}

// The window commands that read the target window and answer with a value
// (and the title bar's maximize toggle), by command.
using WindowGetter = json (*)(WebviewWindow&, const Invocation&);
// Serves for both dispatch and the list in `commands`, so a new entry needs no change elsewhere.
const std::map<std::string, WindowGetter> kWindowGetters = {
    {"title", [](WebviewWindow& w, const Invocation&) -> json { return gtk_window_get_title(w.gtk_window()) ?: ""; }},
    {"scale_factor",
     [](WebviewWindow& w, const Invocation&) -> json {
         return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
     }},
    {"is_maximized",
     [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_is_maximized(w.gtk_window())); }},
    {"is_minimized",
     [](WebviewWindow& w, const Invocation&) -> json { return window_has_state(w, GDK_WINDOW_STATE_ICONIFIED); }},
    {"is_fullscreen",
     [](WebviewWindow& w, const Invocation&) -> json { return window_has_state(w, GDK_WINDOW_STATE_FULLSCREEN); }},
    {"is_always_on_top",
     [](WebviewWindow& w, const Invocation&) -> json { return window_has_state(w, GDK_WINDOW_STATE_ABOVE); }},
    {"is_focused",
     [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_is_active(w.gtk_window())); }},
    {"is_decorated",
     [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_get_decorated(w.gtk_window())); }},
    {"is_resizable",
     [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_get_resizable(w.gtk_window())); }},
    {"is_maximizable",
     [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_get_resizable(w.gtk_window())); }},
    {"is_minimizable", [](WebviewWindow&, const Invocation&) -> json { return true; }},
    {"is_closable",
     [](WebviewWindow& w, const Invocation&) -> json { return bool(gtk_window_get_deletable(w.gtk_window())); }},
    {"is_enabled",
     [](WebviewWindow& w, const Invocation&) -> json {
         return bool(gtk_widget_is_sensitive(GTK_WIDGET(w.gtk_window())));
     }},
    {"is_visible",
     [](WebviewWindow& w, const Invocation&) -> json {
         return bool(gtk_widget_is_visible(GTK_WIDGET(w.gtk_window())));
     }},
    {"inner_size",
     [](WebviewWindow& w, const Invocation&) -> json {
         int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
         int width = 0, height = 0;
         // The size without the frame that a window manager adds. `outer_size` asks for the frame
         // extents instead.
         gtk_window_get_size(w.gtk_window(), &width, &height);
         return {{"width", width * scale}, {"height", height * scale}};
     }},
    {"outer_size",
     [](WebviewWindow& w, const Invocation&) -> json {
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
         int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
         // Starts at zero because a window that is not realized has no frame to measure; the
         // answer is then 0 by 0.
         GdkRectangle frame{0, 0, 0, 0};
         if (gdk) gdk_window_get_frame_extents(gdk, &frame);
         return {{"width", frame.width * scale}, {"height", frame.height * scale}};
     }},
    {"inner_position",
     [](WebviewWindow& w, const Invocation&) -> json {
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
         int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
         int x = 0, y = 0;
         // The origin is where the window's own area begins on the screen, inside any frame from
         // the window manager. `outer_position` gives the corner of the frame.
         if (gdk) gdk_window_get_origin(gdk, &x, &y);
         return {{"x", x * scale}, {"y", y * scale}};
     }},
    {"outer_position",
     [](WebviewWindow& w, const Invocation&) -> json {
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
         int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
         GdkRectangle frame{0, 0, 0, 0};
         if (gdk) gdk_window_get_frame_extents(gdk, &frame);
         return {{"x", frame.x * scale}, {"y", frame.y * scale}};
     }},
    {"cursor_position",
     [](WebviewWindow& w, const Invocation&) -> json {
         GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
         GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
         int x = 0, y = 0;
         if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
         return {{"x", x}, {"y", y}};
     }},
    {"current_monitor",
     [](WebviewWindow& w, const Invocation&) -> json {
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
         // The monitor is found through the `GdkWindow`, so a window not yet realized has no
         // current monitor and answers null.
         if (!gdk) return nullptr;
         return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
     }},
    {"primary_monitor",
     [](WebviewWindow& w, const Invocation&) -> json {
         return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w.gtk_window()))));
     }},
    {"available_monitors",
     [](WebviewWindow& w, const Invocation&) -> json {
         GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
         json all = json::array();
         // The list is read anew at each call, so monitors plugged in or removed since the last
         // one are accounted for.
         for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
             all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
         return all;
     }},
    {"monitor_from_point",
     [](WebviewWindow& w, const Invocation& call) -> json {
         double x = call.args.value("x", 0.0), y = call.args.value("y", 0.0);
         GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
         return monitor_json(gdk_display_get_monitor_at_point(display, int(x), int(y)));
     }},
    {"theme",
     [](WebviewWindow& w, const Invocation&) -> json {
         GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w.gtk_window()));
         gboolean dark = FALSE;
         GCharPtr theme;
         // `g_object_get` hands out a copy of the theme name, which `theme` then frees. The cast
         // is needed because variadic arguments are not converted by themselves, and the null ends
         // the property list.
         g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name",
                      static_cast<char**>(out_ptr(theme)), nullptr);
         // Either sign is enough: with the preference off, the theme name `Adwaita-dark` still
         // answers `dark`. The suffix test is case sensitive, and a missing name counts as light.
         bool is_dark = dark || (theme && g_str_has_suffix(theme.get(), "-dark"));
         return is_dark ? "dark" : "light";
     }},
    {"internal_toggle_maximize",
     [](WebviewWindow& w, const Invocation&) -> json {
         // The one entry that changes the window. It answers null because a getter has to return
         // something.
         toggle_maximize(w.gtk_window());
         return nullptr;
     }},
};

// The one command that reads no single window.
constexpr std::string_view kGetAllWindows = "get_all_windows";

class WindowComponent : public Component {
public:
    std::string_view name() const override { return "window"; }
    std::vector<std::string> commands() const override {
        // Starts with the command that is not in the map; the others follow in the map's sorted
        // order.
        std::vector<std::string> names{std::string(kGetAllWindows)};
        for (const auto& [command, getter] : kWindowGetters) names.push_back(command);
        return names;
    }
    bool handle(const Invocation& call) override {
        if (call.command == kGetAllWindows) {
            json labels = json::array();
            for (auto& window : call.app->windows())
                if (window->alive()) labels.push_back(window->label());
            call.resolve(labels);
            return true;
        }
        auto getter = kWindowGetters.find(call.command);
        // Decided before the window lookup, so that a command unknown here returns false and is
        // not rejected over its `label`.
        if (getter == kWindowGetters.end()) return false;
        auto window = target_window(call);
        if (call.reject_if_failed(window)) return true;
        // The shared pointer in `window` keeps the target alive while the getter runs.
        call.resolve(getter->second(**window, call));
        return true;
    }
};

}  // namespace

std::unique_ptr<Component> make_window_component() {
    return std::make_unique<WindowComponent>();
}

}  // namespace shell
