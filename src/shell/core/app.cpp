#include "shell/core/app.h"

#include <gtk/gtk.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "shell/base/bridge_message.h"
#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/process_image.h"
#include "shell/base/user_directories.h"
#include "shell/bridge/bridge_documents.h"
#include "shell/bridge/script_text.h"
#include "shell/components/components.h"
#include "shell/embedded_files.h"
#include "shell/services/downloads.h"
#include "shell/services/notifications.h"
#include "shell/services/spelling.h"
#include "shell/window/page_close.h"
#include "shell/window/popup_windows.h"
#include "shell/window/webview_window.h"
#include "shell/window/window_setup.h"
#include "startup/process_environment.h"

namespace shell {
namespace {

// The shell's own asset address, which pages of this program never load.
constexpr const char* kAssetScheme = "shell";
constexpr const char* kAssetHost = "localhost";

// With no home directory at all, under "/" as GLib would have it.
std::string user_data_dir() {
    return user_directory(UserDirectory::data).value_or("/.local/share");
}

std::string user_cache_dir() {
    return user_directory(UserDirectory::cache).value_or("/.cache");
}

// WebKit's boxed values, which are not GObjects.
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, FreeWith<webkit_script_message_reply_unref>>;

// A page call's pending reply, the JavaScript context of the message it
// answers and the document that sent it. The reply's value is made in that
// context, the engine's own, which lives exactly as long as the reply; a
// reply to a document that has gone is let go without a value. It is
// answered, and let go, on the main thread, whichever thread drops the last
// reference to the holder.
class ReplyHolder {
public:
    ReplyHolder(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<PageContext> page)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(GObjectPtr<JSCContext>::ref(context)),
          page_(std::move(page)) {}

    // Sends `text` as the page's result, or nothing usable when it is null (the
    // call was dropped), and releases the reply. Main thread only.
    void answer(const char* text) {
        auto page = page_.lock();
        if (reply_ && text && context_ && page && page->open()) {
            auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context_.get(), text));
            webkit_script_message_reply_return_value(reply_.get(), value.get());
        }
        reply_.reset();
        context_.reset();
    }

private:
    ScriptReplyPtr reply_;
    GObjectPtr<JSCContext> context_;
    std::weak_ptr<PageContext> page_;
};

// The page's text message as the bridge's JSON reply goes back: {"ok": value} or {"err": text}.
std::shared_ptr<Responder> reply_responder(WebKitScriptMessageReply* reply, JSCContext* context,
                                           std::weak_ptr<PageContext> page) {
    auto holder = std::make_shared<ReplyHolder>(reply, context, std::move(page));
    return std::make_shared<Responder>([holder](std::optional<std::string> value, std::optional<std::string> error) {
        if (!value && !error) return holder->answer(nullptr);  // dropped
        std::string text =
            error ? nlohmann::json{{"err", *error}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  : "{\"ok\":" + *value + "}";
        holder->answer(text.c_str());
    });
}

}  // namespace

std::string with_bridge_global(std::string_view script, std::string_view global) {
    return fill_script("of the bridge", script, {{"BRIDGE", global}});
}

Result<std::string> process_image_path() {
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return std::string(image);
    return process_image_file();
}

// ---- App ------------------------------------------------------------------

