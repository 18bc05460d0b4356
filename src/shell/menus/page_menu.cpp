/*
 * Keeps a tree of menu nodes and the GTK widgets that show it in step. Building a shell walks down
 * the children, and each node records the widgets made for it, so one node can appear in several
 * menus at once. Setters store the new value first, then push it to the recorded widgets; widgets
 * built later read the stored value. Inserting and removing edit the child list and each open
 * shell at the same index. When GTK destroys a widget, its handler drops the recorded pointers, so
 * later updates do not touch freed memory.
 */
#include "shell/menus/page_menu.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"

namespace shell {
namespace {

// Longest side of a menu icon in pixels; larger images are scaled down, smaller ones keep their
// size.
constexpr int kIconSize = 16;

}  // namespace

// Also names the kind in the error from insert, for example "a MenuItem has no items".
const char* PageMenuNode::kind_name(Kind kind) {
    switch (kind) {
        case Kind::menu:
            return "Menu";
        case Kind::submenu:
            return "Submenu";
        case Kind::item:
            return "MenuItem";
        case Kind::check:
            return "Check";
        case Kind::predefined:
            return "Predefined";
    }
    return "";
}

// Without a standard item the node becomes a separator, which decides the widget build_item makes,
// so this has to run before the node is shown. Text already set is kept; only an empty one takes
// the standard label.
void PageMenuNode::make_predefined(std::optional<StandardItem> standard, std::string app_name,
                                   std::string app_version) {
    standard_ = standard;
    app_name_ = std::move(app_name);
    app_version_ = std::move(app_version);
    if (standard_ && text_.empty()) text_ = standard_item_label(*standard_);
}

// Called from "destroy" handlers. The lists hold raw pointers without a reference, so the widget
// must leave all three here. One widget may own two handlers, its destroy and its activate one,
// and both go.
void PageMenuNode::forget(GtkWidget* widget) {
    std::erase(items_, widget);
    std::erase_if(shells_, [widget](const Shell& shell) { return shell.widget == widget; });
    std::erase_if(handlers_, [widget](const Handler& handler) { return handler.widget == widget; });
}

void PageMenuNode::set_text(std::string text) {
    text_ = std::move(text);
    for (GtkWidget* widget : items_) apply_label(widget);
}

void PageMenuNode::set_enabled(bool enabled) {
    enabled_ = enabled;
    for (GtkWidget* widget : items_) gtk_widget_set_sensitive(widget, enabled_);
}

void PageMenuNode::set_checked(bool checked) {
    // Stored before the widgets change: switching a check item emits "activate", and the handler
    // from build_item compares the widget with checked_, so it finds no difference to pass on.
    checked_ = checked;
    for (GtkWidget* widget : items_)
        if (GTK_IS_CHECK_MENU_ITEM(widget)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked_);
}

void PageMenuNode::set_accelerator(std::optional<Accelerator> accelerator) {
    // The old key is kept because GTK removes an accelerator by its key and modifiers, not by
    // widget alone.
    auto previous = std::exchange(accelerator_, accelerator);
    for (GtkWidget* widget : items_) apply_accelerator(widget, previous);
}

void PageMenuNode::set_icon(std::shared_ptr<Image> icon) {
    icon_ = std::move(icon);
    for (GtkWidget* widget : items_) apply_icon(widget);
}

void PageMenuNode::apply_label(GtkWidget* widget) const {
    // set_text reaches every widget of the node, and a separator has no label to set.
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) return;
    // Plain text: the label never takes markup, and "_" only where the page wrote "&".
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(widget), TRUE);
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), to_gtk_label(text_).c_str());
}

