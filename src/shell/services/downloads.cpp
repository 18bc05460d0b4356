#include "shell/services/downloads.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"
#include "shell/core/app.h"
#include "shell/services/download_files.h"
#include "shell/window/popup_windows.h"
#include "shell/window/webview_window.h"

namespace shell {
namespace {

constexpr const char* kBarKey = "shell-download-bar";
constexpr const char* kBurstKey = "shell-download-burst";
constexpr const char* kRowKey = "shell-download-row";
// Progress is redrawn at most this often (µs); data arrives far more often.
constexpr gint64 kRedrawInterval = 100'000;
// Rows shown before "and N more"; the list opened never takes more than the
// share of the window's height (but at least the minimum, in pixels).
constexpr std::size_t kShownDownloadRows = 3;
constexpr double kDownloadBarShare = 0.3;
constexpr int kMinDownloadBarHeight = 120;
// Downloads a page may start after the user's last click or key before it is
// asked whether it may go on: a click starts one, a few is generous.
constexpr unsigned kDownloadsWithoutAsking = 3;

enum class State { running, done, failed, cancelled };

// A download's row in its window's bar. The bar holds the widgets on screen;
// this holds a reference to each, so that none of them is a dangling pointer
// while it lives. It lives exactly as long as the row is shown: its download
// owns it, and the row's "destroy" (Dismiss, Clear, the window closing) ends it.
struct DownloadRow {
    GObjectPtr<GtkWidget> bar;
    GObjectPtr<GtkWidget> box;
    GObjectPtr<GtkWidget> name;
    GObjectPtr<GtkWidget> status;
    GObjectPtr<GtkWidget> progress;
    GObjectPtr<GtkWidget> actions;
};

struct Download : std::enable_shared_from_this<Download> {
    App* app = nullptr;
    GObjectPtr<WebKitDownload> download;  // held until WebKit has finished with it
    std::optional<DownloadTarget> target;
    std::string final_path;
    std::string failure;
    State state = State::running;
    // Waiting for the user's answer about a page's many downloads; `suggested`
    // keeps the engine's name until then, `asked` says the engine waits too.
    bool held = false;
    bool asked = false;
    std::string suggested;
    std::string shown_name;  // the row's first name, from the request
    guint64 received = 0;
    gint64 drawn_at = 0;
    std::unique_ptr<DownloadRow> row;  // while it is shown
};

using DownloadRef = std::shared_ptr<Download>;

// The downloads the engine still works on, for the whole process (a close
// asks about all of them, whichever window started them). Main thread only.
struct Registry {
    std::vector<DownloadRef> running;
    // Cancelled ones the engine has not finished with yet, and who waits for them.
    std::vector<DownloadRef> ending;
    std::vector<std::function<void()>> waiting_for_ending;
};

Registry& registry() {
    static Registry downloads;
    return downloads;
}

void forget_running(const Download& download) {
    std::erase_if(registry().running, [&](const DownloadRef& d) { return d.get() == &download; });
}

std::string size_text(guint64 bytes) {
    return GCharPtr(g_format_size(bytes)).get();
}

// The bar under the page: a few rows, the rest behind "and N more", never
// taller than a share of the window, and a Clear for the finished rows. Held
// by the bar's box (`box`), and so never longer than the widgets it names.
struct Bar {
    GtkWidget* box = nullptr;
    GtkWidget* scroller = nullptr;
    GtkWidget* rows = nullptr;
    GtkWidget* more = nullptr;
    GtkWidget* clear = nullptr;
    bool expanded = false;
    ScopedConnection window_resized;  // the toplevel's, which may outlive the bar
};

Bar* bar_state(GtkWidget* bar) {
    return static_cast<Bar*>(g_object_get_data(G_OBJECT(bar), kBarKey));
}

// The download a row of the bar shows; null once it has gone.
DownloadRef row_download(GtkWidget* row) {
    auto* download = static_cast<std::weak_ptr<Download>*>(g_object_get_data(G_OBJECT(row), kRowKey));
    return download ? download->lock() : nullptr;
}

void update_bar(GtkWidget* bar) {
    Bar* state = bar ? bar_state(bar) : nullptr;
    if (!state) return;
    GListPtr rows(gtk_container_get_children(GTK_CONTAINER(state->rows)));
    std::size_t count = 0;
    bool finished = false;
    for (GList* row = rows.get(); row; row = row->next, ++count) {
        gtk_widget_set_visible(GTK_WIDGET(row->data), state->expanded || count < kShownDownloadRows);
        if (auto d = row_download(GTK_WIDGET(row->data)); d && d->state != State::running) finished = true;
    }
    if (count <= kShownDownloadRows) state->expanded = false;
    std::string more =
        state->expanded ? "Show fewer" : "and " + std::to_string(count - std::min(count, kShownDownloadRows)) + " more";
    gtk_button_set_label(GTK_BUTTON(state->more), more.c_str());
    gtk_widget_set_visible(state->more, count > kShownDownloadRows);
    gtk_widget_set_sensitive(state->clear, finished);
    gtk_widget_set_visible(bar, count > 0);
}

void cap_bar_height(Bar& state, GtkWidget* window) {
    int height = gtk_widget_get_allocated_height(window);
    int cap = std::max(kMinDownloadBarHeight, static_cast<int>(height * kDownloadBarShare));
    if (gtk_scrolled_window_get_max_content_height(GTK_SCROLLED_WINDOW(state.scroller)) != cap)
        gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(state.scroller), cap);
}

void clear_finished(Bar& state) {
    GListPtr rows(gtk_container_get_children(GTK_CONTAINER(state.rows)));
    for (GList* row = rows.get(); row; row = row->next)
        if (auto d = row_download(GTK_WIDGET(row->data)); d && d->state != State::running)
            gtk_widget_destroy(GTK_WIDGET(row->data));
    update_bar(state.box);
}

GtkWidget* bar_of(WebviewWindow& window) {
    GObject* key = G_OBJECT(window.gtk_window());
    if (auto* bar = static_cast<GtkWidget*>(g_object_get_data(key, kBarKey))) return bar;
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_set_border_width(GTK_CONTAINER(bar), 6);
    gtk_widget_set_name(bar, "downloads");
    auto* state = new Bar();
    state->box = bar;
    g_object_set_data_full(G_OBJECT(bar), kBarKey, state, [](gpointer data) { delete static_cast<Bar*>(data); });
    state->scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(state->scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(state->scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(state->scroller), kMinDownloadBarHeight);
    state->rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_name(state->rows, "download-rows");
    gtk_container_add(GTK_CONTAINER(state->scroller), state->rows);
    GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_name(footer, "download-footer");
    state->more = gtk_button_new_with_label("");
    gtk_button_set_relief(GTK_BUTTON(state->more), GTK_RELIEF_NONE);
    state->clear = gtk_button_new_with_mnemonic("C_lear");
    gtk_widget_set_tooltip_text(state->clear, "Remove the finished downloads from this list");
    gtk_box_pack_start(GTK_BOX(footer), state->more, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(footer), state->clear, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), state->scroller, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), footer, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    // The bar and its widgets go with the window, and these handlers with them.
    connect<void()>(state->more, "clicked", [state] {
        state->expanded = !state->expanded;
        update_bar(state->box);
    }).release();
    connect<void()>(state->clear, "clicked", [state] { clear_finished(*state); }).release();
    GtkWidget* toplevel = GTK_WIDGET(window.gtk_window());
    state->window_resized = connect<void(GdkRectangle*)>(
        toplevel, "size-allocate", [state, toplevel](GdkRectangle*) { cap_bar_height(*state, toplevel); });
    cap_bar_height(*state, toplevel);
    window.pack_below(bar);
    g_object_set_data(key, kBarKey, bar);
    connect<void()>(bar, "destroy", [bar, state] {
        // Its widgets go now, though a row may hold the box a while longer.
        state->window_resized.disconnect();
        if (GtkWidget* window = gtk_widget_get_toplevel(bar); window && window != bar)
            g_object_set_data(G_OBJECT(window), kBarKey, nullptr);
    }).release();
    return bar;
}

// The configured window a download belongs to: the one whose page (or
// popup) started it, else the first that is open.
std::shared_ptr<WebviewWindow> window_for(App& app, WebKitDownload* download) {
    GtkWindow* root = root_window_of(webkit_download_get_web_view(download));
    std::shared_ptr<WebviewWindow> first;
    for (const auto& window : app.windows()) {
        if (!window->alive()) continue;
        if (window->gtk_window() == root) return window;
        if (!first) first = window;
    }
    return first;
}

void remove_row(Download& d) {
    if (!d.row) return;
    // Held here until the bar has been redrawn without it.
    auto row = std::move(d.row);
    gtk_widget_destroy(row->box.get());
    update_bar(row->bar.get());
}

void cancel(Download& d) {
    if (d.state != State::running) return;
    registry().ending.push_back(d.shared_from_this());
    d.state = State::cancelled;
    // Removed now: WebKit reports the cancellation later, maybe after the process has gone.
    if (d.target) d.target->discard();
    forget_running(d);
    remove_row(d);
    webkit_download_cancel(d.download.get());
}

GtkWidget* add_button(Download& d, const char* label, void (*act)(Download&)) {
    GtkWidget* button = gtk_button_new_with_mnemonic(label);
    // The button goes with the row, and the row holds the download.
    connect<void()>(button, "clicked", [act, weak = d.weak_from_this()] {
        if (auto download = weak.lock()) act(*download);
    }).release();
    gtk_box_pack_start(GTK_BOX(d.row->actions.get()), button, FALSE, FALSE, 0);
    gtk_widget_show(button);
    return button;
}

void run_action(Download& d, std::function<void(const std::string&)> DownloadActions::* which) {
    auto actions = d.app->state().get<DownloadActions>();
    if (!actions || !(*actions.*which) || d.final_path.empty()) return;
    auto act = *actions.*which;
    d.app->workers().spawn([act, path = d.final_path] { act(path); });
}

void draw_progress(Download& d) {
    if (!d.row) return;
    WebKitURIResponse* response = webkit_download_get_response(d.download.get());
    guint64 total = response ? webkit_uri_response_get_content_length(response) : 0;
    std::string text = size_text(d.received);
    if (total > 0) {
        text += " of " + size_text(total);
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(d.row->progress.get()),
                                      std::min(1.0, double(d.received) / double(total)));
    } else {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(d.row->progress.get()));
    }
    gtk_label_set_text(GTK_LABEL(d.row->status.get()), text.c_str());
    d.drawn_at = g_get_monotonic_time();
}

