#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/base/access.h"
#include "shell/base/error.h"
#include "shell/base/signal.h"
#include "shell/bridge/invocation.h"
#include "shell/core/component.h"
#include "shell/core/event_bus.h"
#include "shell/core/state.h"
#include "shell/core/subscription.h"
#include "shell/core/worker_pool.h"
#include "shell/menus/menu.h"
#include "shell/services/notifications.h"
#include "shell/services/permissions.h"
#include "shell/services/spelling.h"

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace shell {

class WebviewWindow;

struct WindowConfig {
    std::string label = "main";
    std::string title = "App";
    int width = 800;
    int height = 600;
    bool maximized = false;
    bool zoom_hotkeys_enabled = false;
    bool content_protected = false;  // has no effect on this platform
    bool create = true;
    std::string url = "index.html";  // relative entry, resolved against the base
};

struct Icon {
    std::vector<unsigned char> rgba;
    int width = 0;
    int height = 0;
};

// Everything the application runs with, created once and handed over whole.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string web_origin;  // the base the window's relative entry resolves against
    std::vector<WindowConfig> windows;
    std::optional<Icon> window_icon;
    std::map<std::string, nlohmann::json> component_settings;
    std::string bridge_global{default_bridge_global};  // the page bridge's window global
    std::vector<std::string> global_scripts;           // page APIs after the bridge's core, in order
    AccessTable access;
    // A certificate accepted for `trusted_cert_hosts` although no root signed it
    // (test rigs only; empty otherwise).
    std::string trusted_cert_pem;
    std::vector<std::string> trusted_cert_hosts;
};

// The bridge's page scripts name its global object `__BRIDGE__`: `script` with
// that token replaced by `global`.
std::string with_bridge_global(std::string_view script, std::string_view global);

enum class LoadPhase { started, finished };

struct PageLoad {
    std::string url;
    LoadPhase phase;
};

using CommandHandler = std::function<bool(const Invocation&)>;
using PageLoadHook = std::function<void(WebviewWindow&, const PageLoad&)>;
using StartupHook = std::function<Result<void>(App&)>;
struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
using SchemeHandler = std::function<SchemeResponse(const std::string& uri)>;
using AppMenuHandler = std::function<void(App&, const MenuEvent&)>;

class Builder;

// The running application. Created by Builder::run; lives until the process
// ends, so references to it may be held anywhere.
class App {
public:
    const AppContext& context() const { return context_; }
    StateStore& state() { return state_; }
    EventBus& events() { return events_; }
    WorkerPool& workers() { return *workers_; }

    std::shared_ptr<WebviewWindow> window(std::string_view label) const;
    std::vector<std::shared_ptr<WebviewWindow>> windows() const;

    // Adds a script run at document start in the top frame of every page;
    // only before the windows exist (while components initialise).
    void add_page_script(std::string source) { extra_scripts_.push_back(std::move(source)); }

    void set_menu(Menu menu);
    const std::optional<Menu>& menu() const { return menu_; }
    // The handler hears menu events until the returned handle goes.
    Subscription on_menu_event(AppMenuHandler handler);
    // Holds `subscription` for the rest of the application's life.
    void keep(Subscription subscription);

    // Ends the main loop, then starts the application image again with the
    // same arguments once the exit clean-up has run. From a worker while the
    // main loop runs it returns at once, the restart on its way; otherwise (on
    // the main thread, or with no loop running) the process ends here.
    void restart();
    // Asks every page first (its beforeunload) and running downloads; once
    // all agree, restarts as above. From a worker it returns once the user
    // has answered; on the main thread at once, the answer still to come.
    void close_and_restart();
    // Ends the main loop with `status`.
    void exit(int status);
    // Asks every page (its beforeunload) and running downloads, as a close
    // does; once all agree, ends the main loop. Main thread only.
    void quit();

    // The exit event's clean-up, also run by a component that ends the process early.
    void run_exit_clean_up();