void PageMenuNode::apply_icon(GtkWidget* widget) const {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!GTK_IS_IMAGE_MENU_ITEM(widget)) return;
    // Stays null when the node has no icon, which takes away an image set earlier.
    GtkWidget* image = nullptr;
    if (icon_) {
        GObjectPtr<GdkPixbuf> full = icon_->to_pixbuf();
        int w = icon_->width, h = icon_->height;
        // Scaling by the longer side keeps the proportions: 64x32 becomes 16x8. The division
        // rounds down, so a 200x4 image would get height 0; the lower bound of 1 keeps the size
        // valid.
        int side = std::max(w, h);
        auto scaled = side > kIconSize ? GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(
                                             full.get(), std::max(1, w * kIconSize / side),
                                             std::max(1, h * kIconSize / side), GDK_INTERP_BILINEAR))
                                       : std::move(full);
        image = gtk_image_new_from_pixbuf(scaled.get());
    }
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), image);
    // GTK may hide menu images depending on the desktop's settings; this shows the icon
    // regardless.
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), image != nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void PageMenuNode::apply_accelerator(GtkWidget* widget, const std::optional<Accelerator>& previous) const {
    // Set by build_item only for items under a menu bar that has a window; popup items find null
    // here.
    auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(widget), "page-menu-accel-group"));
    if (group && previous)
        gtk_widget_remove_accelerator(widget, group, previous->keyval, GdkModifierType(previous->modifiers));
    if (group && accelerator_) {
        gtk_widget_add_accelerator(widget, "activate", group, accelerator_->keyval,
                                   GdkModifierType(accelerator_->modifiers), GTK_ACCEL_VISIBLE);
        // The widget's own accelerator label now shows the key. With a group but no new key,
        // control goes on below and the label is cleared with 0.
        return;
    }
    // In a popup the key is only shown.
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
    if (label && GTK_IS_ACCEL_LABEL(label))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accelerator_ ? accelerator_->keyval : 0,
                                  GdkModifierType(accelerator_ ? accelerator_->modifiers : 0));
}

// Searches all descendants but does not count the node itself, which is why insert tests for that
// separately.
bool PageMenuNode::contains(const PageMenuNode& node) const {
    for (const auto& child : children_)
        if (child.get() == &node || child->contains(node)) return true;
    return false;
}

// `child` must not be null. All checks come before any change, so a failure leaves the tree and
// the widgets as they were.
Result<void> PageMenuNode::insert(std::size_t position, const std::shared_ptr<PageMenuNode>& child) {
    if (!is_container()) return fail(std::string("a ") + kind_name(kind_) + " has no items");
    if (child->kind_ == Kind::menu) return fail("a Menu cannot be put inside another menu; use a Submenu");
    if (child.get() == this || child->contains(*this)) return fail("a submenu cannot be put inside itself");
    // A position past the end appends: 10 with three children becomes 3. The same index then
    // serves the widgets, as each child has exactly one widget per shell.
    position = std::min(position, children_.size());
    children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position), child);
    for (const Shell& shell : std::vector<Shell>(shells_)) {
        GtkWidget* widget = child->build_item(shell.window, shell.accel_group);
        gtk_menu_shell_insert(GTK_MENU_SHELL(shell.widget), widget, static_cast<int>(position));
        gtk_widget_show_all(widget);
    }
    return {};
}

std::shared_ptr<PageMenuNode> PageMenuNode::remove_at(std::size_t position) {
    if (position >= children_.size()) return nullptr;
    // This reference keeps the child alive while its widgets are destroyed, since their handlers
    // call back into it.
    auto child = children_[position];
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(position));
    // Works on a copy, so the loop does not depend on shells_ staying unchanged while widgets are
    // destroyed.
    for (const Shell& shell : std::vector<Shell>(shells_)) {
        GListPtr widgets(gtk_container_get_children(GTK_CONTAINER(shell.widget)));
        // Removing the item a person has highlighted in a shown menu is safe:
        // GTK deselects it as the widget goes.
        if (auto* widget = static_cast<GtkWidget*>(g_list_nth_data(widgets.get(), static_cast<guint>(position))))
            gtk_widget_destroy(widget);
    }
    return child;
}