void clear_actions(Download& d) {
    GListPtr children(gtk_container_get_children(GTK_CONTAINER(d.row->actions.get())));
    for (GList* child = children.get(); child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
}

void show_outcome(Download& d) {
    if (!d.row) return;
    clear_actions(d);
    gtk_widget_hide(d.row->progress.get());
    if (d.state == State::done) {
        GCharPtr folder(g_path_get_dirname(d.final_path.c_str()));
        GCharPtr shown(g_filename_display_name(folder.get()));
        std::string text = size_text(d.received) + ", saved in " + shown.get();
        gtk_label_set_text(GTK_LABEL(d.row->status.get()), text.c_str());
        add_button(d, "_Open", [](Download& d) { run_action(d, &DownloadActions::open); });
        add_button(d, "Show in _folder", [](Download& d) { run_action(d, &DownloadActions::show_in_folder); });
    } else {
        gtk_label_set_text(GTK_LABEL(d.row->status.get()), ("Failed: " + d.failure).c_str());
    }
    add_button(d, "_Dismiss", [](Download& d) { remove_row(d); });
    update_bar(d.row->bar.get());
}

void add_row(const DownloadRef& ref, WebviewWindow& window, const std::string& name) {
    GtkWidget* bar = bar_of(window);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* label = gtk_label_new(name.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
    GtkWidget* status = gtk_label_new("Starting…");
    gtk_label_set_ellipsize(GTK_LABEL(status), PANGO_ELLIPSIZE_END);
    gtk_label_set_xalign(GTK_LABEL(status), 0.0F);
    GtkWidget* progress = gtk_progress_bar_new();
    gtk_widget_set_size_request(progress, 160, -1);
    gtk_widget_set_valign(progress, GTK_ALIGN_CENTER);
    GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), progress, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), status, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(box), actions, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar_state(bar)->rows), box, FALSE, FALSE, 0);
    ref->row = std::make_unique<DownloadRow>(DownloadRow{
        .bar = GObjectPtr<GtkWidget>::ref(bar),
        .box = GObjectPtr<GtkWidget>::ref(box),
        .name = GObjectPtr<GtkWidget>::ref(label),
        .status = GObjectPtr<GtkWidget>::ref(status),
        .progress = GObjectPtr<GtkWidget>::ref(progress),
        .actions = GObjectPtr<GtkWidget>::ref(actions),
    });
    g_object_set_data_full(G_OBJECT(box), kRowKey, new std::weak_ptr<Download>(ref),
                           [](gpointer data) { delete static_cast<std::weak_ptr<Download>*>(data); });
    // The row keeps its download alive, for its buttons; the download lets go
    // of the row's widgets once the row has gone. `owner` is that very row: a
    // row of the same download shown again since has its own.
    connect<void()>(box, "destroy", [ref, owner = box] {
        if (ref->row && ref->row->box.get() == owner) ref->row.reset();
    }).release();
    add_button(*ref, "_Cancel", cancel);
    gtk_widget_show_all(box);
    update_bar(bar);
}

