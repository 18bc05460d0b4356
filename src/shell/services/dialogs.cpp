/*
 * Builds GTK message dialogs, delayed busy notices and native file choosers, and hands answers
 * back through callbacks. Message and busy dialogs share one widget builder, which also lists a
 * widget under its group so that it can be raised later. Work asked for on another thread reaches
 * GTK through run_on_main; show_and_wait then blocks on a promise that the dialog's callback
 * fulfils. Signal handlers own the pending answers, so a dialog that goes without a response still
 * answers as its handlers are released. The list of grouped dialogs has no lock and relies on
 * staying on the main thread.
 */
#include "shell/services/dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"
#include "shell/core/app.h"
#include "shell/core/worker_pool.h"

namespace shell {
namespace {

// Info leaves the switch instead of returning there, so a value outside the enumeration also ends
// at GTK_MESSAGE_INFO.
GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
        case MessageKind::warning:
            return GTK_MESSAGE_WARNING;
        case MessageKind::error:
            return GTK_MESSAGE_ERROR;
        case MessageKind::info:
            break;
    }
    return GTK_MESSAGE_INFO;
}

// GTK reports a window closed by the user as GTK_RESPONSE_DELETE_EVENT, which counts as a refusal
// here like No and Cancel.
bool accepted(int response) {
    return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
}

