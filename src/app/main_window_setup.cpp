/*
 * Connects the main window, once it exists, with the parts that serve it. Launch links are printed
 * first, then the recovery pages and window keys are attached, the connectivity probe is given its
 * callback, and the menus are built and installed. A missing window, probe or context menu state
 * ends the process with status 101, while other failed steps return their error to the caller.
 * Recovery and remembered permissions are optional, and the set-up goes on without them.
 */
#include "app/main_window_setup.h"

#include <cstdio>
#include <cstdlib>

#include "desktop/components.h"
#include "page/app_menu.h"
#include "page/connectivity.h"
#include "page/context_menu.h"
#include "page/offline_page.h"
#include "page/permission_prompts.h"
#include "page/text_editing_menu.h"
#include "page/window_keys.h"
#include "page/window_recovery.h"
#include "shell/base/url.h"
#include "shell/shell.h"
#include "update/updater_component.h"

namespace quillmet::app {

shell::Result<void> MainWindowSetup::operator()(shell::App& app) const {
    // Two outcomes are told apart here: an error ends the set-up, while an absent list only means
    // that the program was started without a link.
    auto links = desktop::current_links(app);
    if (!links) return std::unexpected(links.error());
    if (*links) {
        std::string line = "deep link URLs: " + desktop::render_links(**links) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    desktop::on_open_url(app, &desktop::print_new_links);

    auto main = app.window("main");
    if (!main) {
        std::fputs("window `main` does not exist\n", stderr);
        std::_Exit(101);
    }

    // Attached before the offline page can be shown: it returns from there too.
    auto recovery = app.state().get<page::WindowRecovery>();
    // A window that has no address yet is taken to start at the web origin. The same address is
    // later tested for reachability, so recovery and the probe's callback agree on what was being
    // loaded.
    std::string start = main->url().empty() ? app.context().web_origin : main->url();
    if (recovery) recovery->attach(main, app.context().product_name, app.context().web_origin, start);
    if (auto keys = page::bind_window_keys(app, main, recovery); !keys) return keys;
    shell::match_form_controls_to_page_text(main->webview());

    // The attempt began when the components were initialised.
    auto probe = app.state().get<page::ConnectivityProbe>();
    if (!probe) {
        std::fputs("connectivity probe is not managed\n", stderr);
        std::_Exit(101);
    }
    // Not waited for: the window goes on loading the web application, and the
    // offline page comes only when the origin itself cannot be reached (a
    // network may drop the probe's packets and still let the origin through).
    if (recovery) recovery->begin_start_check();
    // The callback may run long after this method has returned. Weak pointers keep it from
    // prolonging the life of the window or its recovery, and it is registered after
    // begin_start_check so that the end of the check cannot come before its beginning.
    std::weak_ptr<page::WindowRecovery> weak_recovery = recovery;
    std::weak_ptr<shell::WebviewWindow> weak_main = main;
    probe->when_answered([weak_recovery, weak_main, start](bool reachable) {
        auto recovery = weak_recovery.lock();
        if (reachable) {
            if (recovery) recovery->end_start_check(true);
            return;
        }
        // A failed probe is only a hint, so the start address itself is tried before anything is
        // shown. Recovery gets the result either way; without it, the window is sent to the
        // offline page only if the address was not reached.
        page::reach_address(start, page::kStartReachTimeout, nullptr, [weak_recovery, weak_main](bool reached) {
            if (auto recovery = weak_recovery.lock())
                recovery->end_start_check(reached);
            else if (auto main = weak_main.lock(); main && !reached)
                (void)main->navigate(page::kOfflineUrl);
        });
    });

    auto context_menu = page::build_context_menu();
    if (!context_menu) return std::unexpected(context_menu.error());

    auto app_menu = page::build_app_menu(app.context().product_name, app.context().version);
    if (!app_menu) return std::unexpected(app_menu.error());
    app.set_menu(std::move(*app_menu));

    auto state = app.state().get<page::ContextMenuState>();
    if (!state) {
        std::fputs("context menu state is not managed\n", stderr);
        std::_Exit(101);
    }
    {
        // The menu is stored under the lock of the shared state, because the state object was
        // handed out before the menu existed.
        std::lock_guard lock(state->mutex);
        state->menu = std::move(*context_menu);
    }
    main->on_menu_event(page::context_menu_handler(main));
    if (auto permissions = app.state().get<page::RememberedPermissions>())
        app.keep(app.on_menu_event(page::reset_permissions_handler(permissions)));
    // An origin that does not parse gives the handler an empty host and does not stop the set-up.
    auto origin = shell::Url::parse(app.context().web_origin);
    shell::on_engine_context_menu(*main,
                                  page::text_editing_menu_handler(app, main, origin ? origin->host() : std::string()));
    app.keep(app.on_menu_event(page::app_menu_handler([](shell::App& app) {
        // A failed update check is reported on stderr and leaves the application running.
        auto done = update::check_for_updates(app);
        if (!done) {
            std::string line = "Failed to check for updates: " + done.error().message + "\n";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        }
    })));
    return {};
}

}  // namespace quillmet::app