void settle(Download& d) {
    forget_running(d);
    show_outcome(d);
}

gboolean on_decide_destination(Download& d, const gchar* suggested) {
    WebKitDownload* download = d.download.get();
    if (d.state != State::running) return TRUE;
    auto target = DownloadTarget::reserve(download_directory(), suggested ? suggested : "");
    if (!target) {
        d.failure = target.error().message;
        d.state = State::failed;
        settle(d);
        webkit_download_cancel(download);
        return TRUE;
    }
    d.final_path = target->path();
    if (d.row) gtk_label_set_text(GTK_LABEL(d.row->name.get()), target->file_name().c_str());
    // The temporary file is ours (made just now), so the engine may write over it.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, target->temporary_path().c_str());
    d.target = std::move(*target);
    return TRUE;
}

void on_received(Download& d, guint64 length) {
    d.received += length;
    if (d.state == State::running && g_get_monotonic_time() - d.drawn_at >= kRedrawInterval) draw_progress(d);
}

void on_failed(Download& d, GError* error) {
    if (d.state != State::running) return;
    if (d.target) d.target->discard();
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
        d.state = State::cancelled;
        forget_running(d);
        remove_row(d);
        return;
    }
    d.state = State::failed;
    d.failure = error && error->message ? error->message : "the download failed";
    settle(d);
}