// GTK's stock sets unless the request names its own labels; then the same
// two responses in GTK's order, the refusing button first.
void add_buttons(GtkDialog* dialog, const MessageDialogRequest& request) {
    bool yes_no = request.buttons == MessageButtons::yes_no;
    // Each missing label falls back to the stock one separately: ok_cancel with only ok_label
    // "Delete" gives "_Cancel", then "Delete".
    if (request.buttons != MessageButtons::ok) {
        const char* stock = yes_no ? "_No" : "_Cancel";
        gtk_dialog_add_button(dialog, request.cancel_label ? request.cancel_label->c_str() : stock,
                              yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
    }
    const char* stock = yes_no ? "_Yes" : "_OK";
    gtk_dialog_add_button(dialog, request.ok_label ? request.ok_label->c_str() : stock,
                          yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
}

GtkButtonsType stock_buttons(const MessageDialogRequest& request) {
    // A single custom label gives up GTK's whole set. GTK_BUTTONS_NONE is also what tells
    // show_message_dialog to call add_buttons, so a plain OK dialog must not return it.
    if (request.ok_label || request.cancel_label) return GTK_BUTTONS_NONE;
    switch (request.buttons) {
        case MessageButtons::ok_cancel:
            return GTK_BUTTONS_OK_CANCEL;
        case MessageButtons::yes_no:
            return GTK_BUTTONS_YES_NO;
        case MessageButtons::ok:
            break;
    }
    return GTK_BUTTONS_OK;
}

// Answers exactly once: at the response, or with false if the dialog goes
// away without one, so a waiting worker is never left behind.
struct PendingAnswer {
    std::function<void(bool)> on_answer;
    bool answered = false;

    void answer(bool value) {
        // After a response the destructor still calls this once more; that second call has to be
        // dropped.
        if (answered) return;
        // Set before the callback runs, so that a callback leading back here finds the answer
        // already given.
        answered = true;
        if (on_answer) on_answer(value);
    }
    ~PendingAnswer() { answer(false); }
};

// Main thread only: the open dialogs of each group, oldest first.
std::vector<std::pair<std::string, GtkWidget*>>& grouped_dialogs() {
    // The widgets are listed without a reference; the "destroy" handler set in join_group takes
    // each out before its pointer goes stale.
    static std::vector<std::pair<std::string, GtkWidget*>> dialogs;
    return dialogs;
}

void join_group(GtkWidget* widget, const std::string& group) {
    // A dialog without a group is never listed, so present_dialogs("") raises nothing.
    if (group.empty()) return;
    grouped_dialogs().emplace_back(group, widget);
    // The dialog alone bounds its handlers: they go with it.
    connect<void()>(widget, "destroy", [widget] {
        std::erase_if(grouped_dialogs(), [&](const auto& entry) { return entry.second == widget; });
    }).release();
}

GtkWidget* new_dialog_widget(const MessageDialogRequest& request, GtkButtonsType buttons) {
    // "%s" keeps both texts literal: nothing in them is read as markup or format.
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(request.kind), buttons, "%s",
                                               request.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", request.message.c_str());
    // The title given above becomes the primary text inside the dialog; the window's title bar has
    // to be set separately.
    gtk_window_set_title(GTK_WINDOW(widget), request.title.c_str());
    gtk_window_set_modal(GTK_WINDOW(widget), TRUE);

    // GTK keeps the primary and secondary labels in this area. Selectable, their text can be
    // copied, and they can take the keyboard focus, which BusyDialog relies on.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget));
    // The list's nodes are ours to free, the labels in it are not.
    std::unique_ptr<GList, FreeWith<g_list_free>> children(gtk_container_get_children(GTK_CONTAINER(area)));
    for (GList* child = children.get(); child; child = child->next)
        if (GTK_IS_LABEL(child->data)) gtk_label_set_selectable(GTK_LABEL(child->data), TRUE);
    join_group(widget, request.group);
    return widget;
}

}  // namespace

// Shared by the handle, the closures queued for the main thread and the timer, since any of them
// may outlast the others. Once the constructor has queued its closure, the fields change on the
// main thread only, so they need no lock.
struct BusyDialog::Shown {
    MessageDialogRequest request;
    std::function<void()> on_cancel;
    // Zero while no timer is pending: before it is armed, once it has fired and once it has been
    // removed.
    guint timer = 0;
    // Null until the delay has run out.
    GtkWidget* widget = nullptr;
    bool closed = false;
};

BusyDialog::BusyDialog(MessageDialogRequest request, std::chrono::milliseconds delay, std::function<void()> on_cancel)
    : shown_(std::make_shared<Shown>()) {
    // Filled in before the closure is queued, so that the main thread never sees a half-made
    // request.
    shown_->request = std::move(request);
    shown_->on_cancel = std::move(on_cancel);
    run_on_main([shown = shown_, delay] {
        // Were teardown to come first, a timer started here would have nobody left to remove it.
        if (shown->closed) return;
        // GLib carries only a raw pointer, so the reference travels in a heap copy. The destroy
        // notify below deletes it, whether the timer fires or is removed early.
        auto* held = new std::shared_ptr<Shown>(shown);
        shown->timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, guint(delay.count()),
            +[](gpointer data) -> gboolean {
                auto& self = **static_cast<std::shared_ptr<Shown>*>(data);
                // The source ends with this call. Its id must be forgotten, or the destructor
                // would remove a source that no longer exists.
                self.timer = 0;
                // The request's own buttons and labels play no part here; on_cancel alone decides
                // whether there is a button.
                self.widget = new_dialog_widget(self.request, self.on_cancel ? GTK_BUTTONS_CANCEL : GTK_BUTTONS_NONE);
                // It only tells; the window behind stays usable, and keeps the
                // keyboard: a key meant for it must not land on Cancel.
                gtk_window_set_modal(GTK_WINDOW(self.widget), FALSE);
                gtk_window_set_focus_on_map(GTK_WINDOW(self.widget), FALSE);
                // The handlers capture this pointer and go with the widget, so it is valid
                // whenever they run.
                GtkWidget* widget = self.widget;
                if (self.on_cancel) {
                    // The focus starts on the text, not on Cancel: a Return typed
                    // for the window behind, as the dialog comes up or is
                    // brought forward, must not cancel the work.
                    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget));
                    std::unique_ptr<GList, FreeWith<g_list_free>> labels(
                        gtk_container_get_children(GTK_CONTAINER(area)));
                    // Each visible label takes the focus in turn and the last one keeps it.
                    for (GList* child = labels.get(); child; child = child->next)
                        if (GTK_IS_LABEL(child->data) && gtk_widget_get_visible(GTK_WIDGET(child->data)))
                            gtk_window_set_focus(GTK_WINDOW(widget), GTK_WIDGET(child->data));
                    // The work ends by itself once told, and the handle then destroys the dialog.
                    connect<void(int)>(widget, "response", [cancel = self.on_cancel, widget](int response) {
                        // Closing the window also arrives as a response; it must not cancel the
                        // work.
                        if (response != GTK_RESPONSE_CANCEL) return;
                        // Disabled before the callback, so that a second click cannot cancel
                        // twice.
                        gtk_dialog_set_response_sensitive(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL, FALSE);
                        cancel();
                    }).release();
                }
                // The TRUE returned here keeps GTK from destroying the window, so Shown's pointer
                // stays valid for present_dialogs and the destructor.
                connect<gboolean(GdkEvent*)>(widget, "delete-event", [widget](GdkEvent*) {
                    return gtk_widget_hide_on_delete(widget);
                }).release();
                gtk_widget_show_all(self.widget);
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<std::shared_ptr<Shown>*>(data); });
    });
}

// Not waited for: the main thread runs this before anything the worker asks
// of it afterwards, such as the next dialog.
BusyDialog::~BusyDialog() {
    // The closure takes its own reference, as the handle may be gone when it runs.
    run_on_main([shown = shown_] {
        shown->closed = true;
        // Before the delay is over only the timer is set, afterwards only the widget, so at most
        // one of these two lines has work to do. Removing the source also releases the reference
        // it carried.
        if (shown->timer) g_source_remove(std::exchange(shown->timer, 0));
        if (shown->widget) gtk_widget_destroy(std::exchange(shown->widget, nullptr));
    });
}

