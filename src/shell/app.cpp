/*
 * Runs the application: Builder collects components, hooks and schemes into an App, and run()
 * starts the components, GTK and the windows, then blocks in the GLib main loop until it is told
 * to quit. A page call arrives as a script message on a window's view, goes through dispatch(),
 * which decides who may handle it, and is answered through a Responder that wraps WebKit's reply
 * object. Quitting, exiting and restarting all meet at main_loop_, which is set only while run()
 * has a loop. Once that loop ends, run() does the exit clean-up and, if a restart was asked for,
 * spawns the new process.
 */
#include "shell/app.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "shell/bridge_message.h"
#include "shell/core_components.h"
#include "shell/downloads.h"
#include "shell/embedded_scripts.h"
#include "shell/notifications.h"
#include "shell/page_close.h"
#include "shell/popup_windows.h"
#include "shell/script_text.h"
#include "shell/spelling.h"
#include "shell/webview_window.h"
#include "shell/z85.h"
#include "startup/process_environment.h"

namespace shell {
namespace {

// The shell's own asset address, which pages of this program never load.
constexpr const char* kAssetScheme = "shell";
constexpr const char* kAssetHost = "localhost";
constexpr const char* kMessageHandler = "bridge";

// An empty variable counts as unset, so XDG_DATA_HOME="" falls through to HOME, and GLib decides
// only when both are missing. The result is the shared base directory; create_windows() appends
// the application's identifier.
std::string user_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share";
    return g_get_user_data_dir();
}

// Same fallback order as user_data_dir(), so data and cache follow the same rules when only some
// of the variables are set.
std::string user_cache_dir() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache";
    return g_get_user_cache_dir();
}

// The bridge's page scripts name the global object through this token.
std::string with_bridge_global(std::string script, const std::string& global) {
    // The search goes on behind the inserted text: a global name that itself held the token would
    // otherwise be replaced again without end. The 10 is the token's length.
    for (std::size_t at = script.find("__BRIDGE__"); at != std::string::npos; at = script.find("__BRIDGE__", at)) {
        script.replace(at, 10, global);
        at += global.size();
    }
    return script;
}

