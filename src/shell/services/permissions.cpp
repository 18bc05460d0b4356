/*
 * Decides WebKit permission requests by origin, asking the user through one modal dialog at a
 * time. A request enters at on_request and is answered at once if the policy's stored answers
 * settle it; otherwise it joins a queue whose front is the prompt on screen. The response is
 * handed to the policy or noted as a dismissal, and settle then answers the waiting requests from
 * that stored state before the next prompt appears. Each window has a document number that moves
 * on with every committed load, and prompts of an ended document are denied and dropped. State
 * queries and page scripts draw on the same policy.
 */
#include "shell/services/permissions.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>

#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"
#include "shell/base/url.h"
#include "shell/bridge/script_text.h"
#include "shell/core/toolkit_ptr.h"
#include "shell/embedded_files.h"
#include "shell/window/webview_window.h"

namespace shell {
namespace {

struct PermissionNames {
    Permission permission;
    std::string_view name;
};

// Read in both directions, by permission_name and permission_from_name, so a permission without a
// row here has no name and its state queries go unhandled.
constexpr PermissionNames kNames[] = {
    {Permission::notifications, "notifications"},
    {Permission::clipboard_read, "clipboard-read"},
    {Permission::camera, "camera"},
    {Permission::microphone, "microphone"},
    {Permission::screen_capture, "display-capture"},
    {Permission::geolocation, "geolocation"},
};

// The permissions a request stands for; empty for kinds WebKit decides alone.
std::vector<Permission> permissions_of(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return {Permission::notifications};
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {Permission::geolocation};
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return {Permission::clipboard_read};
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // A display request stands for screen capture alone, so it is told apart before the video
        // and audio checks.
        if (webkit_user_media_permission_is_for_display_device(media)) return {Permission::screen_capture};
        // A request for both devices yields two permissions that are answered as one. One for
        // neither gives an empty list, which on_request leaves to WebKit.
        std::vector<Permission> out;
        if (webkit_user_media_permission_is_for_video_device(media)) out.push_back(Permission::camera);
        if (webkit_user_media_permission_is_for_audio_device(media)) out.push_back(Permission::microphone);
        return out;
    }
    return {};
}

// A decision for a whole request, as against PermissionState, which is the stored answer for a
// single permission.
enum class Outcome { allow, deny, ask };

}  // namespace

std::string_view permission_name(Permission permission) {
    for (const auto& entry : kNames)
        if (entry.permission == permission) return entry.name;
    return {};
}

std::optional<Permission> permission_from_name(std::string_view name) {
    for (const auto& entry : kNames)
        if (entry.name == name) return entry.permission;
    return std::nullopt;
}

std::string origin_of(std::string_view url) {
    auto parsed = Url::parse(url);
    // A URL without a host has no origin to name, and the empty result is refused by may_ask.
    if (!parsed || !parsed->has_host() || parsed->host().empty()) return {};
    std::string out = parsed->scheme() + "://" + parsed->host();
    // A port that the parser reports becomes part of the origin, so 8443 adds ":8443" and makes it
    // differ from the same host without one.
    if (parsed->port()) out += ":" + std::to_string(*parsed->port());
    return out;
}

struct PermissionGate::Impl : std::enable_shared_from_this<Impl> {
    // One request of a page, waiting for the prompt that covers it.
    struct Waiting {
        GObjectPtr<WebKitPermissionRequest> request;
        std::vector<Permission> permissions;
    };
    // One prompt to show, and every request it answers.
    struct Entry {
        // Ties a dialog's response to its entry, so that a response for a prompt no longer at the
        // front is ignored.
        std::uint64_t serial;
        // A key into windows, never dereferenced.
        WebviewWindow* window;
        // The window's document number when the request came. Requests from a later document can't
        // join this prompt.
        std::uint64_t document;
        std::string origin;
        // What the dialog asks about. show_next may shorten it if other prompts have answered part
        // of it meanwhile.
        std::vector<Permission> asked;
        std::vector<Waiting> requests;
    };
    struct WindowState {
        std::weak_ptr<WebviewWindow> window;
        std::uint64_t document = 0;
        // Prompts closed without an answer: not asked again in the same document.
        std::set<Permission> dismissed;
        std::vector<ScopedConnection> connections;
    };

    // Its callbacks may be unset, so each is checked before it is called.
    PermissionPolicy policy;
    std::map<WebviewWindow*, WindowState> windows;
    // While a dialog is up its entry stays at the front, and new entries go to the back.
    std::deque<Entry> queue;
    GtkWidget* dialog = nullptr;  // shows queue.front() while set
    // The window whose page waits on the dialog: it is blocked by us, not hung.
    std::weak_ptr<WebviewWindow> dialog_window;
    ScopedConnection dialog_response;
    std::uint64_t next_serial = 1;
    std::vector<ScopedConnection> context_connections;