GtkWidget* PageMenuNode::build_shell(bool menu_bar, GtkWindow* window) {
    GtkWidget* widget = menu_bar ? gtk_menu_bar_new() : gtk_menu_new();
    GtkAccelGroup* group = nullptr;
    if (menu_bar && window) {
        // The window takes a reference of its own on the group; the one made here passes to the
        // bar.
        auto owned = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
        group = owned.get();
        gtk_window_add_accel_group(window, group);
        // The bar holds the group in its data, which GObject lets go with the bar.
        g_object_set_data_full(G_OBJECT(widget), "page-menu-accel-group", owned.release(), g_object_unref);
        // The group leaves the window with the bar; a window already gone took it along.
        connect<void()>(widget, "destroy", [widget, weak_window = std::make_shared<GObjectWeakPtr<GtkWindow>>(window)] {
            // This handler is not kept in handlers_, so it stays connected even if the node goes
            // before the bar.
            auto* accel = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(widget), "page-menu-accel-group"));
            if (auto win = weak_window->lock(); win && accel) gtk_window_remove_accel_group(win.get(), accel);
        }).release();
    }
    Shell shell{widget, window, group};
    shells_.push_back(shell);
    // Recorded before filling, so the shell is already tracked when the children's widgets are
    // made.
    handlers_.push_back({widget, connect<void()>(widget, "destroy", [this, widget] { forget(widget); })});
    fill(shell);
    return widget;
}

// Expects an empty shell; appending in order makes widget positions equal child positions, which
// remove_at counts on.
void PageMenuNode::fill(const Shell& shell) {
    for (const auto& child : children_)
        gtk_menu_shell_append(GTK_MENU_SHELL(shell.widget), child->build_item(shell.window, shell.accel_group));
}

// Makes one more widget for this node and records it. A submenu recurses through build_shell and
// fill, so the whole branch below it is built too.
GtkWidget* PageMenuNode::build_item(GtkWindow* window, void* accel_group) {
    GtkWidget* widget = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (is_separator()) {
        widget = gtk_separator_menu_item_new();
    } else if (kind_ == Kind::predefined) {
        // Dereferencing is valid here because a predefined node without a standard item was taken
        // by the separator branch.
        widget = standard_item_widget(*standard_, window, app_name_, app_version_);
    } else if (kind_ == Kind::check) {
        widget = gtk_check_menu_item_new_with_mnemonic("");
        // Set before "activate" is connected below, so showing an item that is already checked
        // does not count as choosing it.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked_);
    } else {
        widget = gtk_image_menu_item_new_with_mnemonic("");
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (accel_group) g_object_set_data(G_OBJECT(widget), "page-menu-accel-group", accel_group);
    items_.push_back(widget);
    handlers_.push_back({widget, connect<void()>(widget, "destroy", [this, widget] { forget(widget); })});
    if (is_separator()) return widget;
    apply_label(widget);
    gtk_widget_set_sensitive(widget, enabled_);
    apply_icon(widget);
    // There is no previous key on a new widget. The group must already be in the widget's data, or
    // the key would only be displayed.
    apply_accelerator(widget, std::nullopt);

    if (kind_ == Kind::submenu) {
        GtkWidget* inner = build_shell(false, window);
        if (accel_group) {
            gtk_menu_set_accel_group(GTK_MENU(inner), GTK_ACCEL_GROUP(accel_group));
            // build_shell added the inner shell last, so back() is that one. Storing the group
            // lets items inserted later receive it too.
            shells_.back().accel_group = accel_group;
            // Built before the group was known: items take it now.
            GListPtr children(gtk_container_get_children(GTK_CONTAINER(inner)));
            // The list is a copy owned by `children`, so destroying the widgets does not disturb
            // the walk.
            for (GList* c = children.get(); c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
            fill(shells_.back());
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), inner);
    } else if (kind_ != Kind::predefined) {
        // Held by the node: choosing an item of a node that is gone does nothing.
        handlers_.push_back({widget, connect<void()>(widget, "activate", [weak = weak_from_this(), widget] {
                                 // Holds the node until the handler ends, even if the callback
                                 // drops the last other reference. A node not owned by a
                                 // shared_ptr gives an empty weak pointer, and nothing would run.
                                 auto node = weak.lock();
                                 if (!node) return;
                                 if (node->kind_ == Kind::check) {
                                     bool active = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
                                     // GTK has already flipped the clicked widget. If the node is
                                     // shown in two bars and one goes from off to on, checked_
                                     // becomes true first and the other widget follows; its own
                                     // handler then sees equal values and does not mirror again.
                                     if (active != node->checked_) {
                                         node->checked_ = active;
                                         for (GtkWidget* other : node->items_)
                                             if (other != widget)
                                                 gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(other), active);
                                     }
                                 }
                                 if (node->chosen_) node->chosen_(*node);
                             })});
    }
    return widget;
}

}  // namespace shell
