/*
 * Puts a search bar above a window's page and drives WebKit's find controller from it. The first
 * opening builds the widgets and a FindBar record stored on the GtkWindow; later openings find
 * that record and reuse it. Entry and button signals become search() or step() calls, and the
 * match count comes back through the controller's signals into the label. Every way of closing
 * ends in a change of the bar's search mode, whose handler clears the search and returns the focus
 * to the page.
 */
#include "shell/window/find_bar.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

#include "shell/base/signal.h"
#include "shell/window/webview_window.h"

namespace shell {
namespace {

constexpr const char* kFindBarKey = "shell-find-bar";
constexpr guint32 kFindOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

// Lives as long as the window: it is kept on the GtkWindow and freed with it.
struct FindBar {
    GtkWidget* bar = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* matches = nullptr;
    WebKitWebView* view = nullptr;
    WebKitFindController* controller = nullptr;
    std::vector<ScopedConnection> connections;

    // Highlighting and counting are separate requests to the engine: the first selects a match,
    // the second reports its total later through "counted-matches". An emptied entry ends the
    // search and clears the label, so no old count stays behind.
    void search() {
        const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
        if (!text || !*text) {
            webkit_find_controller_search_finish(controller);
            gtk_label_set_text(GTK_LABEL(matches), "");
            return;
        }
        webkit_find_controller_search(controller, text, kFindOptions, kFindMaxMatches);
        webkit_find_controller_count_matches(controller, text, kFindOptions, kFindMaxMatches);
    }

    void step(bool backwards) {
        const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
        if (!text || !*text) return;
        // A search the page changed under (or that the engine finished) starts again.
        const char* searched = webkit_find_controller_get_search_text(controller);
        // GtkSearchEntry delays "search-changed" a little while the user types, so Enter can
        // arrive while the engine still has the old text; stepping then would walk through matches
        // of the wrong word.
        if (!searched || g_strcmp0(searched, text) != 0) return search();
        if (backwards)
            webkit_find_controller_search_previous(controller);
        else
            webkit_find_controller_search_next(controller);
    }

    // Runs when the search mode goes off, however that happened. The entry keeps its text for the
    // next opening; only the highlights and the count go.
    void closed() {
        webkit_find_controller_search_finish(controller);
        gtk_label_set_text(GTK_LABEL(matches), "");
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }
};

FindBar* find_bar_of(GtkWindow* window) {
    return static_cast<FindBar*>(g_object_get_data(G_OBJECT(window), kFindBarKey));
}

void name_for_accessibility(GtkWidget* widget, const char* name) {
    if (AtkObject* accessible = gtk_widget_get_accessible(widget)) atk_object_set_name(accessible, name);
    gtk_widget_set_tooltip_text(widget, name);
}

// The search bar's own close button, found among its internal children.
void name_close_button(GtkWidget* widget) {
    if (GTK_IS_BUTTON(widget)) {
        name_for_accessibility(widget, "Close find bar");
        return;
    }
    // forall also visits a container's internal children, which gtk_container_foreach would skip;
    // the recursion goes down until it meets a button.
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget), [](GtkWidget* child, gpointer) { name_close_button(child); }, nullptr);
}