std::shared_ptr<WebviewWindow> App::window(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WebviewWindow>> App::windows() const {
    std::vector<std::shared_ptr<WebviewWindow>> out;
    for (const auto& [label, window] : windows_) out.push_back(window);
    return out;
}

void App::set_menu(Menu menu) {
    menu_ = std::move(menu);
    for (auto& [label, window] : windows_)
        if (window->alive() && !window->has_own_menu()) window->set_menu_bar(menu_->build_menu_bar(*window));
}

Subscription App::on_menu_event(AppMenuHandler handler) {
    std::uint64_t id = next_menu_handler_++;
    menu_handlers_.emplace_back(id, std::move(handler));
    return {id, [this, id] { std::erase_if(menu_handlers_, [id](const auto& entry) { return entry.first == id; }); }};
}

void App::keep(Subscription subscription) {
    kept_subscriptions_.push_back(std::move(subscription));
}

void App::deliver_menu_event(const MenuEvent& event) {
    auto app_handlers = menu_handlers_;
    for (auto& [id, handler] : app_handlers) handler(*this, event);
    for (auto& window : windows()) window->deliver_menu_event(event);
}

void App::exit(int status) {
    exit_status_ = status;
    run_on_main([this] {
        if (main_loop_) g_main_loop_quit(static_cast<GMainLoop*>(main_loop_.load()));
    });
}

void App::quit() {
    // Every page is asked first (its beforeunload), then running downloads.
    close_all_pages(*this, [this](bool closed) {
        if (closed && main_loop_) g_main_loop_quit(static_cast<GMainLoop*>(main_loop_.load()));
    });
}

void App::run_exit_clean_up() {
    if (clean_up_done_.exchange(true)) return;
    for (auto& component : components_) component->on_exit(*this);
    for (auto& component : core_components_) component->on_exit(*this);
}

void App::restart() {
    restart_requested_ = true;
    exit_status_ = 0;
    if (!on_main_thread() && main_loop_ && g_main_loop_is_running(static_cast<GMainLoop*>(main_loop_.load()))) {
        // Builder::run runs the clean-up and starts the new image once the loop has ended.
        run_on_main([this] { g_main_loop_quit(static_cast<GMainLoop*>(main_loop_.load())); });
        g_main_context_wakeup(g_main_context_default());
        return;
    }
    // No loop to hand the exit to: do its work from here.
    run_exit_clean_up();
    Builder::relaunch(*this);
    std::fflush(nullptr);
    std::_Exit(0);
}

void App::receive(std::string_view message, WebviewWindow& window, WebKitScriptMessageReply* reply,
                  JSCContext* context) {
    // Only the bridge's world can post here, and it never sends a call longer
    // than the limit in UTF-16 units, which are at most three bytes each here.
    if (message.size() > 3 * bridge_call_limit + 4096) return;
    auto stamped = parse_stamped_call(message);
    if (!stamped) return;
    // A view's top document is named by the key the shell handed it; a
    // subframe's document by its own id, and it is judged by its address alone.
    const CallStamp& stamp = stamped->stamp;
    std::shared_ptr<PageContext> page =
        stamp.top ? bridge_documents().top(stamp.key) : bridge_documents().subframe(stamp.document);
    dispatch(stamped->body, stamp.key, window, page, stamp.address, reply_responder(reply, context, page));
}

void App::dispatch(std::string_view body, std::string_view key, WebviewWindow& window,
                   const std::shared_ptr<PageContext>& page, const std::string& page_url,
                   const std::shared_ptr<Responder>& responder) {
    auto parsed = parse_bridge_message(body);
    if (!parsed) return;
    // Judged by the frame that sent the call, at the address its own document
    // has: the bridge's world stamps it, and the document's key names it.
    BridgeCall call{
        .command = parsed->command, .window_label = window.label(), .webview_label = window.label(), .key = key};
    auto document_key = page ? std::optional<std::string_view>(page->key()) : std::nullopt;
    Decision decision = decide_call(context_.access, caller_origins_, document_key, call, page_url);

    // A dropped call's reply goes unanswered, which leaves the page's promise pending.
    if (std::holds_alternative<decision::Dropped>(decision)) return log_dropped_call(window);
    if (auto* rejected = std::get_if<decision::Rejected>(&decision)) return responder->reject(rejected->message);
    // Only an allowed call learns that its arguments could not be read.
    if (parsed->unreadable) return responder->reject(*parsed->unreadable);

    Invocation invocation{
        .full_name = parsed->command,
        .command = {},  // the routing step names it
        .args = std::move(parsed->args),
        .window_label = window.label(),
        .webview_label = window.label(),
        .page_url = page_url,
        .global_scope = nlohmann::json::object(),
        .app = this,
        .page = page,
        .responder = responder,
    };
    if (auto* to_component = std::get_if<decision::ToComponent>(&decision))
        run_component_command(std::move(invocation), *to_component);
    else if (auto* to_program = std::get_if<decision::ToProgram>(&decision))
        run_program_command(std::move(invocation), *to_program);
}

void App::log_dropped_call(WebviewWindow& window) {
    // A document that has gone, or a call no document of the shell's made.
    // Any number of them can come: one line per document on screen, and the
    // count of the rest when it goes.
    std::shared_ptr<PageContext> counted = window.page();
    if (counted && !counted->count_key_mismatch()) return;
    std::cerr << invoke_key_mismatch_line << '\n';
    if (!counted) return;
    counted->on_close([counted = counted.get()] {
        if (auto more = counted->key_mismatches() - 1) std::cerr << invoke_key_mismatch_summary(more) << '\n';
    });
}

void App::run_component_command(Invocation invocation, const decision::ToComponent& target) {
    invocation.command = target.command;
    invocation.global_scope = {{"allow", target.global_scope.allow}, {"deny", target.global_scope.deny}};
    for (auto* list : {&core_components_, &components_}) {
        for (auto& component : *list) {
            if (component->name() != target.component) continue;
            if (!component->handle(invocation)) invocation.reject(not_found_text(target.command));
            return;
        }
    }
    invocation.reject(not_found_text(target.command));
}

void App::run_program_command(Invocation invocation, const decision::ToProgram& target) {
    invocation.command = target.command;
    // Exempt from the access table, so never the program handler's to answer.
    if (command_handler_ && target.command != channel_fetch_command && command_handler_(invocation)) return;
    invocation.reject(not_found_text(invocation.full_name));
}

// ---- Builder --------------------------------------------------------------

Builder::Builder(std::vector<std::string> args) : app_(new App()) {
    app_->args_ = std::move(args);
    app_->image_path_ = process_image_path();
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

Builder& Builder::permission_policy(PermissionPolicy policy) {
    app_->permissions_ = std::make_unique<PermissionGate>(std::move(policy));
    return *this;
}

void Builder::relaunch(App& app) {
    if (!app.image_path_) return;
    std::vector<std::string> args{*app.image_path_};
    args.insert(args.end(), app.args_.begin() + (app.args_.empty() ? 0 : 1), app.args_.end());
    std::vector<char*> argv;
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

[[noreturn]] static void setup_failed(const std::string& message) {
    std::cerr << "Failed to setup app: " << message << '\n';
    std::_Exit(101);
}

Result<int> Builder::run(AppContext context) {
    App& app = *app_;
    app.context_ = std::move(context);
    app.caller_origins_ = {kAssetScheme, kAssetHost, std::nullopt, app.custom_schemes_};
    bridge_documents().set_bridge_global(app.context_.bridge_global);
    if (auto origin = Url::parse(app.context_.web_origin)) app.caller_origins_.web_origin = *origin;
    app.workers_ = std::make_unique<WorkerPool>(std::max(2U, std::min(4U, std::thread::hardware_concurrency())));

    // Components first: the single-instance check must run before anything slow.
    for (auto& component : app.components_) {
        std::string name(component->name());
        auto it = app.context_.component_settings.find(name);
        const nlohmann::json* settings = it == app.context_.component_settings.end() ? nullptr : &it->second;
        if (auto initialised = component->initialize(app, settings); !initialised)
            return fail("failed to initialize plugin `" + name + "`: " + initialised.error().message);
    }

    // Past the single-instance check: only a process that opens windows needs them.
    startup::open_gl_driver_libraries();
    if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize GTK: cannot open display");
    set_menu_event_sink([&app](const MenuEvent& event) { app.deliver_menu_event(event); });
    set_quit_handler([&app] { app.quit(); });

    if (auto created = app.create_windows(); !created) setup_failed(created.error().message);

    if (startup_hook_) {
        if (auto started = startup_hook_(app); !started)
            setup_failed("error encountered during setup hook: " + started.error().message);
    }

    GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    app.main_loop_ = loop.get();
    if (app.windows_.empty() || std::ranges::none_of(app.windows_, [](auto& w) { return w.second->alive(); }))
        g_main_loop_quit(loop.get());
    else
        g_main_loop_run(loop.get());
    app.main_loop_ = nullptr;
    loop.reset();

    app.run_exit_clean_up();
    if (app.restart_requested_) {
        relaunch(app);
        return 0;
    }
    return app.exit_status_;
}

Result<void> App::create_windows() {
    auto web_context =
        create_web_context(user_data_dir() + "/" + context_.identifier, user_cache_dir() + "/" + context_.identifier);
    if (!web_context) return std::unexpected(web_context.error());
    web_context_ = *web_context;
    attach_services(*web_context);
    trust_rig_certificate(*web_context, context_.trusted_cert_pem, context_.trusted_cert_hosts);
    register_schemes(*web_context, schemes_);
    for (const auto& config : context_.windows) {
        if (!config.create) continue;
        auto content = make_page_scripts(context_, config, extra_scripts_);
        auto window = shell::create_window(*web_context, content.get(), context_, config);
        windows_[config.label] = window;
        if (permissions_) permissions_->watch(window);
        notifications_->follow(window);
        spelling_->follow(window->webview());
        connect_window(window, content.get());
        show_and_load(*window, config, menu_ ? &*menu_ : nullptr, context_.web_origin);
    }
    return {};
}

// Downloads, spelling, permission requests and notifications, for every window.
void App::attach_services(WebKitWebContext* web_context) {
    attach_downloads(*this, web_context);
    spelling_ = std::make_unique<SpellingAfterFirstLoad>(web_context);
    if (permissions_) permissions_->attach(web_context);
    const Icon* icon = context_.window_icon ? &*context_.window_icon : nullptr;
    notifications_ =
        std::make_unique<DesktopNotifications>(context_.product_name, icon ? icon->rgba : std::vector<unsigned char>{},
                                               icon ? icon->width : 0, icon ? icon->height : 0);
}

// Page calls, loads and the window's end reach the application.
void App::connect_window(const std::shared_ptr<WebviewWindow>& window, WebKitUserContentManager* content) {
    std::weak_ptr<WebviewWindow> weak = window;
    WebKitWebView* view = window->webview();
    window_signals_.push_back(connect<gboolean(JSCValue*, WebKitScriptMessageReply*)>(
        content, (std::string("script-message-with-reply-received::") + bridge_message_handler).c_str(),
        [this, weak](JSCValue* message, WebKitScriptMessageReply* reply) -> gboolean {
            auto window = weak.lock();
            if (!window || !jsc_value_is_string(message)) return FALSE;
            GCharPtr text(jsc_value_to_string(message));
            receive(text ? text.get() : "", *window, reply, jsc_value_get_context(message));
            return TRUE;
        }));
    window_signals_.push_back(
        connect<void(WebKitLoadEvent)>(view, "load-changed", [this, weak, view](WebKitLoadEvent event) {
            auto window = weak.lock();
            if (!window) return;
            const char* uri = webkit_web_view_get_uri(view);
            if (event == WEBKIT_LOAD_COMMITTED) {
                begin_page(*window, context_.bridge_global);
                window->page()->set_address(uri ? uri : "");
                bridge_documents().commit(view, window->page());
                if (page_load_hook_) page_load_hook_(*window, {uri ? uri : "", LoadPhase::started});
            } else if (event == WEBKIT_LOAD_FINISHED) {
                if (page_load_hook_) page_load_hook_(*window, {uri ? uri : "", LoadPhase::finished});
            }
        }));
    window_signals_.push_back(connect<void()>(window->gtk_window(), "destroy", [this] {
        // The application ends with its last window.
        bool any_alive = std::ranges::any_of(windows_, [](auto& w) { return w.second->alive(); });
        if (!any_alive && main_loop_) g_main_loop_quit(static_cast<GMainLoop*>(main_loop_.load()));
    }));

    download_unshowable_responses(view);
    open_popups_from(*this, *window);
    close_through_page(*this, *window);
    confirm_leaving_in_dialog(view);
}

}  // namespace shell
