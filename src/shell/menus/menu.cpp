/*
 * Builds GTK menus from lists of entries, as a window's menu bar or as a popup, and carries out
 * what the user picks. fill and build_entry walk the entries, calling each other for submenus, and
 * connect each item's "activate" to its effect: an id sent to the event sink, a standard action on
 * the window, or the entry's own function. The sink and the quit handler are shared by all menus
 * and looked up at activation, so they may be set after a menu is built. A popup's widget belongs
 * to popup_menu_widget, which destroys it on refusal or after it closes.
 */
#include "shell/menus/menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/base/signal.h"
#include "shell/core/toolkit_ptr.h"
#include "shell/window/webview_window.h"
#include "shell/window/window_actions.h"

namespace shell {
namespace {

// A static inside the function exists from the first call on, so the setter works however early it
// is called.
std::function<void(const MenuEvent&)>& sink() {
    static std::function<void(const MenuEvent&)> value;
    return value;
}

std::function<void()>& quit_handler() {
    static std::function<void()> value;
    return value;
}

}  // namespace

// "&" marks the mnemonic on every platform; GTK writes it as "_".
std::string to_gtk_label(const std::string& label) {
    // "Save_as && E&xit" becomes "Save__as & E_xit": an underscore is doubled so that GTK does not
    // read it as a mnemonic, a doubled "&" gives one plain "&", and a single one marks the letter
    // after it.
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_') {
            out += "__";
        } else if (label[i] == '&' && i + 1 < label.size() && label[i + 1] == '&') {
            out += '&';
            // Skips the second "&" of the pair, which would otherwise be read as a mnemonic mark:
            // "&&&x" gives "&_x".
            ++i;
        } else if (label[i] == '&') {
            out += '_';
        } else {
            out += label[i];
        }
    }
    return out;
}

namespace {

// Without a sink the event is dropped.
void deliver(const char* id) {
    if (sink()) sink()(MenuEvent{id});
}

void run_standard_item(StandardItem item, GtkWindow* window, const std::string& name, const std::string& version) {
    // Read at activation, not when the menu is built, so an editing command goes to the widget
    // that has the focus at that moment.
    GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
    // A focused web view runs the WebKit command; a text widget such as GtkEntry gets the
    // GtkEditable call instead. A null `editable` means there is no such call, so Undo and Redo do
    // nothing there. Any other focus, or none, is ignored.
    auto edit = [&](const char* webkit_command, void (*editable)(GtkEditable*)) {
        if (focus && WEBKIT_IS_WEB_VIEW(focus)) {
            webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), webkit_command);
        } else if (focus && GTK_IS_EDITABLE(focus) && editable) {
            editable(GTK_EDITABLE(focus));
        }
    };
    switch (item) {
        case StandardItem::undo:
            edit(WEBKIT_EDITING_COMMAND_UNDO, nullptr);
            break;
        case StandardItem::redo:
            edit(WEBKIT_EDITING_COMMAND_REDO, nullptr);
            break;
        case StandardItem::cut:
            edit(WEBKIT_EDITING_COMMAND_CUT, gtk_editable_cut_clipboard);
            break;
        case StandardItem::copy:
            edit(WEBKIT_EDITING_COMMAND_COPY, gtk_editable_copy_clipboard);
            break;
        case StandardItem::paste:
            edit(WEBKIT_EDITING_COMMAND_PASTE, gtk_editable_paste_clipboard);
            break;
        case StandardItem::select_all:
            // An end of -1 means the end of the text.
            edit(WEBKIT_EDITING_COMMAND_SELECT_ALL, [](GtkEditable* e) { gtk_editable_select_region(e, 0, -1); });
            break;
        case StandardItem::minimize:
            if (window) gtk_window_iconify(window);
            break;
        case StandardItem::maximize:
            toggle_maximize(window);
            break;
        case StandardItem::close_window:
            // Acts like the window's close button: the window's delete-event handlers run first
            // and may keep it open.
            if (window) gtk_window_close(window);
            break;
        case StandardItem::quit:
            if (quit_handler()) quit_handler()();
            break;
        case StandardItem::about: {
            // Shown without a nested main loop, so the dialog outlives this call. Any response,
            // closing it included, destroys it through the handler below.
            GtkWidget* about = gtk_about_dialog_new();
            gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), name.c_str());
            gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), version.c_str());
            if (window) gtk_window_set_transient_for(GTK_WINDOW(about), window);
            connect<void(gint)>(about, "response", [about](gint) { gtk_widget_destroy(about); }).release();
            gtk_widget_show(about);
            break;
        }
    }
}

// Declared ahead because fill and build_entry call each other.
GtkWidget* build_entry(const MenuEntry& entry, GtkWindow* window, const Menu& menu);

void fill(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, GtkWindow* window, const Menu& menu) {
    for (const auto& entry : entries) gtk_menu_shell_append(shell, build_entry(entry, window, menu));
}

