/*
 * Ties one GTK window and its WebKit view into an object that reports loads, failures, key chords
 * and the health of the web process through callbacks. The constructor builds the widget box and
 * connects the signals; the handlers turn engine events into plain values before they call out.
 * Key chords reach the shared binding list either straight from GTK or as messages from an
 * injected script. Each press also puts a small question to the page, and a late answer counts as
 * an unresponsive process. Once the GTK window is destroyed the widget pointers are null, and
 * later calls fail or do nothing.
 */
#include "shell/window/webview_window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/base/glib_ptr.h"
#include "shell/bridge/script_text.h"
#include "shell/embedded_files.h"

namespace shell {
namespace {

// How long after its press a menu the page asks for still counts as opened by it.
constexpr std::int64_t kTriggerLifetimeUs = 1'500'000;
// The same name is spelled out in the "script-message-received::shellKeys" signal below and filled
// into the injected script; all three must agree or chords from the page are lost.
constexpr const char* kKeyHandler = "shellKeys";
// How long a page may take to answer the question asked after a press. The
// engine's own check uses the same span, but it runs only for keys: a click
// waits behind the pointer motion the page never acknowledged.
constexpr guint kAnswerLimitMs = 3000;

// The DOM's name (KeyboardEvent.key) of a key GTK names by its keyval.
std::string dom_key_name(unsigned keyval) {
    // Looked up before the character conversion, because keys such as Tab, Return and Delete
    // convert to control characters, which the test further down would reject.
    static const std::pair<unsigned, const char*> named[] = {
        {GDK_KEY_Left, "ArrowLeft"}, {GDK_KEY_Right, "ArrowRight"},   {GDK_KEY_Up, "ArrowUp"},
        {GDK_KEY_Down, "ArrowDown"}, {GDK_KEY_Home, "Home"},          {GDK_KEY_End, "End"},
        {GDK_KEY_Page_Up, "PageUp"}, {GDK_KEY_Page_Down, "PageDown"}, {GDK_KEY_Escape, "Escape"},
        {GDK_KEY_Tab, "Tab"},        {GDK_KEY_Return, "Enter"},       {GDK_KEY_BackSpace, "Backspace"},
        {GDK_KEY_Delete, "Delete"},  {GDK_KEY_Insert, "Insert"},
    };
    for (auto [value, name] : named)
        if (value == keyval) return name;
    // F5, for instance, lies four above F1 and becomes "F" + (4 + 1).
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) return "F" + std::to_string(keyval - GDK_KEY_F1 + 1);
    // Lowercased, so that a chord with Shift, where GTK reports "R", gets the same name as one
    // written with "r". Space is 0x20 and fails the test, so it has no name here.
    gunichar character = gdk_keyval_to_unicode(gdk_keyval_to_lower(keyval));
    if (character > 0x20 && g_unichar_isprint(character)) {
        // g_unichar_to_utf8 writes at most six bytes and no terminator; the zeroed buffer supplies
        // it.
        char utf8[8] = {};
        g_unichar_to_utf8(character, utf8);
        return utf8;
    }
    // An empty name makes bind_key refuse the key, so no stored binding can match a key without a
    // name.
    return {};
}

// True for a press of the secondary button, for the Menu key and for Shift+F10. Double and triple
// clicks have event types of their own and do not count.
bool opens_context_menu(const GdkEvent* event) {
    if (event->type == GDK_BUTTON_PRESS) return event->button.button == GDK_BUTTON_SECONDARY;
    if (event->type != GDK_KEY_PRESS) return false;
    unsigned keyval = event->key.keyval;
    bool shift = (event->key.state & GDK_SHIFT_MASK) != 0;
    return keyval == GDK_KEY_Menu || (shift && keyval == GDK_KEY_F10);
}

}  // namespace

