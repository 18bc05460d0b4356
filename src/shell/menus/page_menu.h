#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/base/error.h"
#include "shell/base/signal.h"
#include "shell/menus/accelerator.h"
#include "shell/menus/menu.h"
#include "shell/services/image.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace shell {

// A menu a page built: menus, submenus and their items, changed at any time
// and shown in any number of places at once (menu bars, popups, a tray
// icon). Each node keeps the widgets that show it and updates them in place.
// Main thread only.
class PageMenuNode : public std::enable_shared_from_this<PageMenuNode> {
public:
    enum class Kind { menu, submenu, item, check, predefined };
    using Chosen = std::function<void(PageMenuNode&)>;

    PageMenuNode(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
    PageMenuNode(const PageMenuNode&) = delete;
    PageMenuNode& operator=(const PageMenuNode&) = delete;

    Kind kind() const { return kind_; }
    const std::string& id() const { return id_; }
    bool is_container() const { return kind_ == Kind::menu || kind_ == Kind::submenu; }
    static const char* kind_name(Kind kind);

    // Predefined items: which one, and for About the application it names.
    void make_predefined(std::optional<StandardItem> standard, std::string app_name, std::string app_version);
    bool is_separator() const { return kind_ == Kind::predefined && !standard_; }

    const std::string& text() const { return text_; }
    void set_text(std::string text);
    bool enabled() const { return enabled_; }
    void set_enabled(bool enabled);
    bool checked() const { return checked_; }
    void set_checked(bool checked);
    void set_accelerator(std::optional<Accelerator> accelerator);
    void set_icon(std::shared_ptr<Image> icon);
    // Runs when a person chooses the item, after a check item has toggled.
    void on_chosen(Chosen chosen) { chosen_ = std::move(chosen); }

    const std::vector<std::shared_ptr<PageMenuNode>>& children() const { return children_; }
    // Fails for a non-container, for a menu put inside another, and for a
    // submenu put inside itself or its own descendants.
    Result<void> insert(std::size_t position, const std::shared_ptr<PageMenuNode>& child);
    // The removed child, or null when `position` is past the end.
    std::shared_ptr<PageMenuNode> remove_at(std::size_t position);
    bool contains(const PageMenuNode& node) const;

    // A new GtkMenu or GtkMenuBar showing this container, kept up to date.
    GtkWidget* build_shell(bool menu_bar, GtkWindow* window);

private:
    struct Shell {
        GtkWidget* widget;
        GtkWindow* window;
        void* accel_group;  // GtkAccelGroup of a menu bar's window, else null
    };
    struct Handler {
        GtkWidget* widget;
        ScopedConnection connection;
    };
    GtkWidget* build_item(GtkWindow* window, void* accel_group);
    void fill(const Shell& shell);
    void forget(GtkWidget* widget);
    void apply_label(GtkWidget* widget) const;
    void apply_icon(GtkWidget* widget) const;
    void apply_accelerator(GtkWidget* widget, const std::optional<Accelerator>& previous) const;

    Kind kind_;
    std::string id_;
    std::string text_;
    bool enabled_ = true;
    bool checked_ = false;
    std::optional<Accelerator> accelerator_;
    std::shared_ptr<Image> icon_;
    std::optional<StandardItem> standard_;
    std::string app_name_, app_version_;
    Chosen chosen_;
    std::vector<std::shared_ptr<PageMenuNode>> children_;
    std::vector<GtkWidget*> items_;  // the menu items showing this node
    std::vector<Shell> shells_;      // for containers: the menus listing the children
    // Last, so the first to go: widgets still shown (a popup, a bar) stay,
    // inert, since they no longer reach this node.
    std::vector<Handler> handlers_;
};

}  // namespace shell
