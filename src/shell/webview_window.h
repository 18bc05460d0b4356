#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.h"
#include "shell/gobject_ptr.h"
#include "shell/invocation.h"
#include "shell/menu.h"
#include "shell/signal.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// One window with its webview, addressed by label. Widgets are owned by GTK;
// once the window is destroyed every operation reports an error instead of
// touching freed widgets. Main thread only, except label().
class WebviewWindow : public std::enable_shared_from_this<WebviewWindow> {
public:
    using MenuHandler = std::function<void(WebviewWindow&, const MenuEvent&)>;

    WebviewWindow(std::string label, GtkWindow* window, WebKitWebView* webview);
    ~WebviewWindow();

    const std::string& label() const { return label_; }
    bool alive() const { return window_ != nullptr; }
    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* webview() const { return webview_; }

    Result<void> navigate(std::string_view url);
    // Evaluates `script` in the main frame without waiting for the page.
    Result<void> eval(const std::string& script);
    Result<void> set_zoom(double factor);
    Result<double> zoom() const;
    std::string url() const;

    void set_menu_bar(GtkWidget* menu_bar);
    bool has_own_menu() const { return own_menu_; }

    void on_menu_event(MenuHandler handler) { menu_handlers_.push_back(std::move(handler)); }
    void deliver_menu_event(const MenuEvent& event);

    // The document currently shown; replaced at every commit.
    std::shared_ptr<PageContext> page() const { return page_; }
    void begin_page();

private:
    static void on_destroyed(GtkWidget*, gpointer self);

    std::string label_;
    GtkWindow* window_;
    WebKitWebView* webview_;
    GtkWidget* box_ = nullptr;
    GtkWidget* menu_bar_ = nullptr;
    bool own_menu_ = false;
    std::vector<MenuHandler> menu_handlers_;
    std::shared_ptr<PageContext> page_;
};

}  // namespace shell
