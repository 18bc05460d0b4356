/*
 * Serves a tray icon as a D-Bus object and keeps it registered with the desktop's watcher. The
 * setters store state on the item, and most then emit a signal that carries no value except for
 * the status; hosts read the current value back through the property callback. Clicks and scrolls
 * arrive through the method callback and go to on_activation. The bus callbacks hold raw pointers
 * to the item, so the destructor withdraws them, and a shared flag covers the registration reply
 * that may still be on its way. Menus go through a library loaded on demand.
 */
#include "shell/services/status_notifier_item.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/base/glib_ptr.h"

namespace shell {
namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against these signatures before it runs the callbacks, so the types
// here must agree with what the method and property callbacks unpack and return.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the life of the process, so all items share one description.
GDBusInterfaceInfo* interface_info() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node->interfaces[0];
}

// The menu is exported by libdbusmenu, loaded at the first menu a tray icon
// gets so that a process without one never maps it.
struct DbusmenuLibrary {
    void* (*server_new)(const char*) = nullptr;
    void (*server_set_root)(void*, void*) = nullptr;
    void* (*parse_menu)(GtkWidget*) = nullptr;
    std::string error;

    // The static runs the load once and keeps its outcome, failure included: after a failed load,
    // each later call returns the same error without trying again.
    static const DbusmenuLibrary& get() {
        static DbusmenuLibrary library = [] {
            DbusmenuLibrary lib;
            // The handle is never closed, because the function pointers taken from it stay in use
            // until the process ends.
            void* handle = dlopen("libdbusmenu-gtk3.so.4", RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                lib.error = "the tray menu needs libdbusmenu-gtk3: " + std::string(dlerror());
                return lib;
            }
            // dlsym on a handle also searches the libraries it depends on, so functions that live
            // in the underlying dbusmenu library are found through the GTK one.
            lib.server_new = reinterpret_cast<void* (*)(const char*)>(dlsym(handle, "dbusmenu_server_new"));
            lib.server_set_root = reinterpret_cast<void (*)(void*, void*)>(dlsym(handle, "dbusmenu_server_set_root"));
            lib.parse_menu =
                reinterpret_cast<void* (*)(GtkWidget*)>(dlsym(handle, "dbusmenu_gtk_parse_menu_structure"));
            if (!lib.server_new || !lib.server_set_root || !lib.parse_menu)
                lib.error = "the tray menu library libdbusmenu-gtk3 lacks its functions";
            return lib;
        }();
        return library;
    }
};

// Builds the pixmap array that hosts expect: one entry for an icon, or an empty array for null,
// which still has the type the property declares.
GVariant* pixmaps(const std::shared_ptr<Image>& icon) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (icon) {
        // ARGB32 in network byte order.
        std::vector<std::uint8_t> argb(icon->rgba.size());
        // Moves alpha from last to first in each pixel: the RGBA bytes 10, 20, 30, 255 become 255,
        // 10, 20, 30. The bound i + 3 leaves out an incomplete pixel at the end.
        for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
            argb[i] = icon->rgba[i + 3];
            argb[i + 1] = icon->rgba[i];
            argb[i + 2] = icon->rgba[i + 1];
            argb[i + 3] = icon->rgba[i + 2];
        }
        // The bytes are copied into the variant, so the local buffer may go when this block ends.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", icon->width, icon->height, bytes);
    }
    return g_variant_builder_end(&builder);
}

}  // namespace

struct StatusNotifierItemCalls {
    static void method(GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        StatusNotifierItem::Activation activation;
        activation.kind = name;
        if (g_str_equal(name, "Scroll")) {
            const char* orientation = nullptr;
            g_variant_get(parameters, "(i&s)", &activation.delta, &orientation);
            activation.orientation = orientation ? orientation : "";
        } else {
            // The methods other than Scroll all take two integers, the pointer position.
            g_variant_get(parameters, "(ii)", &activation.x, &activation.y);
        }
        // Replying before the handler runs means the host does not wait for it, and nothing after
        // the handler needs the invocation or the item.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (item->on_activation) {
            auto handler = item->on_activation;  // the page may remove the icon from its handler
            handler(activation);
        }
    }

    // Answers from the item's current fields on each read. Each property declared in the XML has a
    // branch here, so one added there needs one here too.
    static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                              gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        std::string_view p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(item->id_.c_str());
        if (p == "Title") return g_variant_new_string(item->title_.c_str());
        if (p == "Status") return g_variant_new_string(item->visible_ ? "Active" : "Passive");
        if (p == "WindowId") return g_variant_new_int32(0);
        // Without an icon the name and theme path read as empty, even if set_icon was given some,
        // so the host is not pointed at a file.
        if (p == "IconName") return g_variant_new_string(item->icon_ ? item->icon_name_.c_str() : "");
        if (p == "IconThemePath") return g_variant_new_string(item->icon_ ? item->theme_path_.c_str() : "");
        if (p == "IconPixmap") return pixmaps(item->icon_);
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps(nullptr);
        if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
            return g_variant_new_string("");
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), item->tooltip_.value_or("").c_str(), "");
        if (p == "ItemIsMenu") return g_variant_new_boolean(item->item_is_menu_);
        // An object path cannot be an empty string, so "/" stands for no menu. An item at
        // "/Tray/1" with a menu answers "/Tray/1/Menu", the same path set_menu exports.
        if (p == "Menu") return g_variant_new_object_path(item->menu_server_ ? (item->path_ + "/Menu").c_str() : "/");
        return nullptr;
    }
};

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(std::string id, std::string path) {
    GErrorPtr error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out_ptr(error)));
    if (!bus)
        return fail(std::string("no session bus for the tray icon: ") + (error ? error->message : "unknown error"));
    std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(std::move(id), std::move(path)));
    item->bus_ = std::move(bus);
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierItemCalls::method, &StatusNotifierItemCalls::property, nullptr, {}};
    // The item lives on the heap, so the raw pointer given as user data stays valid when the
    // unique_ptr is moved to the caller.
    item->object_id_ = g_dbus_connection_register_object(item->bus_.get(), item->path_.c_str(), interface_info(),
                                                         &vtable, item.get(), nullptr, out_ptr(error));
    // Zero means the registration failed. Returning destroys the item, whose destructor skips ids
    // that are still zero.
    if (!item->object_id_)
        return fail(std::string("cannot serve the tray icon on the bus: ") +
                    (error ? error->message : "unknown error"));
    // A host that starts later is found then: the icon appears when it does.
    item->watch_id_ = g_bus_watch_name_on_connection(
        item->bus_.get(), kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer data) {
            // Runs each time the watcher name gains an owner, so a restarted watcher gets the item
            // again.
            static_cast<StatusNotifierItem*>(data)->register_with_watcher();
        },
        [](GDBusConnection*, const char*, gpointer data) {
            static_cast<StatusNotifierItem*>(data)->registered_ = false;
        },
        item.get(), nullptr);
    return item;
}