FindBar* make_find_bar(WebviewWindow& window) {
    auto* find = new FindBar;
    find->view = window.webview();
    find->controller = webkit_web_view_get_find_controller(window.webview());
    find->bar = gtk_search_bar_new();
    find->entry = gtk_search_entry_new();
    gtk_widget_set_size_request(find->entry, 320, -1);
    find->matches = gtk_label_new("");
    gtk_widget_set_size_request(find->matches, 160, -1);
    gtk_label_set_xalign(GTK_LABEL(find->matches), 0.0F);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(row), find->entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), find->matches, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(find->bar), row);
    // Not connected to the bar as its entry: the bar would empty it on closing,
    // and the next search starts from the last one.
    gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(find->bar), TRUE);
    // Icons alone say nothing to a screen reader: each control is named.
    name_for_accessibility(find->entry, "Find in page");
    // Has to run before the previous and next buttons join the row: the walk names every button it
    // reaches, and would call those "Close find bar" too.
    gtk_container_forall(
        GTK_CONTAINER(find->bar), [](GtkWidget* widget, gpointer) { name_close_button(widget); }, nullptr);
    gtk_widget_set_name(find->bar, "find-bar");
    // Enter and Shift+Enter for the keyboard; these for the pointer.
    GtkWidget* previous = gtk_button_new_from_icon_name("go-up-symbolic", GTK_ICON_SIZE_BUTTON);
    GtkWidget* next = gtk_button_new_from_icon_name("go-down-symbolic", GTK_ICON_SIZE_BUTTON);
    name_for_accessibility(previous, "Previous match");
    name_for_accessibility(next, "Next match");
    gtk_box_pack_start(GTK_BOX(row), previous, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), next, FALSE, FALSE, 0);
    // The row holds entry, matches, previous, next at this point. Moving previous to 1 and then
    // next to 2 gives entry, previous, next, matches.
    gtk_box_reorder_child(GTK_BOX(row), previous, 1);
    gtk_box_reorder_child(GTK_BOX(row), next, 2);

    // Between the menu bar and the page.
    GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(window.webview()));
    // The webview's parent must be a GtkBox with the page packed from its end; packing from the
    // start puts the bar after a menu bar that is already there.
    gtk_box_pack_start(GTK_BOX(box), find->bar, FALSE, FALSE, 0);
    gtk_widget_show_all(find->bar);

    // The handlers capture the raw FindBar pointer, so their connections are kept in that same
    // record and do not outlive it.
    auto& c = find->connections;
    c.push_back(connect<void()>(find->entry, "search-changed", [find] { find->search(); }));
    c.push_back(connect<void()>(find->entry, "next-match", [find] { find->step(false); }));
    c.push_back(connect<void()>(next, "clicked", [find] { find->step(false); }));
    c.push_back(connect<void()>(previous, "clicked", [find] { find->step(true); }));
    c.push_back(connect<void()>(find->entry, "previous-match", [find] { find->step(true); }));
    c.push_back(connect<void()>(find->entry, "stop-search",
                                [find] { gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(find->bar), FALSE); }));
    // TRUE stops the entry from handling Enter itself; other keys return FALSE, so that typing and
    // the entry's own key bindings, Escape among them, still work.
    c.push_back(connect<gboolean(GdkEvent*)>(find->entry, "key-press-event", [find](GdkEvent* event) -> gboolean {
        guint key = event->key.keyval;
        if (key != GDK_KEY_Return && key != GDK_KEY_KP_Enter && key != GDK_KEY_ISO_Enter) return FALSE;
        find->step((event->key.state & GDK_SHIFT_MASK) != 0);
        return TRUE;
    }));
    c.push_back(connect<void(GParamSpec*)>(find->bar, "notify::search-mode-enabled", [find](GParamSpec*) {
        // The notification also comes when the bar opens, hence the check of the new state.
        if (!gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(find->bar))) find->closed();
    }));
    c.push_back(connect<void(guint)>(find->controller, "counted-matches", [find](guint count) {
        gtk_label_set_text(GTK_LABEL(find->matches), match_count_text(count).c_str());
    }));
    c.push_back(connect<void()>(find->controller, "failed-to-find-text",
                                [find] { gtk_label_set_text(GTK_LABEL(find->matches), match_count_text(0).c_str()); }));

    // From here the window owns the record and deletes it when its data is cleared; a later
    // open_find_bar() gets the same one back by its key.
    g_object_set_data_full(G_OBJECT(window.gtk_window()), kFindBarKey, find,
                           [](gpointer data) { delete static_cast<FindBar*>(data); });
    return find;
}

}  // namespace

std::string match_count_text(unsigned count) {
    if (count == 0) return "No matches";
    if (count == 1) return "1 match";
    // The engine reports a count above the limit as G_MAXUINT, not as the real number. So 1000
    // reads "1000 matches", and G_MAXUINT reads "More than 1000 matches".
    if (count > kFindMaxMatches) return "More than " + std::to_string(kFindMaxMatches) + " matches";
    return std::to_string(count) + " matches";
}

void open_find_bar(WebviewWindow& window) {
    if (!window.alive()) return;
    FindBar* find = find_bar_of(window.gtk_window());
    if (!find) find = make_find_bar(window);
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(find->bar), TRUE);
    gtk_widget_grab_focus(find->entry);
    // Selected, so that typing replaces it and Enter searches it again. Not
    // searched here: the match the page would select takes the entry's
    // selection away.
    gtk_editable_select_region(GTK_EDITABLE(find->entry), 0, -1);
}

std::optional<FindBarView> find_bar_view(const WebviewWindow& window) {
    if (!window.alive()) return std::nullopt;
    FindBar* find = find_bar_of(window.gtk_window());
    if (!find) return std::nullopt;
    // Both texts belong to the widgets; the view's strings copy them, so the result stays valid
    // after the entry or the label changes.
    return FindBarView{static_cast<bool>(gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(find->bar))),
                       gtk_entry_get_text(GTK_ENTRY(find->entry)), gtk_label_get_text(GTK_LABEL(find->matches)),
                       static_cast<bool>(gtk_widget_has_focus(find->entry))};
}

}  // namespace shell