// Remembers the latest press only if it is one that asks for a context menu. The early return for
// a repeated key press also leaves the recorded time alone, so a repeat does not extend the
// lifetime.
void MenuTrigger::record(const GdkEvent* press) {
    // A press repeated by the webview once the page has left it unhandled is the same press.
    if (event_ && press->type == event_->type && gdk_event_get_time(press) == gdk_event_get_time(event_.get()) &&
        press->type == GDK_KEY_PRESS && press->key.keyval == event_->key.keyval)
        return;
    // Cleared before the test: a right click followed by a letter key leaves no trigger behind.
    clear();
    if (!opens_context_menu(press)) return;
    // GTK owns the event only for the length of the signal, so a copy is kept.
    event_.reset(gdk_event_copy(press));
    recorded_at_ = g_get_monotonic_time();
}

// Hands the press over and forgets it, so one press serves at most one menu. An expired press is
// dropped as well: taken 1.4 s after it was recorded it is returned, at 1.6 s the result is null.
GdkEventPtr MenuTrigger::take() {
    GdkEventPtr event = std::move(event_);
    if (event && g_get_monotonic_time() - recorded_at_ > kTriggerLifetimeUs) return nullptr;
    return event;
}

// Handlers connected here call weak_from_this() later, when events arrive, so the object has to be
// owned by a shared_ptr before the main loop delivers any.
WebviewWindow::WebviewWindow(std::string label, GtkWindow* window, WebKitWebView* webview)
    : label_(std::move(label)), window_(window), webview_(webview) {
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed from the end, which leaves the start of the box to the menu bar and to whatever
    // pack_above adds.
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(webview_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    destroyed_ = connect<void()>(window_, "destroy", [this] { on_destroyed(); });
    watch_webview();
}

void WebviewWindow::watch_webview() {
    // Presses are seen before the engine takes them, for a menu that follows.
    connections_.push_back(connect<gboolean(GdkEvent*)>(webview_, "button-press-event", [this](GdkEvent* event) {
        trigger_.record(event);
        ask_page();
        // FALSE passes the press on to the engine; recording it must not consume it.
        return FALSE;
    }));
    connections_.push_back(
        connect<gboolean(GdkEvent*)>(webview_, "key-press-event", [this](GdkEvent* event) -> gboolean {
            trigger_.record(event);
            ask_page();
            // A window whose first page has not arrived has no page to ask first (F5 must still work).
            if (!document_shown_ && run_key_binding(event->key.keyval, event->key.state)) return TRUE;
            // With a document shown the page gets the key first, and a chord comes back through
            // the script message handler below.
            return FALSE;
        }));
    // Keys typed outside the page (in the find bar) have no page to ask first.
    connections_.push_back(connect<gboolean(GdkEvent*)>(window_, "key-press-event", [this](GdkEvent* event) {
        // With the focus in the webview its own handler and the page deal with the key; running
        // the binding here as well would act before the page had its say.
        if (!webview_ || gtk_window_get_focus(window_) == GTK_WIDGET(webview_)) return FALSE;
        return run_key_binding(event->key.keyval, event->key.state) ? TRUE : FALSE;
    }));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(webview_);
    webkit_user_content_manager_register_script_message_handler(content, kKeyHandler);
    connections_.push_back(connect<void(WebKitJavascriptResult*)>(
        content, "script-message-received::shellKeys", [this](WebKitJavascriptResult* result) {
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            if (!jsc_value_is_string(value)) return;
            GCharPtr text(jsc_value_to_string(value));
            run_key_binding(text ? text.get() : "");
        }));

    connections_.push_back(connect<void(WebKitWebProcessTerminationReason)>(
        webview_, "web-process-terminated", [this](WebKitWebProcessTerminationReason reason) {
            WebProcessExit exit = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? WebProcessExit::crashed
                                  : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? WebProcessExit::memory_limit
                                                                                       : WebProcessExit::terminated;
            // A question to the process that went is answered by its going.
            answered(question_);
            // Called after the open question is settled, so a process reported as hung may be
            // reported responsive again before its end is announced.
            if (on_web_process_gone) on_web_process_gone(exit);
        }));
    connections_.push_back(connect<void(GParamSpec*)>(webview_, "notify::is-web-process-responsive",
                                                      [this](GParamSpec*) { report_responsiveness(); }));
    connections_.push_back(connect<gboolean(const char*, GTlsCertificate*, GTlsCertificateFlags)>(
        webview_, "load-failed-with-tls-errors", [this](const char*, GTlsCertificate*, GTlsCertificateFlags errors) {
            // Never an exception for the certificate: the load fails, and says why.
            certificate_refused_ = true;
            constexpr unsigned dates = G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_NOT_ACTIVATED;
            // True only if there are errors and all of them concern dates. An expired certificate
            // alone qualifies; one that is expired and also from an unknown authority leaves a bit
            // after the masking and does not.
            certificate_dated_ = errors != 0 && (errors & ~dates) == 0;
            return FALSE;
        }));
    connections_.push_back(connect<gboolean(WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
        webview_, "decide-policy", [this](WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
            return decide(decision, type) ? TRUE : FALSE;
        }));
    connections_.push_back(connect<gboolean(WebKitLoadEvent, const char*, GError*)>(
        webview_, "load-failed", [this](WebKitLoadEvent, const char* uri, GError* error) -> gboolean {
            LoadFailure failure;
            failure.url = uri ? uri : "";
            failure.domain = error ? g_quark_to_string(error->domain) : "";
            failure.code = error ? error->code : 0;
            failure.message = error && error->message ? error->message : "";
            // Reading the flag also resets it, so the next failure is not blamed on this
            // certificate.
            failure.certificate = std::exchange(certificate_refused_, false);
            failure.certificate_dated = failure.certificate && std::exchange(certificate_dated_, false);
            // These errors mean the load was ended or handed over, not that the address could not
            // be reached: it was stopped, refused by a policy decision, or taken by a plugin or a
            // download.
            failure.cancelled =
                error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                          g_error_matches(error, WEBKIT_POLICY_ERROR,
                                          WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                          g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD) ||
                          g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION));
            // True tells the engine the failure is handled, so it does not show its own error
            // page.
            return on_load_failed && on_load_failed(failure);
        }));
    connections_.push_back(connect<void(WebKitLoadEvent)>(webview_, "load-changed", [this](WebKitLoadEvent event) {
        // A refusal left over from an earlier load must not colour a failure of the new one.
        if (event == WEBKIT_LOAD_STARTED) certificate_refused_ = false;
        if (event == WEBKIT_LOAD_COMMITTED) document_shown_ = true;
        if (event == WEBKIT_LOAD_COMMITTED && on_load_committed) on_load_committed(url());
    }));
    // After the engine's own handler, which is where the view takes the new address.
    connections_.push_back(connect<void(WebKitLoadEvent)>(
        webview_, "load-changed",
        [this](WebKitLoadEvent event) {
            // True from the start of a load through its redirects, false once it commits or
            // finishes. The resource handler below relies on it to tell a pending address from a
            // shown one.
            provisional_ = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
            if (provisional_ && on_load_started) on_load_started(url());
        },
        G_CONNECT_AFTER));
    // The view's address stays the old page's until a link's load commits; the
    // request of the load's main resource names where it goes.
    connections_.push_back(connect<void(WebKitWebResource*, WebKitURIRequest*)>(
        webview_, "resource-load-started", [this](WebKitWebResource* resource, WebKitURIRequest* request) {
            // Images, scripts and other parts of the page raise this signal too; only the main
            // resource of a load not yet committed says where the window is going.
            if (!provisional_ || !on_load_started || resource != webkit_web_view_get_main_resource(webview_)) return;
            const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            // An address equal to the view's own was already reported by the load-changed handler.
            if (uri && uri != url()) on_load_started(uri);
        }));
    connections_.push_back(connect<gboolean(WebKitLoadEvent, const char*, GError*)>(
        webview_, "load-failed", [this](WebKitLoadEvent, const char*, GError*) -> gboolean {
            provisional_ = false;
            return FALSE;
        }));
    connections_.push_back(connect<gboolean(GdkEvent*)>(window_, "window-state-event", [this](GdkEvent* event) {
        auto& state = event->window_state;
        // Fires only on the change from minimised to not minimised; other state changes, such as
        // maximising, lack the bit in changed_mask.
        if ((state.changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
            !(state.new_window_state & GDK_WINDOW_STATE_ICONIFIED) && on_shown)
            on_shown();
        return FALSE;
    }));
    connections_.push_back(connect<void()>(window_, "map", [this] {
        if (on_shown) on_shown();
    }));
}

