/*
 * Ties a label to a GTK window and its webview and forwards page operations to WebKit. The
 * window's destroy signal clears the widget pointers, and the operations test those first, so a
 * call after closing fails or does nothing. begin_page() swaps in a fresh page context after
 * closing the previous one.
 */
#include "shell/webview_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell {

WebviewWindow::WebviewWindow(std::string label, GtkWindow* window, WebKitWebView* webview)
    : label_(std::move(label)), window_(window), webview_(webview) {
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed from the end and expanding, so the page takes whatever space the bars packed from the
    // start leave.
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(webview_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    g_signal_connect(window_, "destroy", G_CALLBACK(&WebviewWindow::on_destroyed), this);
}

WebviewWindow::~WebviewWindow() {
    // The handler holds a raw pointer to this object; left connected, a later destroy would write
    // to freed memory.
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
}

void WebviewWindow::on_destroyed(GtkWidget*, gpointer self) {
    auto* window = static_cast<WebviewWindow*>(self);
    window->window_ = nullptr;
    window->webview_ = nullptr;
    window->menu_bar_ = nullptr;
    window->box_ = nullptr;
    if (window->page_) window->page_->close();
}

void WebviewWindow::begin_page() {
    if (page_) page_->close();
    // weak_from_this() needs a shared_ptr to own this object already; passing a weak reference
    // avoids an ownership cycle.
    page_ = std::make_shared<PageContext>(weak_from_this());
}

Result<void> WebviewWindow::navigate(std::string_view url) {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    webkit_web_view_load_uri(webview_, std::string(url).c_str());
    return {};
}

Result<void> WebviewWindow::eval(const std::string& script) {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
}

Result<void> WebviewWindow::set_zoom(double factor) {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    // Written as a negation so that NaN is refused along with zero and negatives.
    if (!(factor > 0.0)) return fail("invalid zoom factor");
    webkit_web_view_set_zoom_level(webview_, factor);
    return {};
}

Result<double> WebviewWindow::zoom() const {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    return webkit_web_view_get_zoom_level(webview_);
}

std::string WebviewWindow::url() const {
    if (!webview_) return {};
    const char* uri = webkit_web_view_get_uri(webview_);
    return uri ? uri : "";
}

void WebviewWindow::set_menu_bar(GtkWidget* menu_bar) {
    if (!box_) return;
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    menu_bar_ = menu_bar;
    if (menu_bar_) {
        gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
        gtk_widget_show_all(menu_bar_);
    }
}

void WebviewWindow::deliver_menu_event(const MenuEvent& event) {
    // Copied: a handler may register another handler.
    auto handlers = menu_handlers_;
    for (auto& handler : handlers) handler(*this, event);
}

}  // namespace shell