// By value: the download stays held for the whole call, whatever the code it runs lets go of.
void on_finished(DownloadRef keep) {  // NOLINT(performance-unnecessary-value-param)
    Download& d = *keep;
    if (d.state != State::running && d.target) {
        // The engine is done with it: its own intermediate file beside ours must not stay.
        unlink((d.target->temporary_path() + ".wkdownload").c_str());
    }
    Registry& downloads = registry();
    std::erase_if(downloads.ending, [&](const DownloadRef& r) { return r.get() == &d; });
    if (downloads.ending.empty()) {
        auto waiting = std::move(downloads.waiting_for_ending);
        downloads.waiting_for_ending.clear();
        for (auto& done : waiting) done();
    }
    if (d.state == State::running) {
        if (!d.target) {
            d.state = State::failed;
            d.failure = "nothing was received";
        } else if (auto moved = d.target->commit(); !moved) {
            d.target->discard();
            d.state = State::failed;
            d.failure = moved.error().message;
        } else {
            d.final_path = d.target->path();
            if (d.row) gtk_label_set_text(GTK_LABEL(d.row->name.get()), d.target->file_name().c_str());
            d.state = State::done;
        }
        settle(d);
    }
    forget_running(d);
    d.download.reset();
}

// A page's downloads since the user last pressed a button or key in it, and
// what the user answered about its many downloads (for the document's life).
struct Burst {
    enum class Answer { none, asking, allowed, blocked };
    unsigned since_input = 0;
    Answer answer = Answer::none;
    std::vector<DownloadRef> held;
};