    bool may_ask(const std::string& origin) const {
        // Origins are compared as whole strings, so a listed origin must be spelled as origin_of
        // writes it.
        return !origin.empty() && std::ranges::find(policy.origins, origin) != policy.origins.end();
    }

    PermissionState remembered(const std::string& origin, Permission permission) const {
        // Without a stored-answer callback nothing counts as decided.
        return policy.remembered ? policy.remembered(origin, permission) : PermissionState::ask;
    }

    Outcome evaluate(const std::string& origin, const std::vector<Permission>& permissions,
                     const WindowState* state) const {
        // One refusal refuses the whole request, and one open permission makes it a question.
        // Camera granted with microphone undecided gives ask; camera granted with microphone
        // denied gives deny. An empty list would give allow, which is why on_request turns those
        // away first.
        bool all_granted = true;
        for (Permission permission : permissions) {
            PermissionState answer = remembered(origin, permission);
            if (answer == PermissionState::denied || (state && state->dismissed.contains(permission)))
                return Outcome::deny;
            if (answer != PermissionState::granted) all_granted = false;
        }
        return all_granted ? Outcome::allow : Outcome::ask;
    }

    std::vector<Permission> unanswered(const std::string& origin, const std::vector<Permission>& permissions) const {
        std::vector<Permission> out;
        for (Permission permission : permissions)
            if (remembered(origin, permission) == PermissionState::ask) out.push_back(permission);
        return out;
    }

    static void finish(WebKitPermissionRequest* request, bool allow) {
        if (allow)
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
    }

    void settle(Entry& entry) {
        auto state = windows.find(entry.window);
        const WindowState* window_state = state == windows.end() ? nullptr : &state->second;
        // The answers are looked up afresh, and anything short of allow is denied, including a
        // permission still undecided. A click on the allow button therefore takes effect only
        // through what policy.remembered reports afterwards.
        for (auto& waiting : entry.requests)
            finish(waiting.request.get(), evaluate(entry.origin, waiting.permissions, window_state) == Outcome::allow);
        // Each request is answered once; clearing the list keeps a second pass from reaching it.
        entry.requests.clear();
    }

    bool on_request(WebviewWindow* key, WebKitPermissionRequest* request) {
        std::vector<Permission> permissions = permissions_of(request);
        // False hands the request back to WebKit's own handling; true means it has been answered
        // or queued here.
        if (permissions.empty()) return false;
        auto state = windows.find(key);
        auto window = state == windows.end() ? nullptr : state->second.window.lock();
        std::string origin = window ? origin_of(window->url()) : std::string();
        // A window that is unknown or gone gives an empty origin and is denied here, so state is a
        // valid iterator in everything below.
        if (!may_ask(origin)) {
            webkit_permission_request_deny(request);
            return true;
        }
        Outcome outcome = evaluate(origin, permissions, &state->second);
        if (outcome != Outcome::ask) {
            finish(request, outcome == Outcome::allow);
            return true;
        }
        // Never empty here: the outcome ask means that nothing was denied and something wasn't
        // granted. With camera granted and microphone undecided, only microphone is asked about.
        std::vector<Permission> open = unanswered(origin, permissions);
        // The reference keeps the request alive after the signal handler returns, until it is
        // answered.
        Waiting waiting{GObjectPtr<WebKitPermissionRequest>::ref(request), permissions};
        // A request that an open or queued prompt of the same document already
        // covers waits for that prompt instead of making another.
        for (auto& entry : queue) {
            // Window, document and origin must all agree, or one page's answer would settle
            // another's request.
            if (entry.window != key || entry.document != state->second.document || entry.origin != origin) continue;
            // A prompt for camera and microphone covers a later request for camera, but one for
            // camera doesn't cover both.
            bool covers =
                std::ranges::all_of(open, [&](Permission p) { return std::ranges::count(entry.asked, p) > 0; });
            if (covers) {
                entry.requests.push_back(std::move(waiting));
                return true;
            }
        }
        Entry entry{next_serial++, key, state->second.document, origin, open, {}};
        entry.requests.push_back(std::move(waiting));
        queue.push_back(std::move(entry));
        // Does nothing while another dialog is up; the entry then waits for on_response or
        // end_document to call again.
        show_next();
        return true;
    }