GtkWidget* build_entry(const MenuEntry& entry, GtkWindow* window, const Menu& menu) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
        GtkWidget* widget = gtk_menu_item_new_with_mnemonic(to_gtk_label(item->label).c_str());
        gtk_widget_set_sensitive(widget, item->enabled);
        // The id is copied into the handler, so the widget does not depend on the Menu it was
        // built from.
        connect<void()>(widget, "activate", [id = item->id] { deliver(id.c_str()); }).release();
        return widget;
    }
    if (std::holds_alternative<Separator>(entry)) return gtk_separator_menu_item_new();
    if (const auto* standard = std::get_if<StandardItem>(&entry))
        return standard_item_widget(*standard, window, menu.app_name(), menu.app_version());
    if (const auto* action_item = std::get_if<ActionItem>(&entry)) {
        GtkWidget* widget = gtk_menu_item_new_with_mnemonic(to_gtk_label(action_item->label).c_str());
        connect<void()>(widget, "activate", [action = action_item->action] {
            if (action) action();
        }).release();
        return widget;
    }
    // Every other kind has returned above. std::get throws if a new kind of entry is added without
    // a branch of its own.
    const auto& submenu = std::get<Submenu>(entry);
    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(to_gtk_label(submenu.label).c_str());
    gtk_widget_set_sensitive(widget, submenu.enabled);
    // Once set as the submenu, the inner menu is destroyed with its item, so destroying the
    // outermost menu frees the whole tree.
    GtkWidget* inner = gtk_menu_new();
    fill(GTK_MENU_SHELL(inner), submenu.entries, window, menu);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), inner);
    return widget;
}

}  // namespace

GtkWidget* standard_item_widget(StandardItem item, GtkWindow* window, const std::string& app_name,
                                const std::string& app_version) {
    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(to_gtk_label(standard_item_label(item)).c_str());
    // Shown only: the key itself goes to the page first, which may keep it.
    if (auto accelerator = standard_item_accelerator(item); !accelerator.empty()) {
        unsigned key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
        // The cast relies on gtk_menu_item_new_with_mnemonic, which puts a GtkAccelLabel in the
        // item. For Quit, "<Control>q" is parsed into the q key and the Control mask.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), key, modifiers);
    }
    // The name and version are copied, but the window stays a bare pointer, so the item is for use
    // only while that window exists.
    connect<void()>(widget, "activate", [item, window, name = app_name, version = app_version] {
        run_standard_item(item, window, name, version);
    }).release();
    return widget;
}

// Replaces the sink before it; menus already built use the new one from their next activation.
void set_menu_event_sink(std::function<void(const MenuEvent&)> value) {
    sink() = std::move(value);
}
void set_quit_handler(std::function<void()> quit) {
    quit_handler() = std::move(quit);
}

// Labels use the "&" form and need to_gtk_label before GTK sees them: "Cu&t" becomes "Cu_t".
std::string standard_item_label(StandardItem item) {
    switch (item) {
        case StandardItem::undo:
            return "Undo";
        case StandardItem::redo:
            return "Redo";
        case StandardItem::cut:
            return "Cu&t";
        case StandardItem::copy:
            return "&Copy";
        case StandardItem::paste:
            return "&Paste";
        case StandardItem::select_all:
            return "Select &All";
        case StandardItem::minimize:
            return "&Minimize";
        case StandardItem::maximize:
            return "Ma&ximize";
        case StandardItem::close_window:
            return "C&lose Window";
        case StandardItem::quit:
            return "&Quit";
        case StandardItem::about:
            return "&About";
    }
    return {};
}

// Written in the syntax of gtk_accelerator_parse, not in the "Ctrl+Q" form that parse_accelerator
// reads. Empty means that no shortcut is shown.
std::string standard_item_accelerator(StandardItem item) {
    switch (item) {
        case StandardItem::close_window:
            return "<Control>w";
        case StandardItem::quit:
            return "<Control>q";
        default:
            return {};
    }
}

// The id is required because it is all that a MenuEvent tells the sink about the item. An empty
// label is accepted, and the item starts enabled.
Result<MenuItem> MenuItem::create(std::string id, std::string label) {
    if (id.empty()) return fail("a menu item needs an id");
    return MenuItem{std::move(id), std::move(label), true};
}

// Leaves the app name and version at their defaults, which an About entry in this menu then shows.
Result<Menu> Menu::create(std::vector<MenuEntry> entries) {
    Menu menu;
    menu.entries_ = std::move(entries);
    return menu;
}

Menu Menu::platform_default(std::string app_name, std::string app_version) {
    Menu menu;
    menu.app_name_ = std::move(app_name);
    menu.app_version_ = std::move(app_version);
    using enum StandardItem;
    menu.entries_ = {
        Submenu{"Edit", {undo, redo, Separator{}, cut, copy, paste, select_all}},
        Submenu{"Window", {minimize, maximize, close_window, quit}},
        Submenu{"Help", {about}},
    };
    return menu;
}