// Shared: a question still open when the page's view goes answers for it.
std::shared_ptr<Burst> burst_of(WebKitWebView* view) {
    using Held = std::shared_ptr<Burst>;
    if (auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(view), kBurstKey))) return *held;
    auto* held = new Held(std::make_shared<Burst>());
    g_object_set_data_full(G_OBJECT(view), kBurstKey, held, [](gpointer data) { delete static_cast<Held*>(data); });
    Burst* burst = held->get();
    // The handlers go with the view, and the burst with them.
    auto input = [burst](GdkEvent*) -> gboolean {
        burst->since_input = 0;
        return FALSE;
    };
    connect<gboolean(GdkEvent*)>(view, "button-press-event", input).release();
    connect<gboolean(GdkEvent*)>(view, "key-press-event", input).release();
    connect<void(WebKitLoadEvent)>(view, "load-changed", [burst](WebKitLoadEvent event) {
        if (event != WEBKIT_LOAD_COMMITTED || burst->answer == Burst::Answer::asking) return;
        burst->since_input = 0;
        burst->answer = Burst::Answer::none;
    }).release();
    return *held;
}

void add_row_in_window(const DownloadRef& d) {
    if (auto window = window_for(*d->app, d->download.get())) add_row(d, *window, d->shown_name);
}

void answer_burst(Burst& burst, bool allow) {
    burst.answer = allow ? Burst::Answer::allowed : Burst::Answer::blocked;
    auto held = std::move(burst.held);
    burst.held.clear();
    for (auto& d : held) {
        d->held = false;
        if (d->state != State::running) continue;
        if (!allow) {
            cancel(*d);
            continue;
        }
        add_row_in_window(d);
        if (d->asked) on_decide_destination(*d, d->suggested.c_str());
    }
}

void ask_about_burst(const std::shared_ptr<Burst>& burst, GtkWindow* parent) {
    burst->answer = Burst::Answer::asking;
    const char* primary = "This page wants to download several files";
    GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", primary);
    gtk_window_set_title(GTK_WINDOW(box), primary);
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(box), "It started more downloads at once than a click does. Allow it to save them all?");
    gtk_dialog_add_buttons(GTK_DIALOG(box), "_Block", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_REJECT);
    // Answered once: by a button, or "block" when the dialog goes without one (its window closed).
    struct Answer {
        std::shared_ptr<Burst> burst;
        bool given = false;
        ~Answer() {
            if (!given && burst) answer_burst(*burst, false);
        }
    };
    // Made in place: a temporary moved in would answer "block" as it goes.
    auto answer = std::make_shared<Answer>();
    answer->burst = burst;
    connect<void(gint)>(box, "response", [box, answer](gint response) {
        if (answer->given) return;
        answer->given = true;
        gtk_widget_destroy(box);
        answer_burst(*answer->burst, response == GTK_RESPONSE_ACCEPT);
    }).release();
    gtk_widget_show(box);
}

enum class Verdict { go, hold, refuse };

// Counted per page: the one that started the download (none for downloads the program started).
Verdict judge(const DownloadRef& d) {
    WebKitWebView* view = webkit_download_get_web_view(d->download.get());
    if (!view) return Verdict::go;
    auto burst = burst_of(view);
    ++burst->since_input;
    bool many = burst->since_input > kDownloadsWithoutAsking;
    switch (burst->answer) {
        case Burst::Answer::allowed:
            return Verdict::go;
        case Burst::Answer::blocked:
            return many ? Verdict::refuse : Verdict::go;
        case Burst::Answer::asking:
            break;
        case Burst::Answer::none:
            if (!many) return Verdict::go;
            auto window = window_for(*d->app, d->download.get());
            ask_about_burst(burst, window ? window->gtk_window() : nullptr);
            break;
    }
    d->held = true;
    burst->held.push_back(d);
    return Verdict::hold;
}