// Injected into the top frame only and before the document's own scripts run, so a page finds the
// bridge from its first line. The two null lists mean no address is filtered out. The manager
// keeps its own reference, hence the unref here.
void add_script(WebKitUserContentManager* manager, const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// Turns a window's configured entry into the address to load. An entry that parses as a full URL
// is used unchanged; anything else is resolved against the base as a relative reference, so with a
// base path of /a/b the entry "c" gives /a/c. If that fails, the base is loaded.
std::string resolve_start_url(const std::string& base, const std::string& entry) {
    // The entry "index.html" stands for the base itself and is never requested.
    if (entry == "index.html" || entry.empty()) return base;
    if (Url::parse(entry)) return entry;
    GError* error = nullptr;
    char* joined = g_uri_resolve_relative(base.c_str(), entry.c_str(), G_URI_FLAGS_NONE, &error);
    if (!joined) {
        g_clear_error(&error);
        return base;
    }
    std::string out = joined;
    g_free(joined);
    return out;
}

// A page call's pending reply. It is answered, and let go, on the main thread,
// whichever thread drops the last reference to the holder.
class ReplyHolder {
public:
    // Takes a reference of its own, because the reply is usually sent after the signal handler
    // that delivered it has returned.
    explicit ReplyHolder(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
    ReplyHolder(const ReplyHolder&) = delete;
    ReplyHolder& operator=(const ReplyHolder&) = delete;
    ~ReplyHolder() { release(); }

    // Sends `text` as the page's result, or nothing usable when it is null (the
    // call was dropped), and releases the reply. Main thread only.
    void answer(const char* text) {
        // After the first call reply_ is null, so a second answer sends nothing.
        if (reply_ && text) {
            // An answer made after the signal needs a context that is still
            // alive: one, made at the first answer and kept for the process.
            static JSCContext* reply_context = jsc_context_new();
            JSCValue* value = jsc_value_new_string(reply_context, text);
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        }
        release();
    }

private:
    // Clearing the pointer makes this repeatable: answer() calls it, and the destructor calls it
    // again without a second unref.
    void release() {
        if (reply_) webkit_script_message_reply_unref(reply_);
        reply_ = nullptr;
    }
    WebKitScriptMessageReply* reply_;
};

}  // namespace

// In an AppImage /proc/self/exe points into a mount that lives only as long as the process, so the
// path of the image file itself is preferred; relaunch() needs a path that still exists
// afterwards. The error overload of canonical() is used so that a failure comes back as a Result
// and not as an exception.
Result<std::string> process_image_path() {
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return std::string(image);
    std::error_code error;
    auto path = std::filesystem::canonical("/proc/self/exe", error);
    if (error) return fail(error.message());
    return path.string();
}

// ---- App ------------------------------------------------------------------

std::shared_ptr<WebviewWindow> App::window(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

// Returns a snapshot of shared pointers, so a caller may run code that changes windows_ while it
// walks the list. Windows that are no longer alive are not filtered out.
std::vector<std::shared_ptr<WebviewWindow>> App::windows() const {
    std::vector<std::shared_ptr<WebviewWindow>> out;
    for (const auto& [label, window] : windows_) out.push_back(window);
    return out;
}

// Reaches the windows that exist now; those made later pick the menu up in create_windows(). A
// window with a menu of its own keeps it in both places.
void App::set_menu(Menu menu) {
    menu_ = std::move(menu);
    for (auto& [label, window] : windows_)
        if (window->alive() && !window->has_own_menu()) window->set_menu_bar(menu_->build_menu_bar(*window));
}

void App::on_menu_event(AppMenuHandler handler) { menu_handlers_.push_back(std::move(handler)); }

void App::deliver_menu_event(const MenuEvent& event) {
    // Works on a copy because a handler may register another one, which would invalidate the
    // iteration. A handler added during an event is first called for the next event.
    auto app_handlers = menu_handlers_;
    for (auto& handler : app_handlers) handler(*this, event);
    for (auto& window : windows()) window->deliver_menu_event(event);
}

// Ends the loop without asking the pages, unlike quit(). The status is stored first, since run()
// returns it after the loop has ended. The loop pointer is tested on the main thread, where run()
// also clears it, so the loop cannot be released between the test and the quit.
void App::exit(int status) {
    exit_status_ = status;
    run_on_main([this] {
        if (main_loop_) g_main_loop_quit(static_cast<GMainLoop*>(main_loop_.load()));
    });
}

void App::quit() {
    // Every page is asked first (its beforeunload), then running downloads.
    close_all_pages(*this, [this](bool closed) {
        // If the closing is refused, closed is false and the application simply goes on running.
        // The loop is looked up again here because the answer may come much later than the
        // request.
        if (closed && main_loop_) g_main_loop_quit(static_cast<GMainLoop*>(main_loop_.load()));
    });
}

void App::run_exit_clean_up() {
    // The exchange lets just the first caller through, whether that is run() or restart(), so
    // on_exit is not repeated. The program's components go first, while the core ones have not yet
    // had their on_exit.
    if (clean_up_done_.exchange(true)) return;
    for (auto& component : components_) component->on_exit(*this);
    for (auto& component : core_components_) component->on_exit(*this);
}

// Does not return to its caller. From another thread with the loop running, it quits the loop and
// leaves clean-up and relaunch to run(), which sees restart_requested_; the flag is therefore set
// before the quit. On the main thread run() cannot go on while this call is on the stack, so the
// same steps are done here, in the same order: clean-up first, then the new process.
void App::restart() {
    restart_requested_ = true;
    exit_status_ = 0;
    GMainContext* context = g_main_context_default();
    if (!on_main_thread() && main_loop_ && g_main_loop_is_running(static_cast<GMainLoop*>(main_loop_.load()))) {
        run_on_main([this] { g_main_loop_quit(static_cast<GMainLoop*>(main_loop_.load())); });
        g_main_context_wakeup(context);
    } else {
        // No loop to hand the exit to: do its work from here.
        run_exit_clean_up();
        Builder::relaunch(*this);
        // _Exit neither flushes stdio buffers nor runs static destructors, so pending output has
        // to be written first.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // Parks the calling thread until the process ends, so that nothing after the call runs while
    // the main thread winds down.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Decides on one page call and hands it to a component or to the program's command handler. The
// verdict has four forms: ToComponent, ToProgram, Rejected with a message for the page, and
// Dropped, which is only logged. A message that does not parse is left without an answer.
void App::dispatch(const std::string& message, WebviewWindow& window, std::shared_ptr<Responder> responder) {
    auto parsed = parse_bridge_message(message);
    if (!parsed) return;
    std::string& key = parsed->key;
    std::string& full_name = parsed->command;
    nlohmann::json& args = parsed->args;
    // Judged by the document that is running, not by the view's address,
    // which names a load's target from the moment the load starts.
    std::shared_ptr<PageContext> page = window.page();
    std::string page_url = page ? page->address() : std::string();

    BridgeCall call{full_name, window.label(), window.label(), key};
    Decision decision = decide_call(context_.access, caller_origins_, invoke_key_, call, page_url);
    // The call may come from a popup of this window: it must be allowed for each of their pages too.
    for (const auto& popup_url : popup_page_addresses(window.gtk_window())) {
        Decision narrowed = decide_call(context_.access, caller_origins_, invoke_key_, call, popup_url);
        // Only a rejection replaces the verdict reached for the window's own page; a popup address
        // that would be allowed more never widens it.
        if (std::holds_alternative<decision::Rejected>(narrowed)) decision = std::move(narrowed);
    }
    // Arguments that could not be read are reported only for a call that would otherwise go
    // through, so a dropped or rejected call keeps its own outcome.
    if (parsed->unreadable && !std::holds_alternative<decision::Dropped>(decision) &&
        !std::holds_alternative<decision::Rejected>(decision)) {
        responder->reject(*parsed->unreadable);
        return;
    }

    Invocation invocation{full_name, {}, std::move(args), window.label(), window.label(), page_url,
                          nlohmann::json::object(), this, page, responder};
    if (auto* to_component = std::get_if<decision::ToComponent>(&decision)) {
        invocation.command = to_component->command;
        invocation.global_scope = {{"allow", to_component->global_scope.allow}, {"deny", to_component->global_scope.deny}};
        // Core components are searched first, so one of them wins over a program component of the
        // same name. The first match settles the call: if its handle() returns false the page gets
        // the not-found text, and no later component is tried.
        for (auto* list : {&core_components_, &components_}) {
            for (auto& component : *list) {
                if (component->name() == to_component->component) {
                    if (component->handle(invocation)) return;
                    responder->reject(not_found_text(to_component->command));
                    return;
                }
            }
        }
        responder->reject(not_found_text(to_component->command));
    } else if (auto* to_program = std::get_if<decision::ToProgram>(&decision)) {
        invocation.command = to_program->command;
        // The channel fetch command is held back from the program's handler and ends as not found,
        // just like a command the handler declines by returning false.
        if (command_handler_ && to_program->command != channel_fetch_command && command_handler_(invocation)) return;
        responder->reject(not_found_text(full_name));
    } else if (auto* rejected = std::get_if<decision::Rejected>(&decision)) {
        responder->reject(rejected->message);
    } else if (!page) {
        // Without a page there is nothing to keep a count on, so each such call writes its own
        // line.
        std::cerr << invoke_key_mismatch_line << std::endl;
    } else if (page->count_key_mismatch()) {
        // Any frame can post here as often as it likes: one line per document,
        // and the count of the rest when the document goes.
        std::cerr << invoke_key_mismatch_line << std::endl;
        // The first mismatch has been printed already, so the summary leaves it out: 5 mismatches
        // give one line now and a summary of 4 at the close, while a single one gives no summary.
        // The page is captured as a plain pointer because a shared one, kept in the page's own
        // close handler, would hold the page alive.
        page->on_close([page = page.get()] {
            if (auto more = page->key_mismatches() - 1) std::cerr << invoke_key_mismatch_summary(more) << std::endl;
        });
    }
    // A dropped call's responder goes unanswered, which leaves the page's promise pending.
}

// ---- Builder --------------------------------------------------------------

Builder::Builder(std::vector<std::string> args) : app_(new App()) {
    app_->args_ = std::move(args);
    // Found once at the start and kept as a Result: a failure does not stop the program, it only
    // turns relaunch() into a no-op.
    app_->image_path_ = process_image_path();
    app_->invoke_key_ = make_invoke_key();
    app_->core_components_ = core_components();
}

Builder& Builder::component(std::unique_ptr<Component> component) {
    app_->components_.push_back(std::move(component));
    return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
    app_->command_handler_ = std::move(handler);
    return *this;
}

// Must be called before run(), which reads the names for the origin check and the handlers for
// registration with WebKit. The name is copied into the first list before it is moved into the
// second.
Builder& Builder::uri_scheme(std::string scheme, SchemeHandler handler) {
    app_->custom_schemes_.push_back(scheme);
    app_->schemes_.emplace_back(std::move(scheme), std::move(handler));
    return *this;
}

Builder& Builder::page_load_hook(PageLoadHook hook) {
    app_->page_load_hook_ = std::move(hook);
    return *this;
}

Builder& Builder::startup_hook(StartupHook hook) {
    startup_hook_ = std::move(hook);
    return *this;
}

// Optional: without a policy permissions_ stays null, and create_windows() attaches no gate to the
// web context or the windows.
Builder& Builder::permission_policy(PermissionPolicy policy) {
    app_->permissions_ = std::make_unique<PermissionGate>(std::move(policy));
    return *this;
}

void Builder::relaunch(App& app) {
    if (!app.image_path_) return;
    std::vector<std::string> args{*app.image_path_};
    // The first stored argument is the name the program was started under and gives way to the
    // image path: {"app", "--x"} becomes {image path, "--x"}. With no stored arguments the offset
    // is 0, which keeps the range valid.
    args.insert(args.end(), app.args_.begin() + (app.args_.empty() ? 0 : 1), app.args_.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn;
    // the list has to end in a null pointer.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    startup::ChildEnvironment environment;
    // In a session of its own: when this process leads a terminal's session,
    // its exit hangs up everything left in it, the new process included.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // Not waited for: the new process outlives this one.
    (void)posix_spawn(&pid, args[0].c_str(), nullptr, &attributes, argv.data(), environment.envp());
    posix_spawnattr_destroy(&attributes);
}

// Leaves at once with status 101: no destructors run and no component gets its on_exit. Used for
// failures after GTK is up, whereas earlier ones are returned from run() to its caller.
[[noreturn]] static void setup_failed(const std::string& message) {
    std::cerr << "Failed to setup app: " << message << std::endl;
    std::_Exit(101);
}

Result<int> Builder::run(AppContext context) {
    App& app = *app_;
    app.context_ = std::move(context);
    app.caller_origins_ = {kAssetScheme, kAssetHost, std::nullopt, app.custom_schemes_};
    if (auto origin = Url::parse(app.context_.web_origin)) app.caller_origins_.web_origin = *origin;
    // Between 2 and 4 workers: 3 hardware threads give 3 and 16 give 4. hardware_concurrency() may
    // return 0 when the number is unknown, which gives 2.
    app.workers_ = std::make_unique<WorkerPool>(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));

    // Components first: the single-instance check must run before anything slow.
    for (auto& component : app.components_) {
        std::string name(component->name());
        auto it = app.context_.component_settings.find(name);
        // A component with no entry in the settings gets a null pointer, which lets it tell "not
        // configured" from an empty configuration. Since this loop comes before gtk_init_check,
        // initialize() cannot build GTK widgets yet.
        const nlohmann::json* settings = it == app.context_.component_settings.end() ? nullptr : &it->second;
        if (auto initialised = component->initialize(app, settings); !initialised)
            return fail("failed to initialize plugin `" + name + "`: " + initialised.error().message);
    }

    // Past the single-instance check: only a process that opens windows needs them.
    startup::open_gl_driver_libraries();
    if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize GTK: cannot open display");
    set_menu_event_sink([&app](const MenuEvent& event) { app.deliver_menu_event(event); });
    set_quit_handler([&app] { app.quit(); });

    // Before the startup hook, so that the hook finds the windows in place and a menu it sets
    // reaches them through set_menu().
    if (auto created = app.create_windows(); !created) setup_failed(created.error().message);

    if (startup_hook_) {
        if (auto started = startup_hook_(app); !started)
            setup_failed("error encountered during setup hook: " + started.error().message);
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    app.main_loop_ = loop;
    // The loop is normally ended by the destroy handler of the last window. With no live window
    // left that signal will not come, and running the loop would block for good.
    if (app.windows_.empty() || std::ranges::none_of(app.windows_, [](auto& w) { return w.second->alive(); }))
        g_main_loop_quit(loop);
    else
        g_main_loop_run(loop);
    // Cleared before the unref, so that a component calling exit() or quit() from on_exit finds no
    // loop instead of a released one.
    app.main_loop_ = nullptr;
    g_main_loop_unref(loop);

    app.run_exit_clean_up();
    if (app.restart_requested_) {
        relaunch(app);
        return 0;
    }
    return app.exit_status_;
}

// Builds the web context that all windows share, then each configured window with its scripts,
// bridge and signal handlers. Whatever hangs on the context is attached before the first view
// exists, and whatever hangs on a view before its load starts, so no page runs without them.
Result<void> App::create_windows() {
    std::string data_dir = user_data_dir() + "/" + context_.identifier;
    std::string cache_dir = user_cache_dir() + "/" + context_.identifier;
    // Succeeds when the directory already exists; mode 0700 applies only to directories created
    // here, keeping cookies and site data from other users of the machine.
    if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0)
        return fail("failed to create webview data directory " + data_dir + ": " + g_strerror(errno));

    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    web_context_ = web_context;
    // Without this the cookie jar lives in memory only and every restart signs the user out.
    std::string cookies = data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(data_manager);
    attach_downloads(*this, web_context);
    enable_spell_checking(web_context);
    if (permissions_) permissions_->attach(web_context);
    const Icon* icon = context_.window_icon ? &*context_.window_icon : nullptr;
    // Without a window icon the notifications get an empty pixel buffer and a size of 0 by 0.
    notifications_ = std::make_unique<DesktopNotifications>(context_.product_name, icon ? icon->rgba : std::vector<unsigned char>{},
                                                            icon ? icon->width : 0, icon ? icon->height : 0);

    // The certificate is accepted for the listed hosts only; other hosts keep the normal TLS
    // checks. Text that does not parse as PEM adds no exception and does not stop the start.
    if (!context_.trusted_cert_pem.empty()) {
        GError* error = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_pem(context_.trusted_cert_pem.c_str(), -1, &error);
        if (cert) {
            for (const auto& host : context_.trusted_cert_hosts)
                webkit_web_context_allow_tls_certificate_for_host(web_context, cert, host.c_str());
            g_object_unref(cert);
        }
        g_clear_error(&error);
    }

    for (auto& [scheme, handler] : schemes_) {
        // WebKit keeps this copy for as long as the scheme is registered and frees it through the
        // destroy callback below.
        auto* heap = new SchemeHandler(handler);
        webkit_web_context_register_uri_scheme(
            web_context, scheme.c_str(),
            [](WebKitURISchemeRequest* request, gpointer data) {
                const auto& handle = *static_cast<SchemeHandler*>(data);
                SchemeResponse answer = handle(webkit_uri_scheme_request_get_uri(request));
                // g_bytes_new copies the body, so the stream stays readable after answer is gone
                // at the end of this callback.
                GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
                GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
                WebKitURISchemeResponse* response =
                    webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
                webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
                SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
                for (const auto& [name, value] : answer.headers) {
                    soup_message_headers_append(headers, name.c_str(), value.c_str());
                    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
                        char* mime = g_strndup(value.c_str(), value.find(';'));
                        webkit_uri_scheme_response_set_content_type(response, g_strstrip(mime));
                        g_free(mime);
                    }
                }
                // Takes over the headers, which is why they are not released below like the
                // response, the stream and the bytes.
                webkit_uri_scheme_response_set_http_headers(response, headers);
                webkit_uri_scheme_request_finish_with_response(request, response);
                g_object_unref(response);
                g_object_unref(stream);
                g_bytes_unref(bytes);
            },
            heap, [](gpointer data) { delete static_cast<SchemeHandler*>(data); });
    }

    for (const auto& config : context_.windows) {
        if (!config.create) continue;
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        std::string key_literal = to_script_literal(invoke_key_);
        std::string core = with_bridge_global(std::string(scripts::core()), context_.bridge_global);
        // The core script must contain the key token, because the result of find() goes straight
        // into replace(), which throws when there is no match. Only the first occurrence is filled
        // in; 14 is the token's length.
        core.replace(core.find("__INVOKE_KEY__"), 14, key_literal);
        add_script(content, core);
        add_script(content, with_bridge_global(std::string(scripts::core_apis()), context_.bridge_global));
        add_script(content, with_bridge_global(std::string(scripts::native_ui_apis()), context_.bridge_global));
        for (const auto& script : context_.global_scripts) add_script(content, script);
        for (const auto& script : extra_scripts_) add_script(content, script);
        if (config.zoom_hotkeys_enabled)
            add_script(content, with_bridge_global(std::string(scripts::zoom_hotkeys()), context_.bridge_global));
        // The name registered here has to match the detail after "::" in the signal connected
        // below, or the page's calls reach no handler.
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                  "user-content-manager", content, nullptr));
        g_object_unref(content);
        if (!startup::has_gpu_render_node())
            webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(gtk_window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(gtk_window), config.width, config.height);
        if (config.maximized) gtk_window_maximize(GTK_WINDOW(gtk_window));
        if (context_.window_icon && !context_.window_icon->rgba.empty()) {
            const Icon& icon = *context_.window_icon;
            GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
            // Expects tightly packed RGBA with 8 bits a channel, so a row takes width times 4
            // bytes: 128 for an icon 32 pixels wide. The buffer must hold height such rows.
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                          icon.width * 4);
            gtk_window_set_icon(GTK_WINDOW(gtk_window), pixbuf);
            g_object_unref(pixbuf);
            g_bytes_unref(pixels);
        }

        auto window = std::make_shared<WebviewWindow>(config.label, GTK_WINDOW(gtk_window), view);
        // Gives the window a page context before any document has committed; each commit then
        // replaces it in the load-changed handler.
        window->begin_page();
        windows_[config.label] = window;
        if (permissions_) permissions_->watch(window);
        notifications_->follow(window);

        // The signal handlers get weak references, so they do not prolong the window's life, and a
        // signal that arrives after its end is ignored.
        std::weak_ptr<WebviewWindow> weak = window;
        g_signal_connect_data(
            content, "script-message-with-reply-received::bridge",
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) -> gboolean {
                auto& weak_window = *static_cast<std::weak_ptr<WebviewWindow>*>(data);
                auto window = weak_window.lock();
                if (!window || !jsc_value_is_string(message)) return FALSE;
                char* text = jsc_value_to_string(message);
                std::string body = text ? text : "";
                g_free(text);
                auto holder = std::make_shared<ReplyHolder>(reply);
                auto responder = std::make_shared<Responder>(
                    [holder](std::optional<std::string> value, std::optional<std::string> error) {
                        // Three outcomes: neither value nor error drops the call, an error wins if
                        // both are set, and a value is pasted in as it is. The value must
                        // therefore be serialised JSON already: {"n":1} becomes {"ok":{"n":1}}.
                        // Invalid UTF-8 in an error text is replaced, because dump() would throw
                        // on it by default.
                        if (!value && !error) return holder->answer(nullptr);  // dropped
                        std::string text =
                            error ? nlohmann::json{{"err", *error}}.dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace)
                                  : "{\"ok\":" + *value + "}";
                        holder->answer(text.c_str());
                    });
                App* app = static_cast<App*>(g_object_get_data(G_OBJECT(window->webview()), "shell-app"));
                app->dispatch(body, *window, std::move(responder));
                // TRUE tells WebKit that the reply is taken care of, even if it is sent later; the
                // holder's reference keeps it valid until then.
                return TRUE;
            }),
            new std::weak_ptr<WebviewWindow>(weak),
            [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WebviewWindow>*>(data); },
            GConnectFlags(0));
        g_object_set_data(G_OBJECT(view), "shell-app", this);

        g_signal_connect_data(
            view, "load-changed",
            G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                auto window = static_cast<std::weak_ptr<WebviewWindow>*>(data)->lock();
                if (!window) return;
                App* app = static_cast<App*>(g_object_get_data(G_OBJECT(view), "shell-app"));
                const char* uri = webkit_web_view_get_uri(view);
                if (event == WEBKIT_LOAD_COMMITTED) {
                    // The order matters: the new page context comes first, then its address, by
                    // which dispatch() judges calls, and the hook last, so that it sees the new
                    // page and not the one being left.
                    window->begin_page();
                    window->page()->set_address(uri ? uri : "");
                    if (app->page_load_hook_) app->page_load_hook_(*window, {uri ? uri : "", LoadPhase::started});
                } else if (event == WEBKIT_LOAD_FINISHED) {
                    // WebKit also reports a finished load after a failed one, so this phase alone
                    // does not mean that the page loaded.
                    if (app->page_load_hook_) app->page_load_hook_(*window, {uri ? uri : "", LoadPhase::finished});
                }
            }),
            new std::weak_ptr<WebviewWindow>(weak),
            [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WebviewWindow>*>(data); },
            GConnectFlags(0));

        g_signal_connect(gtk_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             // The application ends with its last window.
                             App* app = static_cast<App*>(data);
                             // Relies on alive() being false already for the window that is going.
                             // A window destroyed before the loop exists is caught by the check in
                             // run().
                             bool any_alive = std::ranges::any_of(app->windows_, [](auto& w) { return w.second->alive(); });
                             if (!any_alive && app->main_loop_) g_main_loop_quit(static_cast<GMainLoop*>(app->main_loop_.load()));
                         }),
                         this);

        download_unshowable_responses(view);
        open_popups_from(*this, *window);
        close_through_page(*this, *window);
        confirm_leaving_in_dialog(view);

        if (menu_ && !window->has_own_menu()) window->set_menu_bar(menu_->build_menu_bar(*window));
        // Shown before the load starts: the window manager maps and sizes the
        // window while WebKit starts its web process.
        gtk_widget_show_all(gtk_window);
        webkit_web_view_load_uri(view, resolve_start_url(context_.web_origin, config.url).c_str());
    }
    return {};
}

}  // namespace shell