// Clearing the flag first makes a late registration reply harmless. The watch and the object go
// next, since both call back with a raw pointer to this item, and the menu widget goes last, after
// the server that exported it.
StatusNotifierItem::~StatusNotifierItem() {
    *alive_ = false;
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    // Unexporting the object is how the host learns the icon has gone.
    menu_server_.reset();
    if (menu_) gtk_widget_destroy(menu_.get());
}

// Asynchronous with a 5000 ms timeout, so a slow watcher does not block the main loop. The item
// may be destroyed before the reply comes, hence the shared flag that travels with the pointer.
void StatusNotifierItem::register_with_watcher() {
    auto alive = alive_;
    auto* self = this;
    // The object path stands for the item: the watcher takes the caller's bus name with it.
    g_dbus_connection_call(
        bus_.get(), kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership of the pair, so it is freed whether the item still exists or not.
            std::unique_ptr<std::pair<std::shared_ptr<bool>, StatusNotifierItem*>> pending(
                static_cast<std::pair<std::shared_ptr<bool>, StatusNotifierItem*>*>(data));
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            // The flag must be read before the item pointer is used. A null reply means the call
            // failed or timed out and leaves the item unregistered.
            if (*pending->first) pending->second->registered_ = reply != nullptr;
        },
        new std::pair<std::shared_ptr<bool>, StatusNotifierItem*>(alive, self));
}

// The parameters are a floating variant that the emit call consumes, so callers pass a fresh one
// and do not release it. Null sends a signal without arguments.
void StatusNotifierItem::emit(const char* signal, void* parameters) {
    g_dbus_connection_emit_signal(bus_.get(), nullptr, path_.c_str(), kInterface, signal,
                                  static_cast<GVariant*>(parameters), nullptr);
}

void StatusNotifierItem::set_title(std::string title) {
    title_ = std::move(title);
    emit("NewTitle");
}

void StatusNotifierItem::set_tooltip(std::optional<std::string> tooltip) {
    tooltip_ = std::move(tooltip);
    emit("NewToolTip");
}

// Hiding only changes the status; the object stays on the bus and registered, so showing it again
// needs no new registration.
void StatusNotifierItem::set_visible(bool visible) {
    visible_ = visible;
    emit("NewStatus", g_variant_new("(s)", visible_ ? "Active" : "Passive"));
}

void StatusNotifierItem::set_icon(std::shared_ptr<Image> icon, std::string icon_name, std::string theme_path) {
    icon_ = std::move(icon);
    icon_name_ = std::move(icon_name);
    theme_path_ = std::move(theme_path);
    emit("NewIcon");
}

Result<void> StatusNotifierItem::set_menu(GtkWidget* menu) {
    GObjectPtr<GtkWidget> kept;
    if (menu) {
        const auto& library = DbusmenuLibrary::get();
        // Returns before anything is changed, so a failure leaves the previous menu in place.
        if (!library.error.empty()) return fail(library.error);
        // The server is created for the first menu and reused for later ones, which only replace
        // its root, so the exported path stays the same.
        if (!menu_server_)
            menu_server_ =
                GObjectPtr<GObject>::adopt(static_cast<GObject*>(library.server_new((path_ + "/Menu").c_str())));
        auto root = GObjectPtr<GObject>::adopt(static_cast<GObject*>(library.parse_menu(menu)));
        library.server_set_root(menu_server_.get(), root.get());
        root.reset();
        // Claims the floating reference of a newly made menu, so the item owns it from here on.
        kept = GObjectPtr<GtkWidget>::sink(menu);
    } else {
        menu_server_.reset();
    }
    // The old widget is destroyed only after the server has the new root or is gone, so the menu
    // being exported is not torn down while still in use.
    if (menu_) gtk_widget_destroy(menu_.get());
    menu_ = std::move(kept);
    return {};
}

}  // namespace shell
