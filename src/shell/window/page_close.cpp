#include "shell/window/page_close.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>
#include <vector>

#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"
#include "shell/core/app.h"
#include "shell/core/toolkit_ptr.h"
#include "shell/core/worker_pool.h"
#include "shell/services/downloads.h"
#include "shell/window/popup_windows.h"
#include "shell/window/webview_window.h"

namespace shell {
namespace {

constexpr const char* kRequestKey = "shell-close-request";
constexpr const char* kClosingKey = "shell-window-closing";

// One page's pending answer; every asker waiting on it is told once. It
// holds the view until then.
struct CloseRequest {
    GObjectPtr<WebKitWebView> view;
    std::vector<std::function<void(bool)>> waiting;
    guint timer = 0;
    ScopedConnection closed;
    ScopedConnection crashed;
};

void finish(WebKitWebView* view, bool closed) {
    std::unique_ptr<CloseRequest> request(static_cast<CloseRequest*>(g_object_steal_data(G_OBJECT(view), kRequestKey)));
    if (!request) return;
    if (request->timer) g_source_remove(request->timer);
    auto keep = std::move(request->view);
    auto waiting = std::move(request->waiting);
    request.reset();
    for (auto& done : waiting) done(closed);
}

// From the engine's own signals: the waiters may destroy the view, which the
// engine still uses when the handler returns.
void finish_soon(WebKitWebView* view) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            finish(static_cast<WebKitWebView*>(data), true);
            return G_SOURCE_REMOVE;
        },
        // The source holds the view; GLib lets it go with the source.
        GObjectPtr<WebKitWebView>::ref(view).release(), g_object_unref);
}

CloseRequest* pending_request(WebKitWebView* view) {
    return static_cast<CloseRequest*>(g_object_get_data(G_OBJECT(view), kRequestKey));
}

void start_answer_timer(CloseRequest* request) {
    if (request->timer) g_source_remove(request->timer);
    request->timer = g_timeout_add_seconds(
        static_cast<guint>(kPageAnswerLimit.count()),
        [](gpointer data) -> gboolean {
            auto* view = static_cast<WebKitWebView*>(data);
            if (auto* request = pending_request(view)) request->timer = 0;
            // The page is not answering: it is closed anyway.
            finish(view, true);
            return G_SOURCE_REMOVE;
        },
        request->view.get());
}

// The leave question on screen, and the engine's dialog it answers.
struct LeaveQuestion {
    WebKitScriptDialogPtr dialog;
    GObjectPtr<WebKitWebView> view;
    bool answered = false;
};

void answer_leave_question(LeaveQuestion& question, bool leave) {
    if (question.answered) return;
    question.answered = true;
    webkit_script_dialog_confirm_set_confirmed(question.dialog.get(), leave);
    webkit_script_dialog_close(question.dialog.get());
    if (auto* request = pending_request(question.view.get())) {
        if (leave)
            start_answer_timer(request);  // the engine's close follows; the limit covers a page that died meanwhile
        else
            finish(question.view.get(), false);
    }
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    // The user is answering now: the page has answered in time.
    if (auto* request = pending_request(view); request && request->timer) {
        g_source_remove(request->timer);
        request->timer = 0;
    }
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Leave page?");
    gtk_window_set_title(GTK_WINDOW(box), "Leave page?");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(box),
        "This page is asking you to confirm that you want to leave. Changes you made may not be saved.");
    gtk_dialog_add_buttons(GTK_DIALOG(box), "_Stay on Page", GTK_RESPONSE_CANCEL, "_Leave Page", GTK_RESPONSE_ACCEPT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);

    // The question goes with the dialog's handlers.
    auto question = std::make_shared<LeaveQuestion>(
        LeaveQuestion{WebKitScriptDialogPtr(webkit_script_dialog_ref(dialog)), GObjectPtr<WebKitWebView>::ref(view)});
    connect<void(gint)>(box, "response", [box, question](gint response) {
        answer_leave_question(*question, response == GTK_RESPONSE_ACCEPT);
        gtk_widget_destroy(box);
    }).release();
    // Gone without an answer (its window was destroyed): the page stays as it is.
    connect<void()>(box, "destroy", [question] { answer_leave_question(*question, false); }).release();
    gtk_widget_show(box);
    return TRUE;
}

// Asks `views` one after another; stops at the first that stays.
void ask_in_turn(std::shared_ptr<std::vector<GObjectPtr<WebKitWebView>>> views, std::size_t next,
                 std::function<void(bool)> done) {
    if (next >= views->size()) return done(true);
    WebKitWebView* view = (*views)[next].get();
    ask_page_to_close(view, [views, next, done = std::move(done)](bool closed) mutable {
        if (!closed) return done(false);
        ask_in_turn(std::move(views), next + 1, std::move(done));
    });
}