// Turns a GTK accelerator into a DOM key name plus modifiers, so one list serves both GTK events
// and the page's script: "<Control>r" is stored as "r" with the control bit. Fails for text that
// does not parse, for a key without a name and for a closed window.
Result<void> WebviewWindow::bind_key(std::string_view accelerator, std::function<void()> action) {
    unsigned keyval = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(std::string(accelerator).c_str(), &keyval, &modifiers);
    std::string key = keyval ? dom_key_name(keyval) : std::string();
    if (key.empty()) return fail("invalid key `" + std::string(accelerator) + "`");
    if (!webview_) return fail("window `" + label_ + "` is closed");
    // Appended, never inserted: a document already loaded keeps sending the indexes its script was
    // given, and those must go on meaning the same bindings.
    key_bindings_.push_back(
        {key, static_cast<unsigned>(modifiers & gtk_accelerator_get_default_mod_mask()), std::move(action)});
    install_key_script();
    return {};
}

void WebviewWindow::install_key_script() {
    // Made once and kept. A new token with each binding would make messages from documents that
    // carry an earlier script fail the check.
    if (key_token_.empty()) key_token_ = GCharPtr(g_uuid_string_random()).get();
    nlohmann::json chords = nlohmann::json::array();
    for (const auto& binding : key_bindings_) {
        // The position in this array is the index the page's message is checked against, so the
        // order must stay that of key_bindings_.
        chords.push_back({{"key", binding.dom_key},
                          {"ctrl", (binding.modifiers & GDK_CONTROL_MASK) != 0},
                          {"alt", (binding.modifiers & GDK_MOD1_MASK) != 0},
                          {"shift", (binding.modifiers & GDK_SHIFT_MASK) != 0},
                          {"meta", (binding.modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0}});
    }
    // Chords and token go in as JSON, which gives them quoting valid in JavaScript; the handler
    // name goes in bare.
    std::string source = fill_script("key_bindings.js", embedded::shell_window_key_bindings_js(),
                                     {{"KEY_CHORDS", chords.dump()},
                                      {"KEY_TOKEN", nlohmann::json(key_token_).dump()},
                                      {"KEY_HANDLER", kKeyHandler}});
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(webview_);
    // The script holds the whole list, so the previous one is taken out; otherwise a page would
    // run one copy for each bind_key call.
    if (key_script_) webkit_user_content_manager_remove_script(content, key_script_.get());
    // Added at document start in the top frame only. A document that is already loaded is not
    // changed; the new chords arrive with the next one.
    key_script_.reset(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, key_script_.get());
}

// Needs an exact match of modifiers: Ctrl+Shift+R does not run a binding for Ctrl+R. The mask
// first drops Caps Lock and Num Lock, which would otherwise spoil the comparison. Of two equal
// bindings the first one added runs.
bool WebviewWindow::run_key_binding(unsigned keyval, unsigned state) const {
    std::string key = dom_key_name(gdk_keyval_to_lower(keyval));
    unsigned modifiers = state & gtk_accelerator_get_default_mod_mask();
    for (const auto& binding : key_bindings_) {
        if (binding.dom_key != key || binding.modifiers != modifiers) continue;
        auto action = binding.action;
        action();
        // Returns at once, because the action may have grown key_bindings_ and left the loop's
        // reference and iterators dangling.
        return true;
    }
    return false;
}

void WebviewWindow::run_key_binding(const std::string& message) const {
    // The token keeps frames that reach the handler directly from acting for the page.
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    // Malformed text does not throw here: it parses to a discarded value, which is not an object.
    // A negative or fractional index fails the unsigned test.
    if (!parsed.is_object() || parsed.value("token", "") != key_token_ || !parsed.contains("index") ||
        !parsed["index"].is_number_unsigned())
        return;
    auto index = parsed["index"].get<std::size_t>();
    if (index >= key_bindings_.size()) return;
    // Copied: the action may bind another key.
    auto action = key_bindings_[index].action;
    action();
}

// True means the decision has been made here and stops the signal; false leaves it to other
// handlers and the engine's default. Both callbacks return true to keep the engine from going on.
bool WebviewWindow::decide(WebKitPolicyDecision* decision, int type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && on_navigation_requested) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (!uri || !on_navigation_requested(uri)) return false;
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !on_main_response) return false;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Answers for subframes and for parts of the page pass without being reported.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return false;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    if (!response) return false;
    MainResponse answer;
    const char* uri = webkit_uri_response_get_uri(response);
    answer.url = uri ? uri : "";
    answer.status = static_cast<int>(webkit_uri_response_get_status_code(response));
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        // The length is set only if the server declared one; a chunked answer leaves the field at
        // its default.
        if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
            answer.content_length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
        if (const char* retry = soup_message_headers_get_one(headers, "Retry-After")) answer.retry_after = retry;
    }
    if (!on_main_response(answer)) return false;
    webkit_policy_decision_ignore(decision);
    return true;
}