    void show_next() {
        // Entries that need no prompt are settled and dropped until one opens a dialog, which ends
        // the loop.
        while (!dialog && !queue.empty()) {
            Entry& entry = queue.front();
            auto state = windows.find(entry.window);
            auto window = state == windows.end() ? nullptr : state->second.window.lock();
            // Computed again because prompts shown since this entry was queued may have answered
            // some of it.
            std::vector<Permission> open = unanswered(entry.origin, entry.asked);
            if (!window || !window->alive() || open.empty()) {
                // Answered meanwhile by another prompt, or nothing left to ask over.
                settle(entry);
                queue.pop_front();
                continue;
            }
            // Narrowed so that on_response stores answers only for what the dialog really asked.
            // If an earlier prompt settled camera, an entry for camera and microphone now asks for
            // microphone alone.
            entry.asked = open;
            PermissionPrompt texts = policy.prompt ? policy.prompt(entry.origin, open) : PermissionPrompt{};
            // The text goes through "%s" because GTK treats this argument as a printf format, and
            // a percent sign in the text would be misread.
            dialog = gtk_message_dialog_new(window->gtk_window(),
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", texts.text.c_str());
            if (!texts.secondary_text.empty())
                gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                         texts.secondary_text.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
            gtk_dialog_add_button(GTK_DIALOG(dialog), texts.block_label.c_str(), GTK_RESPONSE_REJECT);
            gtk_dialog_add_button(GTK_DIALOG(dialog), texts.allow_label.c_str(), GTK_RESPONSE_ACCEPT);
            // Return on the prompt blocks: nothing is granted by a key pressed for the page.
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
            std::weak_ptr<Impl> weak = weak_from_this();
            std::uint64_t serial = entry.serial;
            // Captures the serial and not the entry, since the entry may have left the queue by
            // the time a response comes.
            dialog_response = connect<void(gint)>(dialog, "response", [weak, serial](gint response) {
                if (auto self = weak.lock()) self->on_response(serial, response);
            });
            // Paired with end_waiting_on_user in close_dialog, which is why dialog_window is kept.
            window->begin_waiting_on_user();
            dialog_window = window;
            gtk_widget_show_all(dialog);
            gtk_window_present(GTK_WINDOW(dialog));
        }
    }

    void close_dialog() {
        if (!dialog) return;
        // Cleared before anything else, so that the gate already counts as having no dialog during
        // the calls below and a repeated close_dialog returns at once.
        GtkWidget* closing = std::exchange(dialog, nullptr);
        // Once disconnected, destroying the dialog can't be taken for an answer.
        dialog_response.disconnect();
        if (auto window = std::exchange(dialog_window, {}).lock()) window->end_waiting_on_user();
        gtk_widget_destroy(closing);
    }

    void on_response(std::uint64_t serial, int response) {
        if (queue.empty() || queue.front().serial != serial) return;
        // Taken off the queue before the policy is called, so the queue no longer holds a prompt
        // that has been answered.
        Entry entry = std::move(queue.front());
        queue.pop_front();
        // Only the two buttons give an answer to store. Escape or closing the dialog gives another
        // response code and counts as a dismissal, which lasts as long as the document.
        if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
            for (Permission permission : entry.asked)
                if (policy.remember) policy.remember(entry.origin, permission, response == GTK_RESPONSE_ACCEPT);
        } else if (auto state = windows.find(entry.window);
                   state != windows.end() && state->second.document == entry.document) {
            state->second.dismissed.insert(entry.asked.begin(), entry.asked.end());
        }
        // Has to follow the storing above, as settle reads its decisions from there.
        settle(entry);
        // Safe: GTK holds the dialog through its own response emission.
        close_dialog();
        show_next();
    }

