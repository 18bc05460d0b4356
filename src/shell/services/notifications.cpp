/*
 * Carries web notifications from WebKit views to the desktop's notification service over D-Bus,
 * and carries clicks and closings back. A "show-notification" signal enters at show, waits until
 * the service's capabilities are known, goes out through notify, and is recorded by track once the
 * reply brings its id. From then on that id links the service's signals to the page's
 * notification. Icons travel separately, as script messages, and are joined to a notification by
 * window and texts, whichever of the two comes first. Callbacks reach the shared state through
 * weak pointers, so a reply that comes after destruction does nothing.
 */
#include "shell/services/notifications.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>

#include <nlohmann/json.hpp>

#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"
#include "shell/bridge/script_text.h"
#include "shell/core/toolkit_ptr.h"
#include "shell/embedded_files.h"
#include "shell/window/webview_window.h"

namespace shell {
namespace {

// One name serves three places that must agree: the text filled into the page script, the handler
// registered with WebKit, and the detail of the signal connected in follow.
constexpr const char* kIconHandler = "notificationIcon";
constexpr int kMaxIconSide = 256;
// Icons still without a notification are bounded in number as well as in size: 16 of 256 × 256
// pixels at 4 bytes each come to 4 MiB.
constexpr std::size_t kMaxPendingIcons = 16;
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Applies to each asynchronous call. A GetCapabilities call that runs out of time counts as "no
// capabilities"; a Notify call that does so drops the notification.
constexpr int kCallTimeoutMs = 5000;

// The image-data hint for `width` × `height` RGBA pixels.
GVariantPtr image_hint(const unsigned char* rgba, std::size_t size, int width, int height) {
    // GLib copies the pixels here, so the caller may free its buffer straight afterwards.
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rgba, size, 1);
    // The fields are width, height, bytes per row, alpha flag, bits per channel, channel count and
    // pixels. Rows have no padding, so an image 64 pixels wide has rows of 256 bytes. Sinking the
    // floating reference makes an owned value that can go into several messages.
    return GVariantPtr(g_variant_ref_sink(g_variant_new("(iiibii@ay)", width, height, width * 4, TRUE, 8, 4, pixels)));
}

// What a page's notification says, as the page gave it.
struct Texts {
    // An icon message carries no desktop id, so equality of all three strings, together with the
    // window, decides which notification it belongs to.
    std::string title, body, tag;
    bool operator==(const Texts&) const = default;
};

Texts texts_of(WebKitNotification* notification) {
    // A null text becomes an empty string, since std::string can't be built from a null pointer.
    auto text = [](const gchar* value) { return std::string(value ? value : ""); };
    return {text(webkit_notification_get_title(notification)), text(webkit_notification_get_body(notification)),
            text(webkit_notification_get_tag(notification))};
}

}  // namespace

// Has to be owned by a shared_ptr, because weak_from_this yields a usable pointer only then.
struct DesktopNotifications::Impl : std::enable_shared_from_this<Impl> {
    // A notification that the service has given an id. The reference keeps the WebKit object alive
    // for a click or closing that may come much later.
    struct Shown {
        GObjectPtr<WebKitNotification> notification;
        std::weak_ptr<WebviewWindow> window;
        // Only an identity to compare with, never dereferenced. Access to the window goes through
        // the weak pointer, which tells when it has gone.
        WebviewWindow* key = nullptr;
        Texts texts;
        GVariantPtr image;  // the page's icon, once it has come
        ScopedConnection closed_by_page;
    };
    // A notification on its way to the desktop, from show until the Notify reply. It is moved from
    // the list into the call and on into track, so its closed flag sits on the heap, where the
    // signal handler reaches it wherever the struct has gone.
    struct Waiting {
        GObjectPtr<WebKitNotification> notification;
        std::weak_ptr<WebviewWindow> window;
        WebviewWindow* key = nullptr;
        // Set when the page closes it before the service has given it an id.
        std::shared_ptr<bool> closed = std::make_shared<bool>(false);
        ScopedConnection closed_early;
    };
    // A page's icon that came before its notification was on the desktop.
    struct PendingIcon {
        WebviewWindow* key;
        Texts texts;
        GVariantPtr image;
    };