void WebviewWindow::ask_page() {
    // One question at a time: further presses while one is open neither queue scripts nor restart
    // the time limit.
    if (!webview_ || question_out_) return;
    question_out_ = true;
    // The number tells a late answer from a current one. If the process goes while question 1 is
    // open, the next press asks question 2, and a callback still arriving for 1 is ignored.
    std::uint64_t question = ++question_;
    using Weak = std::weak_ptr<WebviewWindow>;
    // The smallest script there is: it changes nothing, and its answer comes
    // only from a web process that runs.
    webkit_web_view_evaluate_javascript(
        webview_, "0", 1, nullptr, nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
            // Takes ownership of the pair, so it is freed even if the window object has gone. The
            // weak pointer keeps a pending question from holding the window alive.
            std::unique_ptr<std::pair<Weak, std::uint64_t>> asked(static_cast<std::pair<Weak, std::uint64_t>*>(data));
            if (auto self = asked->first.lock()) self->answered(asked->second);
        },
        new std::pair<Weak, std::uint64_t>(weak_from_this(), question));
    // The timer carries a bare pointer to this object, so it has to be removed before the object
    // goes; answered, on_destroyed and the destructor each do so.
    question_timer_ = g_timeout_add(
        kAnswerLimitMs,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<WebviewWindow*>(data);
            // Returning G_SOURCE_REMOVE ends the source, so its id is forgotten first and nobody
            // tries to remove it again.
            self->question_timer_ = 0;
            self->question_overdue_ = true;
            self->report_responsiveness();
            return G_SOURCE_REMOVE;
        },
        this);
}

