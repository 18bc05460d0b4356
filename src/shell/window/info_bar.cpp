/*
 * Wraps a GtkInfoBar whose buttons run callbacks, and words a page's address for such a bar.
 * show() numbers the buttons by their place in the list, and the response handler uses that number
 * to find the action.
 */
#include "shell/window/info_bar.h"

#include <gtk/gtk.h>

#include "shell/base/url.h"

namespace shell {

std::string page_address_text(std::string_view url) {
    auto parsed = Url::parse(url);
    if (!parsed) return std::string(url);
    std::string host = parsed->host();
    if (auto port = parsed->port()) host += ":" + std::to_string(*port);
    return parsed->scheme() == "http" ? "Not secure \u2014 " + host : host;
}

InfoBar::InfoBar(const std::string& name) : bar_(gtk_info_bar_new()), label_(gtk_label_new("")) {
    g_object_ref_sink(bar_);
    gtk_widget_set_name(bar_, name.c_str());
    // Keeps a show_all on the surrounding window from revealing the bar; its label and buttons
    // therefore need showing one by one.
    gtk_widget_set_no_show_all(bar_, TRUE);
    gtk_label_set_xalign(GTK_LABEL(label_), 0.0F);
    gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar_))), label_);
    gtk_widget_show(label_);
    response_ = connect<void(gint)>(bar_, "response", [this](gint response) {
        // GTK's own responses, such as closing by Escape, are negative and match no button.
        if (response < 0 || static_cast<std::size_t>(response) >= buttons_.size()) return;
        // Copied: the action may show the bar again with other buttons.
        auto action = buttons_[static_cast<std::size_t>(response)].action;
        if (action) action();
    });
}

InfoBar::~InfoBar() {
    response_.disconnect();
    // Our own reference keeps the bar valid through its removal from the container.
    if (GtkWidget* parent = gtk_widget_get_parent(bar_)) gtk_container_remove(GTK_CONTAINER(parent), bar_);
    g_object_unref(bar_);
}

void InfoBar::show(const std::string& text, std::vector<Button> buttons, Kind kind) {
    GtkWidget* actions = gtk_info_bar_get_action_area(GTK_INFO_BAR(bar_));
    GList* old = gtk_container_get_children(GTK_CONTAINER(actions));
    for (GList* child = old; child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(old);
    buttons_ = std::move(buttons);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        GtkWidget* button =
            gtk_info_bar_add_button(GTK_INFO_BAR(bar_), buttons_[i].label.c_str(), static_cast<gint>(i));
        gtk_widget_show(button);
    }
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar_), kind == Kind::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO);
    gtk_widget_show(bar_);
}

void InfoBar::hide() {
    gtk_widget_hide(bar_);
}

bool InfoBar::shown() const {
    // Tells the bar's own flag, even while its window is hidden.
    return gtk_widget_get_visible(bar_);
}

}  // namespace shell