void present_dialogs(const std::string& group) {
    // The group is copied, because the caller's string may not live until the main thread gets
    // here.
    run_on_main([group] {
        for (const auto& [name, widget] : grouped_dialogs()) {
            if (name != group) continue;
            // A busy dialog the user closed is merely hidden and has to be shown again before it
            // can be raised.
            gtk_widget_show(widget);
            gtk_window_present(GTK_WINDOW(widget));
        }
    });
}

MessageDialogRequest new_message_dialog(const App& app, std::string message) {
    MessageDialogRequest request;
    request.title = app.context().product_name;
    request.message = std::move(message);
    return request;
}

void show_message_dialog(const MessageDialogRequest& request, std::function<void(bool)> on_answer) {
    GtkButtonsType buttons = stock_buttons(request);
    GtkWidget* widget = new_dialog_widget(request, buttons);
    GtkDialog* dialog = GTK_DIALOG(widget);
    if (buttons == GTK_BUTTONS_NONE) add_buttons(dialog, request);

    // The handler holds the answer; it answers false if the dialog goes first.
    auto pending = std::make_shared<PendingAnswer>(std::move(on_answer));
    connect<void(gint)>(widget, "response", [widget, pending](gint response) {
        // Answer first: destroying the widget releases this handler, and an unanswered
        // PendingAnswer would then report false.
        pending->answer(accepted(response));
        gtk_widget_destroy(widget);
    }).release();
    gtk_widget_show_all(widget);
}

Result<bool> show_and_wait(const MessageDialogRequest& request) {
    if (on_main_thread()) return fail("a message dialog cannot be waited for on the main thread");
    // Shared because std::function needs a copyable callable and a promise can only be moved. A
    // second set_value would throw; PendingAnswer's single answer rules that out.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    run_on_main(
        [request, answer] { show_message_dialog(request, [answer](bool value) { answer->set_value(value); }); });
    return future.get();
}

namespace {

// Follows the same once-only rule as PendingAnswer, with an empty list meaning that nothing was
// chosen.
struct PendingChoice {
    std::function<void(std::vector<std::string>)> on_answer;
    bool answered = false;

    void answer(std::vector<std::string> paths) {
        if (answered) return;
        answered = true;
        if (on_answer) on_answer(std::move(paths));
    }
    ~PendingChoice() { answer({}); }
};

void apply_default_path(GtkFileChooser* chooser, const FileDialogRequest& request) {
    if (!request.default_path || request.default_path->empty()) return;
    const std::string& path = *request.default_path;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (request.mode == FileDialogRequest::Mode::open) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
        return;
    }
    // Saving "/home/me/a.pdf" opens "/home/me" and proposes "a.pdf". For a bare "a.pdf" the folder
    // comes out as ".", which the absolute-path test below rejects, so only the name is proposed.
    GCharPtr folder(g_path_get_dirname(path.c_str()));
    GCharPtr name(g_path_get_basename(path.c_str()));
    if (g_path_is_absolute(path.c_str()) && g_file_test(folder.get(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, folder.get());
    gtk_file_chooser_set_current_name(chooser, name.get());
}

}  // namespace

void show_file_dialog(const FileDialogRequest& request, std::function<void(std::vector<std::string>)> on_answer) {
    bool save = request.mode == FileDialogRequest::Mode::save;
    // Save wins over `directory`, which counts in open mode only.
    GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    // A native chooser is no widget and no window owns it, so the reference returned here is ours
    // until the idle callback below drops it.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                               nullptr, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!save) gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    for (const auto& filter : request.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            // "png" becomes "*.png". "*" stays as it is, since "*.*" would leave out names without
            // a dot.
            std::string pattern = extension == "*" ? "*" : "*." + extension;
            gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
    apply_default_path(chooser, request);

    auto pending = std::make_shared<PendingChoice>(std::move(on_answer));
    connect<void(gint)>(native, "response", [native, pending](gint response) {
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
            GSListPtr names(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native)));
            for (GSList* name = names.get(); name; name = name->next) {
                // Each name is a separate allocation of ours, freed here once it has been copied.
                GCharPtr owned(static_cast<char*>(name->data));
                paths.emplace_back(owned.get());
            }
        }
        pending->answer(std::move(paths));
        // The chooser is still emitting this signal: our reference goes afterwards.
        g_idle_add(
            +[](gpointer object) -> gboolean {
                // Takes over the reference from gtk_file_chooser_native_new and drops it at the
                // end of the scope.
                auto ours = GObjectPtr<GObject>::adopt(static_cast<GObject*>(object));
                return G_SOURCE_REMOVE;
            },
            native);
    }).release();
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace shell