    // The window's document has gone (navigated away or closed): what it asked
    // for is answered "block" for it alone, and nothing is remembered.
    void end_document(WebviewWindow* key) {
        // Worked out before the erasing, after which the front may be another window's entry and
        // the dialog's owner could no longer be told.
        bool showing_ended = dialog && !queue.empty() && queue.front().window == key;
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->window != key) {
                ++it;
                continue;
            }
            // Denied directly and not through settle, so stored answers play no part for a page
            // that has gone.
            for (auto& waiting : it->requests) webkit_permission_request_deny(waiting.request.get());
            it = queue.erase(it);
        }
        if (showing_ended) close_dialog();
        if (auto state = windows.find(key); state != windows.end()) {
            // The new number sets the next document apart, and clearing the dismissals lets it ask
            // again.
            state->second.document++;
            state->second.dismissed.clear();
        }
        // Prompts of other windows may have been waiting behind the one just closed.
        show_next();
    }

    bool on_query(WebKitPermissionStateQuery* query) {
        auto permission = permission_from_name(webkit_permission_state_query_get_name(query));
        // A name outside the table is left to WebKit.
        if (!permission) return false;
        GCharPtr text(webkit_security_origin_to_string(webkit_permission_state_query_get_security_origin(query)));
        // Rewritten by origin_of so that it has the same form as the origins seen by on_request
        // and may_ask.
        std::string origin = origin_of(text ? text.get() : "");
        // Stands for origins that may not ask, in line with on_request, which denies them without
        // a prompt.
        WebKitPermissionState state = WEBKIT_PERMISSION_STATE_DENIED;
        if (may_ask(origin)) {
            switch (remembered(origin, *permission)) {
                case PermissionState::granted:
                    state = WEBKIT_PERMISSION_STATE_GRANTED;
                    break;
                case PermissionState::denied:
                    state = WEBKIT_PERMISSION_STATE_DENIED;
                    break;
                case PermissionState::ask:
                    state = WEBKIT_PERMISSION_STATE_PROMPT;
                    break;
            }
        }
        webkit_permission_state_query_finish(query, state);
        return true;
    }

    void add_page_script(WebKitWebView* view) {
        // Collected when the script is built, so it holds the refusals known at the time watch is
        // called.
        nlohmann::json blocked = nlohmann::json::array();
        if (policy.notification_answers)
            for (const auto& [origin, allow] : policy.notification_answers())
                if (!allow) blocked.push_back(origin);
        std::string source = fill_script(
            "notification_permission.js", embedded::shell_services_notification_permission_js(),
            {{"ASKED_ORIGINS", to_script_literal(policy.origins)}, {"BLOCKED_ORIGINS", to_script_literal(blocked)}});
        WebKitUserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                          nullptr));
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script.get());
    }

    void initialize_notifications(WebKitWebContext* context) {
        // The lists only point at the origins; these own them.
        std::vector<WebKitSecurityOriginPtr> origins;
        GListPtr allowed;
        GListPtr disallowed;
        if (policy.notification_answers) {
            for (const auto& [origin, allow] : policy.notification_answers()) {
                WebKitSecurityOrigin* security =
                    origins.emplace_back(webkit_security_origin_new_for_uri(origin.c_str())).get();
                GListPtr& list = allow ? allowed : disallowed;
                // The old head is released first because prepending makes it part of the new list;
                // a plain reset would free cells still in use.
                list.reset(g_list_prepend(list.release(), security));
            }
        }
        webkit_web_context_initialize_notification_permissions(context, allowed.get(), disallowed.get());
    }
};

PermissionGate::PermissionGate(PermissionPolicy policy) : impl_(std::make_shared<Impl>()) {
    impl_->policy = std::move(policy);
}

PermissionGate::~PermissionGate() {
    // Comes first so that the window stops waiting on the user. The requests still queued are then
    // denied, so none is left without an answer.
    impl_->close_dialog();
    for (auto& entry : impl_->queue)
        for (auto& waiting : entry.requests) webkit_permission_request_deny(waiting.request.get());
}

void PermissionGate::attach(WebKitWebContext* context) {
    // Weak, because the handler is stored in the Impl it refers to.
    std::weak_ptr<Impl> weak = impl_;
    impl_->context_connections.push_back(
        connect<void()>(context, "initialize-notification-permissions", [weak, context] {
            if (auto self = weak.lock()) self->initialize_notifications(context);
        }));
}

void PermissionGate::watch(const std::shared_ptr<WebviewWindow>& window) {
    WebviewWindow* key = window.get();
    // Watching a window again replaces its state, which drops the earlier connections, dismissals
    // and document number.
    auto& state = impl_->windows[key] = Impl::WindowState{};
    state.window = window;
    std::weak_ptr<Impl> weak = impl_;
    WebKitWebView* view = window->webview();
    impl_->add_page_script(view);
    state.connections.push_back(connect<gboolean(WebKitPermissionRequest*)>(
        view, "permission-request", [weak, key](WebKitPermissionRequest* r) {
            auto self = weak.lock();
            // FALSE, also when the gate has gone, lets WebKit's default handling take over.
            return self && self->on_request(key, r) ? TRUE : FALSE;
        }));
    state.connections.push_back(connect<gboolean(WebKitPermissionStateQuery*)>(
        view, "query-permission-state", [weak](WebKitPermissionStateQuery* query) {
            auto self = weak.lock();
            return self && self->on_query(query) ? TRUE : FALSE;
        }));
    state.connections.push_back(
        connect<void(WebKitLoadEvent)>(view, "load-changed", [weak, key](WebKitLoadEvent event) {
            // Until a load is committed the old document is still in place and its prompts still
            // hold, so earlier load events are ignored.
            if (event != WEBKIT_LOAD_COMMITTED) return;
            if (auto self = weak.lock()) self->end_document(key);
        }));
    // A page whose web process has gone has no one left to answer for.
    state.connections.push_back(connect<void(WebKitWebProcessTerminationReason)>(
        view, "web-process-terminated", [weak, key](WebKitWebProcessTerminationReason) {
            if (auto self = weak.lock()) self->end_document(key);
        }));
    state.connections.push_back(connect<void()>(window->gtk_window(), "destroy", [weak, key] {
        auto self = weak.lock();
        if (!self) return;
        // Denies what is pending and closes the prompt first. After the erase, on_request and
        // show_next treat this key as a window that has gone.
        self->end_document(key);
        self->windows.erase(key);
    }));
}

}  // namespace shell
