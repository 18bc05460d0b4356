#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/error.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"
#include "shell/bridge/invocation.h"
#include "shell/core/toolkit_ptr.h"
#include "shell/menus/menu.h"

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;

namespace shell {

// Why the web process behind a webview went away.
enum class WebProcessExit { crashed, memory_limit, terminated };

// A main-frame load that failed, as the engine reports it.
struct LoadFailure {
    std::string url;
    std::string domain;  // the error's domain name, e.g. "g-io-error-quark"
    int code = 0;
    std::string message;
    bool certificate = false;        // the server's certificate was refused
    bool certificate_dated = false;  // ... for its dates alone: expired or not yet valid
    bool cancelled = false;          // stopped by a newer load, by the user, or handed to a download
};

// A main-frame answer that the engine is about to show.
struct MainResponse {
    std::string url;
    int status = 0;
    std::optional<std::uint64_t> content_length;
    std::string retry_after;  // the header as sent, or empty
};

// The latest press delivered to a webview, kept so that a menu the page asks
// for shortly after it can be given the press as its trigger.
class MenuTrigger {
public:
    MenuTrigger() = default;
    MenuTrigger(const MenuTrigger&) = delete;
    MenuTrigger& operator=(const MenuTrigger&) = delete;

    // Every press goes through here: a context-menu press (right button, Menu
    // key, Shift+F10) is kept, any other press forgets the kept one.
    void record(const GdkEvent* press);
    // The kept press if it is recent, handed over once.
    GdkEventPtr take();
    void clear() { event_.reset(); }

private:
    GdkEventPtr event_;
    std::int64_t recorded_at_ = 0;  // monotonic, microseconds
};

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
    // The engine's own reload and back, which work even when the page's scripts do not.
    Result<void> reload();
    Result<void> go_back();
    Result<void> go_forward();
    // Loads `url` in place of the current history entry, so that Back does not
    // return to the page shown now (a page of the program's own). Falls back to
    // an ordinary load when the page cannot run the replacement.
    Result<void> replace_with(std::string_view url);
    Result<void> stop_loading();
    bool loading() const;
    // False while the engine says the web process does not answer, or while a
    // question the window asked the page after a press is overdue.
    bool web_process_responsive() const;
    // Shown on screen: mapped and not minimised.
    bool visible() const;
    // Ends the web process; the view reports it through on_web_process_gone.
    void terminate_web_process();
    // Evaluates `script` in the main frame without waiting for the page.
    Result<void> eval(const std::string& script);
    Result<void> set_zoom(double factor);
    Result<double> zoom() const;
    std::string url() const;

    void set_menu_bar(GtkWidget* menu_bar);
    // Puts `widget` above the webview, under the menu bar.
    void pack_above(GtkWidget* widget);
    // Puts `widget` under the webview, at the window's bottom edge.
    void pack_below(GtkWidget* widget);
    bool has_own_menu() const { return own_menu_; }

    void on_menu_event(MenuHandler handler) { menu_handlers_.push_back(std::move(handler)); }
    void deliver_menu_event(const MenuEvent& event);

    // Runs `action` when `accelerator` (GTK's syntax, e.g. "<Control>r") is
    // pressed in a page and the page did not prevent the key's default. Bind
    // before the window's first document; later bindings reach later documents.
    Result<void> bind_key(std::string_view accelerator, std::function<void()> action);

    // A question of the program's own that the page waits on (a permission
    // prompt): a page that does not answer meanwhile is blocked by us, not hung.
    void begin_waiting_on_user() { ++waiting_on_user_; }
    void end_waiting_on_user() {
        if (waiting_on_user_ > 0) --waiting_on_user_;
    }
    bool waiting_on_user() const { return waiting_on_user_ > 0; }

    // A recent press that can open a context menu, taken once; nullptr when none.
    GdkEventPtr take_menu_trigger() { return trigger_.take(); }

    // The engine's reports about this webview, each set by at most one owner.
    std::function<void(WebProcessExit)> on_web_process_gone;
    std::function<void(bool responsive)> on_responsiveness_changed;
    // True when handled: the engine's own error page is then not shown.
    std::function<bool(const LoadFailure&)> on_load_failed;
    std::function<void(const std::string& url)> on_load_committed;
    // True when the answer is refused: the load then ends as cancelled.
    std::function<bool(const MainResponse&)> on_main_response;
    // True when the main-frame navigation to `url` is taken care of here and
    // must not happen.
    std::function<bool(const std::string& url)> on_navigation_requested;
    // A main-frame load begins, or is redirected to `url`.
    std::function<void(const std::string& url)> on_load_started;
    std::function<void()> on_shown;

    // The document currently shown; replaced at every commit.
    std::shared_ptr<PageContext> page() const { return page_; }
    void begin_page();

private:
    void on_destroyed();
    void watch_webview();
    // The policy decisions the window's owner takes part in; true when taken.
    bool decide(WebKitPolicyDecision* decision, int type);
    // Asks the page a question that needs no more than an answer, unless one is out.
    void ask_page();
    void answered(std::uint64_t question);
    void report_responsiveness();
    void install_key_script();
    void run_key_binding(const std::string& message) const;
    // The binding of a key pressed outside the page, if it has one; true when it ran.
    bool run_key_binding(unsigned keyval, unsigned state) const;

    struct KeyBinding {
        std::string dom_key;
        unsigned modifiers;
        std::function<void()> action;
    };

    std::string label_;
    GtkWindow* window_;
    WebKitWebView* webview_;
    GtkWidget* box_ = nullptr;
    GtkWidget* menu_bar_ = nullptr;
    bool own_menu_ = false;
    std::vector<MenuHandler> menu_handlers_;
    std::shared_ptr<PageContext> page_;
    MenuTrigger trigger_;
    std::vector<KeyBinding> key_bindings_;
    std::string key_token_;
    WebKitUserScriptPtr key_script_;  // the one now installed
    bool certificate_refused_ = false;
    bool certificate_dated_ = false;
    // A document has been shown: until then no page script can see the window's keys.
    bool document_shown_ = false;
    bool provisional_ = false;  // a main-frame load has started and not yet committed
    int waiting_on_user_ = 0;
    // The question asked after a press: its number, and whether it is overdue.
    std::uint64_t question_ = 0;
    bool question_out_ = false;
    bool question_overdue_ = false;
    guint question_timer_ = 0;
    bool reported_responsive_ = true;
    std::vector<ScopedConnection> connections_;
    ScopedConnection destroyed_;
};

}  // namespace shell