    const std::vector<std::string>& args() const { return args_; }
    const std::vector<std::string>& custom_schemes() const { return custom_schemes_; }
    // The application image: APPIMAGE as it was at start, else this executable.
    const Result<std::string>& image_path() const { return image_path_; }

    void deliver_menu_event(const MenuEvent& event);
    // A page call that reached the bridge's handler of `window`, from any
    // frame of its view or of its popups, stamped by the bridge's world.
    void receive(std::string_view message, WebviewWindow& window, WebKitScriptMessageReply* reply, JSCContext* context);
    // `page` is the document the call's key names, null when no open document holds it.
    void dispatch(std::string_view body, std::string_view key, WebviewWindow& window,
                  const std::shared_ptr<PageContext>& page, const std::string& page_url,
                  const std::shared_ptr<Responder>& responder);

private:
    friend class Builder;
    App() = default;
    Result<void> create_windows();
    void attach_services(WebKitWebContext* web_context);
    void connect_window(const std::shared_ptr<WebviewWindow>& window, WebKitUserContentManager* content);
    // The steps of a page call that the access decision let through, or the log line of one it dropped.
    void log_dropped_call(WebviewWindow& window);
    void run_component_command(Invocation invocation, const decision::ToComponent& target);
    void run_program_command(Invocation invocation, const decision::ToProgram& target);

    AppContext context_;
    StateStore state_;
    EventBus events_;
    std::unique_ptr<WorkerPool> workers_;
    std::vector<std::unique_ptr<Component>> core_components_;
    std::vector<std::unique_ptr<Component>> components_;
    CommandHandler command_handler_;
    PageLoadHook page_load_hook_;
    std::vector<std::pair<std::string, SchemeHandler>> schemes_;
    std::vector<std::string> custom_schemes_;
    std::vector<std::string> extra_scripts_;
    CallerOrigins caller_origins_;
    std::map<std::string, std::shared_ptr<WebviewWindow>, std::less<>> windows_;
    std::optional<Menu> menu_;
    std::vector<std::pair<std::uint64_t, AppMenuHandler>> menu_handlers_;
    std::uint64_t next_menu_handler_ = 1;
    std::vector<std::string> args_;
    Result<std::string> image_path_;
    std::atomic<bool> restart_requested_{false};
    std::atomic<bool> clean_up_done_{false};
    int exit_status_ = 0;
    std::atomic<void*> main_loop_{nullptr};
    void* web_context_ = nullptr;
    std::unique_ptr<PermissionGate> permissions_;
    std::unique_ptr<DesktopNotifications> notifications_;
    std::unique_ptr<SpellingAfterFirstLoad> spelling_;
    // Last, so that they go first: their handlers reach everything above.
    std::vector<ScopedConnection> window_signals_;
    std::vector<Subscription> kept_subscriptions_;
};

// Assembles an application: components in registration order, state, hooks.
class Builder {
public:
    explicit Builder(std::vector<std::string> args);

    Builder& component(std::unique_ptr<Component> component);
    template <typename T>
    Builder& manage(const std::shared_ptr<T>& value) {
        app_->state_.manage(value);
        return *this;
    }
    Builder& command_handler(CommandHandler handler);
    Builder& uri_scheme(std::string scheme, SchemeHandler handler);
    Builder& page_load_hook(PageLoadHook hook);
    Builder& startup_hook(StartupHook hook);
    // Pages' permission requests are answered under `policy`; without one WebKit refuses them.
    Builder& permission_policy(PermissionPolicy policy);

    // Builds the application, creates its windows, calls the startup hook and
    // runs the main loop until the application quits. Returns the exit status.
    Result<int> run(AppContext context);

    // Starts the application image again with this process's arguments.
    static void relaunch(App& app);

private:
    App* app_;
    StartupHook startup_hook_;
};

// The application image path determined at process start.
Result<std::string> process_image_path();

}  // namespace shell