void on_started(App& app, WebKitDownload* download) {
    auto d = std::make_shared<Download>();
    d->app = &app;
    d->download = GObjectPtr<WebKitDownload>::ref(download);
    registry().running.push_back(d);
    if (WebKitURIRequest* request = webkit_download_get_request(download))
        d->shown_name = safe_download_name(GCharPtr(g_path_get_basename(webkit_uri_request_get_uri(request))).get());
    // The engine's download holds its handlers, and they hold the record.
    connect<gboolean(gchar*)>(download, "decide-destination", [d](gchar* suggested) {
        if (d->held) {
            // Answered later: the engine waits until the destination is set or the download cancelled.
            d->suggested = suggested ? suggested : "";
            d->asked = true;
            return gboolean(TRUE);
        }
        return on_decide_destination(*d, suggested);
    }).release();
    connect<void(guint64)>(download, "received-data", [d](guint64 length) { on_received(*d, length); }).release();
    connect<void(GError*)>(download, "failed", [d](GError* error) { on_failed(*d, error); }).release();
    connect<void()>(download, "finished", [d] { on_finished(d); }).release();
    switch (judge(d)) {
        case Verdict::go:
            add_row_in_window(d);
            break;
        case Verdict::hold:
            break;
        case Verdict::refuse:
            cancel(*d);
            break;
    }
}

gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    if (webkit_response_policy_decision_is_mime_type_supported(response_decision)) return FALSE;
    // An error answer is not the file the user asked for.
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    if (response && webkit_uri_response_get_status_code(response) >= 400) return FALSE;
    webkit_policy_decision_download(decision);
    return TRUE;
}

// Calls `done` once the engine has finished every cancelled download (it
// removes its own files then), or after a short while in any case.
void wait_until_ended(std::function<void()> done) {
    if (registry().ending.empty()) return done();
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    auto call = [once] {
        if (*once) std::exchange(*once, nullptr)();
    };
    registry().waiting_for_ending.emplace_back(call);
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 3,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(call), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// Both for as long as the context or view lives: the application owns them
// and outlives them.
void attach_downloads(App& app, WebKitWebContext* context) {
    connect<void(WebKitDownload*)>(context, "download-started", [&app](WebKitDownload* download) {
        on_started(app, download);
    }).release();
}

void download_unshowable_responses(WebKitWebView* view) {
    connect<gboolean(WebKitPolicyDecision*, WebKitPolicyDecisionType)>(view, "decide-policy", on_decide_policy)
        .release();
}

std::size_t running_downloads() {
    return registry().running.size();
}

void confirm_cancelling_downloads(GtkWindow* parent, std::function<void(bool cancelled)> done) {
    std::size_t count = registry().running.size();
    if (count == 0) return done(true);
    std::string primary =
        count == 1 ? "A download is still running" : std::to_string(count) + " downloads are still running";
    GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", primary.c_str());
    gtk_window_set_title(GTK_WINDOW(box), primary.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s",
                                             count == 1 ? "Closing cancels it and removes its unfinished file."
                                                        : "Closing cancels them and removes their unfinished files.");
    gtk_dialog_add_buttons(GTK_DIALOG(box), "_Keep Downloading", GTK_RESPONSE_CANCEL, "_Close Anyway",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
    // Answered once: by a button, or "keep" when the dialog goes without one.
    struct Answer {
        std::function<void(bool)> done;
        ~Answer() {
            if (done) done(false);
        }
    };
    connect<void(gint)>(box, "response", [box, answer = std::make_shared<Answer>(std::move(done))](gint response) {
        bool stop = response == GTK_RESPONSE_ACCEPT;
        gtk_widget_destroy(box);
        if (!answer->done) return;
        auto done = std::exchange(answer->done, nullptr);
        if (!stop) return done(false);
        auto downloads = registry().running;
        for (auto& d : downloads) cancel(*d);
        wait_until_ended([done] { done(true); });
    }).release();
    gtk_widget_show(box);
}

}  // namespace shell