// The bar is returned neither shown nor placed: the caller puts it in a container, which takes
// over its floating reference, and shows it.
GtkWidget* Menu::build_menu_bar(WebviewWindow& window) const {
    GtkWidget* bar = gtk_menu_bar_new();
    fill(GTK_MENU_SHELL(bar), entries_, window.gtk_window(), *this);
    return bar;
}

namespace {

// For a menu no press opened (a page asked for it on its own), a key press
// stands in: the menu then opens at the pointer as from the Menu key, and no
// button release is taken for a click outside it.
GdkEventPtr stand_in_trigger(GdkWindow* window) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
    // Null tells popup_menu_widget to refuse, as there is no device to open the menu with.
    if (!keyboard) return nullptr;
    GdkEventPtr owner(gdk_event_new(GDK_KEY_PRESS));
    GdkEvent* event = owner.get();
    // The event holds its window: gdk_event_free lets it go.
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = gtk_get_current_event_time();
    event->key.keyval = GDK_KEY_Menu;
    // GTK takes the device for the menu's grab from the trigger event, so the event needs one.
    gdk_event_set_device(event, keyboard);
    return owner;
}

}  // namespace

Result<void> Menu::popup(WebviewWindow& window, std::function<void()> on_closed) const {
    // Checked before fill, which needs the window; popup_menu_widget checks for itself, as it can
    // also be called with a ready-made menu.
    if (!window.alive()) return fail("window `" + window.label() + "` is closed");
    GtkWidget* menu = gtk_menu_new();
    fill(GTK_MENU_SHELL(menu), entries_, window.gtk_window(), *this);
    return popup_menu_widget(window, menu, std::nullopt, std::move(on_closed));
}

// Takes over `menu` in every case, so the caller must not touch it after an error. On an error
// `on_closed` is not run; otherwise it runs once.
Result<void> popup_menu_widget(WebviewWindow& window, GtkWidget* menu, std::optional<PopupPosition> at,
                               std::function<void()> on_closed) {
    auto refuse = [menu](std::string text) {
        gtk_widget_destroy(menu);
        return fail(std::move(text));
    };
    if (!window.alive()) return refuse("window `" + window.label() + "` is closed");
    // Null until the widget is realized. The view comes first because `at` is measured from the
    // origin of the window chosen here.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.webview()));
    if (!gdk_window) gdk_window = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    if (!gdk_window) return refuse("window `" + window.label() + "` is not shown");
    // The press that opened the menu is its trigger: without it GTK takes the
    // release of a button still held for a click outside and closes the menu.
    GdkEventPtr trigger = window.take_menu_trigger();
    if (!trigger) trigger = stand_in_trigger(gdk_window);
    if (!trigger) return refuse("no pointer or keyboard to open a menu with");

    // For a GtkMenu this shows the items, submenus included, but not the menu itself. The
    // visibility test at the end depends on that.
    gtk_widget_show_all(menu);
    // Ties the menu's life to the view: if the view is destroyed while the menu is open, the menu
    // goes too, without a "deactivate" to count on.
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(window.webview()), nullptr);

    // Run once: when the menu closes, or when it goes without closing.
    struct Closed {
        std::function<void()> callback;
        // Runs when the signal handler that holds this object is freed with the menu; the callback
        // is empty by then if the menu closed normally.
        ~Closed() {
            if (callback) callback();
        }
    };
    // Held by shared_ptr so that copies of the handler share one callback; a copied Closed would
    // call it again when destroyed.
    connect<void()>(menu, "deactivate", [menu, closed = std::make_shared<Closed>(std::move(on_closed))] {
        // Emptied before it is called, so neither a second "deactivate" nor the destructor can run
        // it again.
        if (closed->callback) std::exchange(closed->callback, nullptr)();
        // Destroyed once the chosen item's activation has run.
        g_idle_add(
            [](gpointer widget) -> gboolean {
                gtk_widget_destroy(GTK_WIDGET(widget));
                return G_SOURCE_REMOVE;
            },
            menu);
    }).release();
    if (at) {
        // With both corners north-west, a position of 40, 25 puts the menu's top left corner at
        // that point of the window; GTK may move it to keep it on the screen.
        GdkRectangle rect{at->x, at->y, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               trigger.get());
    } else {
        gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger.get());
    }
    trigger.reset();
    // GTK sends no "deactivate" for a menu that never opened, so it is sent by hand to run the
    // callback and destroy the widget. `on_closed` then runs before this function returns, and the
    // result is still success.
    if (!gtk_widget_get_visible(menu)) {
        // Nothing is shown (no pointer grab possible): the menu is closed at once.
        g_signal_emit_by_name(menu, "deactivate");
    }
    return {};
}

}  // namespace shell
