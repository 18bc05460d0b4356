#include "app/run.h"

#include <cstdio>
#include <cstdlib>

#include "app/configuration.h"
#include "app/main_window_setup.h"
#include "desktop/components.h"
#include "desktop/core/launcher.h"
#include "desktop/core/reveal.h"
#include "page/connectivity.h"
#include "page/context_menu.h"
#include "page/native_commands.h"
#include "page/offline_page.h"
#include "page/permission_prompts.h"
#include "page/recovery_pages.h"
#include "page/web_app_page_setup.h"
#include "page/window_recovery.h"
#include "shell/base/url.h"
#include "shell/shell.h"
#include "startup/order_cache.h"
#include "startup/process_environment.h"
#include "startup/web_process/web_process_libraries.h"
#include "update/core/ssl_env.h"
#include "update/updater_component.h"

namespace quillmet {
namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace

int run_with(const app::BuildSettings& settings, std::vector<std::string> args,
             std::function<void(shell::App&)> on_started) {
    // Before any thread exists: setenv races with every reader of the environment.
    update::set_ssl_cert_env_if_absent();
    startup::prepare_process_environment({
        .front_libraries = QUILLMET_FRONT_LIBRARIES,
        .front_anchor = QUILLMET_FRONT_ANCHOR,
        .gpu = startup::has_gpu_render_node(),
        .software_gl_driver = QUILLMET_SOFTWARE_GL_DRIVER,
        .gl_driver_libraries = QUILLMET_GL_DRIVER_LIBRARIES,
        .web_process_preload = startup::find_beside_executable(startup::kWebProcessPreloadCandidates),
        .order_cache = startup::order_cache_path(app::kIdentifier),
    });
    shell::Builder builder(std::move(args));
    // The single-instance check comes first: a second launch leaves before anything else starts.
    // A second launch brings the window forward and gives it its link; both on the main
    // thread, where every component has its state by the time the task runs.
    builder.component(desktop::make_single_instance_component([](shell::App& app, desktop::HandedOver launch) {
        shell::run_on_main([&app, launch = std::move(launch)] {
            (void)desktop::take_handed_over_link(app, launch.argv);
            if (auto main = app.window("main"))
                (void)shell::present_window(*main, launch.startup_id, launch.activation_token);
        });
    }));
    // Right after it: the connectivity probe's attempt runs while the window and WebKit start.
    builder.component(page::make_connectivity_component(std::string(settings.probe_address)));
    builder.component(desktop::make_deep_link_component());
    builder.component(desktop::make_opener_component(true));
    builder.component(update::make_updater_component(std::string(settings.update_ca_bundle)));
    builder.component(shell::make_dialog_component());
    builder.component(desktop::make_color_scheme_component());
    builder.manage(std::make_shared<page::ContextMenuState>());
    // A finished download opens and shows through the same launchers and file manager as the opener.
    builder.manage(std::make_shared<shell::DownloadActions>(
        shell::DownloadActions{[](const std::string& path) { (void)desktop::open_path(path, std::nullopt); },
                               [](const std::string& path) { (void)desktop::reveal_items_in_dir({path}); }}));
    auto permissions =
        std::make_shared<page::RememberedPermissions>(page::remembered_permissions_path(app::kIdentifier));
    builder.manage(permissions);
    builder.permission_policy(
        page::permission_policy(app::kProductName, std::string(settings.web_origin), permissions));
    builder.command_handler(&page::handle_native_command);
    builder.uri_scheme(page::kOfflineScheme, &page::serve_offline_page);
    // The crash and failure pages; the startup hook attaches it to the window.
    auto recovery = std::make_shared<page::WindowRecovery>();
    builder.manage(recovery);

    builder.uri_scheme(page::kRecoveryScheme, [recovery](const std::string& uri) { return recovery->serve(uri); });
    auto origin = shell::Url::parse(settings.web_origin);
    builder.page_load_hook([hook = page::WebAppPageSetup(origin ? origin->host() : std::string(), app::kVersion,
                                                         std::string(settings.build_code))](
                               shell::WebviewWindow& window, const shell::PageLoad& load) {
        hook(window, load);
        // Once a page is shown, off the start path: an order for the next start where none fits.
        if (load.phase == shell::LoadPhase::finished) startup::work_out_search_order_later();
    });
    builder.startup_hook(
        [hook = app::MainWindowSetup(), on_started = std::move(on_started)](shell::App& app) -> shell::Result<void> {
            auto done = hook(app);
            if (done && on_started) on_started(app);
            return done;
        });

    auto context = app::create_app_context(settings);
    if (!context) fatal("the generated application context failed during creation: " + context.error().message);
    auto status = builder.run(std::move(*context));
    if (!status) fatal("error while running application: " + status.error().message);
    return *status;
}

}  // namespace quillmet
