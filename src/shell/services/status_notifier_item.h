#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/base/error.h"
#include "shell/base/gobject_ptr.h"
#include "shell/services/image.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GDBusConnection GDBusConnection;

namespace shell {

// One icon in the desktop's status area, served over the session bus as an
// org.kde.StatusNotifierItem and registered with the bus's
// org.kde.StatusNotifierWatcher whenever one is (or later comes) on the bus.
// Its menu, a GtkMenu, is exported with the dbusmenu protocol. Main thread only.
class StatusNotifierItem {
public:
    struct Activation {
        std::string kind;  // "Activate" (left), "SecondaryActivate" (middle), "ContextMenu" (right), "Scroll"
        int x = 0, y = 0;
        int delta = 0;
        std::string orientation;  // for Scroll
    };

    // `path` is the object path, unique in this process.
    static Result<std::unique_ptr<StatusNotifierItem>> create(std::string id, std::string path);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    const std::string& id() const { return id_; }
    const std::string& path() const { return path_; }
    bool registered() const { return registered_; }

    void set_title(std::string title);
    // Sent as the tooltip's title, which hosts show as plain text.
    void set_tooltip(std::optional<std::string> tooltip);
    void set_visible(bool visible);
    void set_menu_on_left_click(bool on_left) { item_is_menu_ = on_left; }
    // `icon_name` and `theme_path`: the icon file written for hosts that load
    // icons by name; the pixels go along for hosts that take them directly.
    void set_icon(std::shared_ptr<Image> icon, std::string icon_name, std::string theme_path);
    // Takes a reference to `menu` (a GtkMenu), or drops the menu when null.
    Result<void> set_menu(GtkWidget* menu);

    std::function<void(const Activation&)> on_activation;

private:
    StatusNotifierItem(std::string id, std::string path) : id_(std::move(id)), path_(std::move(path)) {}
    void emit(const char* signal, void* parameters = nullptr);
    void register_with_watcher();

    friend struct StatusNotifierItemCalls;
    std::string id_;
    std::string path_;
    std::string title_;
    std::optional<std::string> tooltip_;
    bool visible_ = true;
    bool item_is_menu_ = false;
    std::shared_ptr<Image> icon_;
    std::string icon_name_;
    std::string theme_path_;
    GObjectPtr<GDBusConnection> bus_;
    unsigned object_id_ = 0;
    unsigned watch_id_ = 0;
    bool registered_ = false;
    GObjectPtr<GObject> menu_server_;  // a DbusmenuServer
    GObjectPtr<GtkWidget> menu_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace shell
