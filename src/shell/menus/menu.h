#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/base/error.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace shell {

class WebviewWindow;

struct MenuEvent {
    std::string id;
};

// A plain item: id and label, enabled, no check mark, icon or accelerator.
struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;

    static Result<MenuItem> create(std::string id, std::string label);
};

// The toolkit's standard items, which act on the focused window or text field;
// `quit` asks the application to quit (set_quit_handler).
enum class StandardItem { undo, redo, cut, copy, paste, select_all, minimize, maximize, close_window, quit, about };

// An item of a menu made for one occasion (a context menu's editing entries)
// that runs `action` itself instead of sending a menu event. "&" marks the
// mnemonic as in every label; "&&" is a literal "&".
struct ActionItem {
    std::string label;
    std::function<void()> action;
};

struct Separator {};
struct Submenu;
using MenuEntry = std::variant<MenuItem, Separator, StandardItem, Submenu, ActionItem>;

struct Submenu {
    std::string label;
    std::vector<MenuEntry> entries;
    bool enabled = true;
};

// A menu description. A menu bar holds submenus; a context menu holds items.
// The toolkit widgets are made from it where it is shown.
class Menu {
public:
    static Result<Menu> create(std::vector<MenuEntry> entries);
    // The platform's default application menu: Edit, Window and Help.
    static Menu platform_default(std::string app_name, std::string app_version);

    void append(MenuEntry entry) { entries_.push_back(std::move(entry)); }
    const std::vector<MenuEntry>& entries() const { return entries_; }

    // Pops the menu up over `window` at the pointer; `on_closed` runs once when
    // the menu closes, whether an item was chosen or it was dismissed.
    Result<void> popup(WebviewWindow& window, std::function<void()> on_closed) const;

    // The menu bar widget for a window, with its items wired to menu events.
    GtkWidget* build_menu_bar(WebviewWindow& window) const;

    const std::string& app_name() const { return app_name_; }
    const std::string& app_version() const { return app_version_; }

private:
    std::vector<MenuEntry> entries_;
    std::string app_name_;
    std::string app_version_;
};

// Where chosen items go; the application installs it once.
void set_menu_event_sink(std::function<void(const MenuEvent&)> value);
// What the standard Quit item does; the application installs it once.
void set_quit_handler(std::function<void()> quit);

// The label of a standard item as the platform spells it, with "&" before the mnemonic.
std::string standard_item_label(StandardItem item);
// The key a standard item is known by, shown beside it (GTK's accelerator
// syntax, e.g. "<Control>w"); empty when it has none.
std::string standard_item_accelerator(StandardItem item);

// A label with "&" before its mnemonic ("&&" for a literal "&") in GTK's form.
std::string to_gtk_label(const std::string& label);

// The widget of a standard item acting on `window`; About names `app_name` and `app_version`.
GtkWidget* standard_item_widget(StandardItem item, GtkWindow* window, const std::string& app_name,
                                const std::string& app_version);

// Where a popup opens: at the pointer, or at a point of the window's webview.
struct PopupPosition {
    int x = 0;
    int y = 0;
};

// Pops up the GtkMenu `menu` (the call takes it over) over `window`, at
// `at` or the pointer; `on_closed` runs once when it closes.
Result<void> popup_menu_widget(WebviewWindow& window, GtkWidget* menu, std::optional<PopupPosition> at,
                               std::function<void()> on_closed);

}  // namespace shell