void ask_views(const std::vector<WebKitWebView*>& list, std::function<void(bool)> done) {
    auto views = std::make_shared<std::vector<GObjectPtr<WebKitWebView>>>();
    for (auto* view : list) views->push_back(GObjectPtr<WebKitWebView>::ref(view));
    ask_in_turn(std::move(views), 0, std::move(done));
}

bool is_last_open_window(App& app, const WebviewWindow& window) {
    for (const auto& other : app.windows())
        if (other.get() != &window && other->alive()) return false;
    return true;
}

}  // namespace

void confirm_leaving_in_dialog(WebKitWebView* view) {
    connect<gboolean(WebKitScriptDialog*)>(view, "script-dialog", [view](WebKitScriptDialog* dialog) {
        return on_script_dialog(view, dialog);
    }).release();
}

void ask_page_to_close(WebKitWebView* view, std::function<void(bool closed)> done) {
    if (auto* request = pending_request(view)) {
        // Already asked: the answer serves this asker too.
        request->waiting.push_back(std::move(done));
        return;
    }
    // Owned by the view's data until finish() takes it back.
    auto* request = new CloseRequest{GObjectPtr<WebKitWebView>::ref(view), {}, 0, {}, {}};
    request->waiting.push_back(std::move(done));
    g_object_set_data(G_OBJECT(view), kRequestKey, request);
    request->closed = connect<void()>(view, "close", [view] { finish_soon(view); });
    request->crashed = connect<void(WebKitWebProcessTerminationReason)>(
        view, "web-process-terminated", [view](WebKitWebProcessTerminationReason) { finish_soon(view); });
    start_answer_timer(request);
    webkit_web_view_try_close(view);
}

namespace {

void finish_window_close(const std::weak_ptr<WebviewWindow>& weak, bool close) {
    auto window = weak.lock();
    if (!window || !window->alive()) return;
    g_object_set_data(G_OBJECT(window->gtk_window()), kClosingKey, nullptr);
    if (!close) return;
    destroy_popups(window->gtk_window());
    gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
}

gboolean on_delete_event(App* app, const std::weak_ptr<WebviewWindow>& weak, GtkWidget* widget) {
    auto window = weak.lock();
    if (!window || !window->alive()) return FALSE;
    // A second close while the first is being answered changes nothing.
    if (g_object_get_data(G_OBJECT(widget), kClosingKey)) return TRUE;
    g_object_set_data(G_OBJECT(widget), kClosingKey, GINT_TO_POINTER(1));
    std::vector<WebKitWebView*> views = popup_views(window->gtk_window());
    views.push_back(window->webview());
    ask_views(views, [app, weak](bool closed) {
        auto window = weak.lock();
        if (!window || !window->alive()) return;
        if (closed && is_last_open_window(*app, *window))
            confirm_cancelling_downloads(window->gtk_window(),
                                         [weak](bool close) { finish_window_close(weak, close); });
        else
            finish_window_close(weak, closed);
    });
    return TRUE;
}

}  // namespace

void close_through_page(App& app, WebviewWindow& window) {
    // For the window's life: the handler checks that the configured window is still there.
    GtkWidget* widget = GTK_WIDGET(window.gtk_window());
    connect<gboolean(GdkEvent*)>(
        widget, "delete-event",
        [app = &app, weak = window.weak_from_this(), widget](GdkEvent*) { return on_delete_event(app, weak, widget); })
        .release();
}

void close_all_pages(App& app, std::function<void(bool closed)> done) {
    std::vector<WebKitWebView*> views = popup_views(nullptr);
    GtkWindow* parent = nullptr;
    for (const auto& window : app.windows()) {
        if (!window->alive()) continue;
        views.push_back(window->webview());
        if (!parent) parent = window->gtk_window();
    }
    ask_views(views, [parent, done = std::move(done)](bool closed) {
        if (!closed) return done(false);
        confirm_cancelling_downloads(parent, done);
    });
}

void App::close_and_restart() {
    if (!main_loop_ || !g_main_loop_is_running(static_cast<GMainLoop*>(main_loop_.load()))) return restart();
    auto answer = std::make_shared<std::promise<bool>>();
    auto agreed = answer->get_future();
    run_on_main([this, answer] {
        close_all_pages(*this, [this, answer](bool closed) {
            if (closed) {
                restart_requested_ = true;
                exit_status_ = 0;
                if (main_loop_) g_main_loop_quit(static_cast<GMainLoop*>(main_loop_.load()));
            }
            answer->set_value(closed);
        });
    });
    if (on_main_thread()) return;
    // Once the user has agreed, the main loop is ending and starts the new process on its way out.
    agreed.wait();
}

}  // namespace shell