void WebviewWindow::answered(std::uint64_t question) {
    if (question != question_ || !question_out_) return;
    question_out_ = false;
    if (question_timer_) g_source_remove(question_timer_);
    question_timer_ = 0;
    // Only an answer that came too late changes anything to report. A press answered after 1 s
    // says nothing; one answered after 4 s was reported as unresponsive at 3 s and is now checked
    // again.
    if (std::exchange(question_overdue_, false)) report_responsiveness();
}

// Joins the engine's own check and the overdue question into one state and reports only its
// changes. If both find the process hung, the callback hears it once, and hears of recovery only
// when both have cleared.
void WebviewWindow::report_responsiveness() {
    bool responsive = web_process_responsive();
    if (responsive == reported_responsive_) return;
    reported_responsive_ = responsive;
    if (on_responsiveness_changed) on_responsiveness_changed(responsive);
}

// The window's handlers go with the connections, the last members.
WebviewWindow::~WebviewWindow() {
    if (question_timer_) g_source_remove(question_timer_);
}

// The object can outlive its GTK window. Null pointers make later calls return an error or do
// nothing instead of reaching for destroyed widgets.
void WebviewWindow::on_destroyed() {
    window_ = nullptr;
    webview_ = nullptr;
    menu_bar_ = nullptr;
    box_ = nullptr;
    trigger_.clear();
    if (question_timer_) g_source_remove(question_timer_);
    // Zeroed so that the destructor does not remove the same source a second time.
    question_timer_ = 0;
    if (page_) page_->close();
}

