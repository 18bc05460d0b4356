/*
 * Answers the webview commands of a page: list the webviews, zoom, position, size and toggling the
 * inspector. Except for the list, each command acts on the window that `target_window` picks from
 * the call, and a failed lookup rejects the call. Sizes and positions are answered in device
 * pixels.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/components/components.h"
#include "shell/core/app.h"
#include "shell/window/webview_window.h"

namespace shell {
namespace {

using nlohmann::json;

class WebviewComponent : public Component {
public:
    std::string_view name() const override { return "webview"; }
    bool handle(const Invocation& call) override {
        if (call.command == "get_all_webviews") {
            json all = json::array();
            // Each window has one webview that shares its label, so both members carry the same
            // text. Windows no longer alive are left out.
            for (auto& window : call.app->windows())
                if (window->alive()) all.push_back({{"label", window->label()}, {"windowLabel", window->label()}});
            call.resolve(all);
            return true;
        }
        // Tested before the window is looked up, so that an unknown command gives false instead of
        // a rejection about its window.
        if (call.command != "set_webview_zoom" && call.command != "webview_position" &&
            call.command != "webview_size" && call.command != "internal_toggle_devtools")
            return false;
        auto window = target_window(call);
        if (call.reject_if_failed(window)) return true;
        WebviewWindow& target = **window;
        GtkWidget* view = GTK_WIDGET(target.webview());
        // GTK measures in logical pixels: an 800 by 600 allocation at scale 2 is answered as 1600
        // by 1200.
        int scale = gtk_widget_get_scale_factor(view);
        if (call.command == "set_webview_zoom") {
            auto value = call.number_arg("value");
            if (call.reject_if_failed(value)) return true;
            call.respond(target.set_zoom(*value));
        } else if (call.command == "webview_position") {
            GtkAllocation allocation;
            gtk_widget_get_allocation(view, &allocation);
            call.resolve({{"x", allocation.x * scale}, {"y", allocation.y * scale}});
        } else if (call.command == "webview_size") {
            GtkAllocation allocation;
            gtk_widget_get_allocation(view, &allocation);
            call.resolve({{"width", allocation.width * scale}, {"height", allocation.height * scale}});
        } else {
            WebKitSettings* settings = webkit_web_view_get_settings(target.webview());
            // WebKit offers the inspector only with this setting on. It stays on after the
            // inspector is closed.
            webkit_settings_set_enable_developer_extras(settings, TRUE);
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(target.webview());
            // The inspector has a view of its own only while it is open, which decides between
            // closing and showing.
            if (webkit_web_inspector_get_web_view(inspector))
                webkit_web_inspector_close(inspector);
            else
                webkit_web_inspector_show(inspector);
            call.resolve();
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<Component> make_webview_component() {
    return std::make_unique<WebviewComponent>();
}

}  // namespace shell