    std::string app_name;
    GVariantPtr icon;  // the image-data hint, or null
    GObjectPtr<GDBusConnection> bus;
    std::vector<guint> subscriptions;
    // Unset until GetCapabilities has finished. A failed call leaves an empty list, which counts
    // as known, so later notifications don't ask again.
    std::optional<std::vector<std::string>> capabilities;
    std::vector<Waiting> waiting_for_capabilities;
    // Keyed by the id the service returned. An entry leaves when either side closes the
    // notification; if the other side's closing follows, it finds no entry and does nothing.
    std::map<std::uint32_t, Shown> shown;
    std::vector<PendingIcon> pending_icons;
    std::vector<ScopedConnection> view_connections;

    ~Impl() {
        // Members are destroyed after this body, so bus is still held here. The list is empty if
        // no connection was ever made.
        for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus.get(), id);
    }

    bool has_capability(const char* name) const {
        return capabilities && std::ranges::find(*capabilities, name) != capabilities->end();
    }

    bool connect_bus() {
        // Subscriptions are made once, along with the connection. A failed attempt leaves bus
        // null, so the next notification tries again.
        if (bus) return true;
        bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!bus) return false;
        std::weak_ptr<Impl> weak = weak_from_this();
        for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
            subscriptions.push_back(g_dbus_connection_signal_subscribe(
                bus.get(), kService, kInterface, member, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                   GVariant* parameters, gpointer data) {
                    // The subscription owns this heap-allocated weak pointer and deletes it
                    // through the destroy function passed last; the callback only borrows it.
                    auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
                    if (!self) return;
                    if (g_str_equal(member, "ActionInvoked") &&
                        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
                        guint32 id;
                        const gchar* action;
                        // The & in the format borrows the string from parameters, so action isn't
                        // freed and is valid only within this callback.
                        g_variant_get(parameters, "(u&s)", &id, &action);
                        // The same key that notify_parameters puts in the action list.
                        if (g_str_equal(action, "default")) self->clicked(id);
                    } else if (g_str_equal(member, "NotificationClosed") &&
                               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
                        guint32 id, reason;
                        g_variant_get(parameters, "(uu)", &id, &reason);
                        self->closed_on_desktop(id);
                    }
                },
                new std::weak_ptr<Impl>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); }));
        }
        return true;
    }

    void clicked(std::uint32_t id) {
        auto it = shown.find(id);
        if (it == shown.end()) return;
        if (auto window = it->second.window.lock(); window && window->alive())
            gtk_window_present_with_time(window->gtk_window(), GDK_CURRENT_TIME);
        webkit_notification_clicked(it->second.notification.get());
    }

    void closed_on_desktop(std::uint32_t id) {
        auto it = shown.find(id);
        if (it == shown.end()) return;
        // The entry is taken out and its handler disconnected before webkit_notification_close,
        // which raises "closed" itself. Otherwise that signal would be handled as if the page had
        // closed the notification.
        Shown entry = std::move(it->second);
        shown.erase(it);
        entry.closed_by_page.disconnect();
        webkit_notification_close(entry.notification.get());
    }

    void show(const std::shared_ptr<WebviewWindow>& window, WebKitNotification* notification) {
        // Without a session bus the notification is dropped.
        if (!connect_bus()) return;
        Waiting waiting{
            GObjectPtr<WebKitNotification>::ref(notification), window, window.get(), std::make_shared<bool>(false), {}};
        // The page may close the notification before there is an id to close it by. This handler
        // only notes the fact, and track acts on it when the id arrives.
        waiting.closed_early = connect<void()>(notification, "closed", [closed = waiting.closed] { *closed = true; });
        if (capabilities) return notify(std::move(waiting));
        waiting_for_capabilities.push_back(std::move(waiting));
        // The first entry starts the call. Those that come while it is under way join the list and
        // are sent, in order, from the same reply.
        if (waiting_for_capabilities.size() > 1) return;
        // Whether the body may carry markup decides how it is written.
        auto* weak = new std::weak_ptr<Impl>(weak_from_this());
        g_dbus_connection_call(
            bus.get(), kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(data));
                GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
                auto self = weak->lock();
                if (!self) return;
                // Set even when the call failed, so that capabilities counts as known and show
                // stops queueing.
                self->capabilities.emplace();
                if (reply) {
                    GVariantIter* iter = nullptr;
                    g_variant_get(reply.get(), "(as)", &iter);
                    GVariantIterPtr names(iter);
                    const gchar* name;
                    while (g_variant_iter_loop(names.get(), "&s", &name)) self->capabilities->emplace_back(name);
                }
                auto waiting = std::move(self->waiting_for_capabilities);
                for (auto& entry : waiting) self->notify(std::move(entry));
            },
            weak);
    }

    GVariant* notify_parameters(std::uint32_t replaces, const Texts& texts, GVariant* image) const {
        std::string body_text = texts.body;
        // A service that reads markup would take "a<b" for the start of a tag, so it gets
        // "a&lt;b". One without the capability would display the escape itself, so it gets the
        // text unchanged.
        if (has_capability("body-markup")) {
            body_text = GCharPtr(g_markup_escape_text(body_text.c_str(), -1)).get();
        }
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        if (has_capability("actions")) {
            // Actions are a flat list of pairs, a key followed by its label, so these two strings
            // make one action.
            g_variant_builder_add(&actions, "s", "default");
            g_variant_builder_add(&actions, "s", "Open");
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (const char* program = g_get_prgname())
            g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(program));
        // The page's picture wins over the application's icon; with neither, the hint is left out.
        // Both are owned values, so the builder takes its own reference and they can be sent
        // again.
        if (GVariant* picture = image ? image : icon.get())
            g_variant_builder_add(&hints, "{sv}", "image-data", picture);
        // A replaces of 0 asks for a new bubble, another value updates that one. The final -1
        // leaves the display time to the service. The result is floating and is consumed by the
        // D-Bus call it is passed to.
        return g_variant_new("(susssasa{sv}i)", app_name.c_str(), replaces, "", texts.title.c_str(), body_text.c_str(),
                             &actions, &hints, -1);
    }

    void notify(Waiting waiting) {
        struct Call {
            std::weak_ptr<Impl> owner;
            Waiting waiting;
        };
        // Built before waiting is moved into the call, as the texts are read from its
        // notification.
        GVariant* parameters = notify_parameters(0, texts_of(waiting.notification.get()), nullptr);
        auto* call = new Call{weak_from_this(), std::move(waiting)};
        g_dbus_connection_call(
            bus.get(), kService, kPath, kInterface, "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
                // On failure there is no id to track. Deleting the call releases the notification
                // and its "closed" handler.
                if (!reply) return;
                guint32 id = 0;
                g_variant_get(reply.get(), "(u)", &id);
                reply.reset();
                if (auto self = call->owner.lock()) self->track(id, std::move(call->waiting));
            },
            call);
    }

    // Shows the bubble again in place, now with the page's icon.
    void renotify(std::uint32_t id, const Shown& entry) {
        // Passing the present id as the one to replace keeps that id valid, so the reply isn't
        // needed and the key in shown stays right.
        g_dbus_connection_call(bus.get(), kService, kPath, kInterface, "Notify",
                               notify_parameters(id, entry.texts, entry.image.get()), G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
    }

    void icon_arrived(WebviewWindow* key, JSCValue* message) {
        GCharPtr text(jsc_value_to_json(message, 0));
        // With exceptions turned off, malformed text gives a discarded value, which fails the
        // object check below like any other unexpected message.
        auto document = nlohmann::json::parse(text ? text.get() : "", nullptr, false);
        text.reset();
        if (!document.is_object()) return;
        auto string = [&](const char* name) {
            auto it = document.find(name);
            return it != document.end() && it->is_string() ? std::optional<std::string>(*it) : std::nullopt;
        };
        auto number = [&](const char* name) {
            auto it = document.find(name);
            // A missing or non-integer number becomes 0, which the check on the sizes refuses.
            return it != document.end() && it->is_number_integer() ? it->get<int>() : 0;
        };
        auto title = string("title"), body = string("body"), tag = string("tag"), rgba = string("rgba");
        int width = number("width"), height = number("height");
        if (!title || !body || !tag || !rgba || width < 1 || height < 1 || width > kMaxIconSide ||
            height > kMaxIconSide)
            return;
        gsize size = 0;
        std::unique_ptr<guchar, FreeWith<g_free>> pixels(g_base64_decode(rgba->c_str(), &size));
        // The decoded length must match the stated size exactly: 64 × 64 needs 16384 bytes. The
        // cast makes the product unsigned and wide.
        if (size != static_cast<gsize>(width) * height * 4) return;
        GVariantPtr image = image_hint(pixels.get(), size, width, height);
        pixels.reset();
        Texts texts{*title, *body, *tag};
        // The map is ordered by id, so walking it backwards picks the highest id when several
        // notifications have the same texts.
        for (auto& it : std::views::reverse(shown)) {
            if (it.second.key != key || it.second.texts != texts) continue;
            it.second.image = std::move(image);
            renotify(it.first, it.second);
            return;
        }
        // No notification matches yet, probably because its Notify reply is still to come. The
        // icon is kept for track to claim; a seventeenth pushes out the oldest.
        pending_icons.push_back({key, std::move(texts), std::move(image)});
        if (pending_icons.size() > kMaxPendingIcons) pending_icons.erase(pending_icons.begin());
    }

    void track(std::uint32_t id, Waiting waiting) {
        // Taken before the reference is moved into entry, which then keeps the object alive.
        WebKitNotification* notification = waiting.notification.get();
        waiting.closed_early.disconnect();
        // The page closed it while the call was under way, so the bubble that has just appeared is
        // taken down and never recorded.
        if (*waiting.closed) {
            g_dbus_connection_call(bus.get(), kService, kPath, kInterface, "CloseNotification",
                                   g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                   nullptr, nullptr);
            return;
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        Shown entry{
            std::move(waiting.notification), std::move(waiting.window), waiting.key, texts_of(notification), {}, {}};
        // The page's close() takes the bubble off the desktop as well.
        entry.closed_by_page = connect<void()>(notification, "closed", [weak, id] {
            auto self = weak.lock();
            if (!self) return;
            auto it = self->shown.find(id);
            if (it == self->shown.end()) return;
            // Kept until the call is on its way: this handler belongs to the entry.
            auto finished = std::make_shared<Shown>(std::move(it->second));
            self->shown.erase(it);
            g_dbus_connection_call(self->bus.get(), kService, kPath, kInterface, "CloseNotification",
                                   g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                   nullptr, nullptr);
            // Destroying the entry here would destroy the handler that is running. The idle source
            // runs once, after this handler has returned, and its destroy function then releases
            // the entry.
            g_idle_add_full(
                G_PRIORITY_DEFAULT, [](gpointer) { return G_SOURCE_REMOVE; },
                new std::shared_ptr<Shown>(std::move(finished)),
                [](gpointer data) { delete static_cast<std::shared_ptr<Shown>*>(data); });
        });
        // The icon may have overtaken the Notify reply. The bubble went out with the application's
        // icon, so a match is sent again under the same id.
        auto pending = std::ranges::find_if(
            pending_icons, [&](const PendingIcon& icon) { return icon.key == entry.key && icon.texts == entry.texts; });
        if (pending != pending_icons.end()) {
            entry.image = std::move(pending->image);
            pending_icons.erase(pending);
            renotify(id, entry);
        }
        shown.insert_or_assign(id, std::move(entry));
    }
};

DesktopNotifications::DesktopNotifications(std::string app_name, std::vector<unsigned char> icon_rgba, int icon_width,
                                           int icon_height)
    : impl_(std::make_shared<Impl>()) {
    // The icon is used only if the byte count fits its size exactly: 48 × 48 needs 9216 bytes.
    // Otherwise it stays null and bubbles without a page icon carry no picture.
    impl_->app_name = std::move(app_name);
    if (!icon_rgba.empty() && icon_width > 0 && icon_height > 0 &&
        icon_rgba.size() == static_cast<std::size_t>(icon_width) * icon_height * 4)
        impl_->icon = image_hint(icon_rgba.data(), icon_rgba.size(), icon_width, icon_height);
}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::follow(const std::shared_ptr<WebviewWindow>& window) {
    // The handlers are stored inside the Impl, so a strong pointer in them would keep it alive
    // forever.
    std::weak_ptr<Impl> weak = impl_;
    std::weak_ptr<WebviewWindow> weak_window = window;
    WebviewWindow* key = window.get();
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window->webview());
    std::string source = fill_script("notification_icon.js", embedded::shell_services_notification_icon_js(),
                                     {{"ICON_HANDLER", kIconHandler}});
    WebKitUserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
    webkit_user_content_manager_register_script_message_handler(content, kIconHandler);
    impl_->view_connections.push_back(connect<void(WebKitJavascriptResult*)>(
        content, (std::string("script-message-received::") + kIconHandler).c_str(),
        [weak, key](WebKitJavascriptResult* message) {
            // Only notifications this window's page has shown are matched.
            if (auto self = weak.lock()) self->icon_arrived(key, webkit_javascript_result_get_js_value(message));
        }));
    impl_->view_connections.push_back(connect<gboolean(WebKitNotification*)>(
        window->webview(), "show-notification", [weak, weak_window](WebKitNotification* notification) {
            auto self = weak.lock();
            auto window = weak_window.lock();
            if (self && window) self->show(window, notification);
            // TRUE tells WebKit the notification has been dealt with, even when it could not be
            // shown, so no default handling follows.
            return TRUE;
        }));
}

}  // namespace shell