// Closes the previous page's context before making a new one, so work begun for the old page is
// not taken for the new one's. The context gets a weak pointer and does not keep the window alive.
void WebviewWindow::begin_page() {
    if (page_) page_->close();
    page_ = std::make_shared<PageContext>(weak_from_this());
}

Result<void> WebviewWindow::navigate(std::string_view url) {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    // A string_view need not end in a null byte, so it is copied into a string for the C call.
    webkit_web_view_load_uri(webview_, std::string(url).c_str());
    return {};
}

Result<void> WebviewWindow::reload() {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    webkit_web_view_reload(webview_);
    return {};
}

Result<void> WebviewWindow::go_back() {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    // With no earlier entry in the history this does nothing and still succeeds.
    if (webkit_web_view_can_go_back(webview_)) webkit_web_view_go_back(webview_);
    return {};
}

// Loads an address in place of the current history entry, so going back skips the replaced page.
// Where no running document can do that, it falls back to an ordinary navigation, which adds an
// entry.
Result<void> WebviewWindow::replace_with(std::string_view url) {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    // Only a document that is there and runs can replace itself.
    if (loading() || !web_process_responsive() || this->url().empty()) return navigate(url);
    // Dumping the address as JSON quotes it for JavaScript: a double quote inside becomes \" and
    // cannot end the string early.
    std::string script = "location.replace(" + nlohmann::json(std::string(url)).dump() + ");";
    webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
}

Result<void> WebviewWindow::stop_loading() {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    webkit_web_view_stop_loading(webview_);
    return {};
}

Result<void> WebviewWindow::go_forward() {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    if (webkit_web_view_can_go_forward(webview_)) webkit_web_view_go_forward(webview_);
    return {};
}

bool WebviewWindow::loading() const {
    return webview_ && webkit_web_view_is_loading(webview_);
}

bool WebviewWindow::web_process_responsive() const {
    // A closed window counts as responsive, so it is not reported as hung.
    return !webview_ || (webkit_web_view_get_is_web_process_responsive(webview_) && !question_overdue_);
}

// A minimised window can still be mapped, so the state of its GdkWindow is checked too.
bool WebviewWindow::visible() const {
    if (!window_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return false;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    return gdk_window && !(gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
}

void WebviewWindow::terminate_web_process() {
    // The end comes back through the web-process-terminated handler, as
    // WebProcessExit::terminated.
    if (webview_) webkit_web_view_terminate_web_process(webview_);
}

// Success means only that the script was handed to the engine; its result and any error it throws
// are not collected.
Result<void> WebviewWindow::eval(const std::string& script) {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
}

Result<void> WebviewWindow::set_zoom(double factor) {
    if (!webview_) return fail("window `" + label_ + "` is closed");
    // Written as a negation so that NaN, which fails every comparison, is refused along with zero
    // and negative factors.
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

// Replaces the bar and destroys the old one; null just removes it.
void WebviewWindow::set_menu_bar(GtkWidget* menu_bar) {
    if (!box_) return;
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    menu_bar_ = menu_bar;
    if (menu_bar_) {
        gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
        gtk_widget_show_all(menu_bar_);
    }
}

void WebviewWindow::pack_above(GtkWidget* widget) {
    if (!box_) return;
    // Packed from the start after the menu bar: between it and the page.
    gtk_box_pack_start(GTK_BOX(box_), widget, FALSE, FALSE, 0);
}

void WebviewWindow::pack_below(GtkWidget* widget) {
    if (!box_) return;
    // The webview was packed first from the end: the first child in the
    // list is the one nearest the bottom.
    gtk_box_pack_end(GTK_BOX(box_), widget, FALSE, FALSE, 0);
    // The latest widget ends up lowest: after A and then B, the order from the bottom is B, A,
    // page.
    gtk_box_reorder_child(GTK_BOX(box_), widget, 0);
}

void WebviewWindow::deliver_menu_event(const MenuEvent& event) {
    // Copied: a handler may register another handler.
    auto handlers = menu_handlers_;
    // A handler registered during this loop first hears the next event.
    for (auto& handler : handlers) handler(*this, event);
}

}  // namespace shell
