/*
 * Turns the build settings and the fixed names of the program into the one context that the shell
 * is started with. The web origin and the program version are checked before anything is filled
 * in, so a bad literal ends in an error and not in a half-built context. The page scripts, the
 * single window, the icon, the component settings and the access table follow, and a certificate
 * is passed on only when the build names one.
 */
#include "app/configuration.h"

#include "app/access_table/access_table.h"
#include "app/embedded_files.h"
#include "desktop/components.h"
#include "shell/base/url.h"
#include "shell/shell.h"
#include "update/core/semver.h"
#include "update/updater_component.h"

namespace quillmet::app {
namespace {

// The version in a section of its own, so that the release tool can read it
// from a built binary and refuse to publish it under another version.
[[gnu::section(".quillmet_version"), gnu::used]] constexpr char kEmbeddedVersion[] = QUILLMET_EMBEDDED_VERSION;

}  // namespace

shell::Result<shell::AppContext> create_app_context(const BuildSettings& settings) {
    auto origin = shell::Url::parse(settings.web_origin);
    if (!origin) return shell::fail("invalid web application origin: " + origin.error().message);
    // Parsing alone admits other schemes, and the pages are expected to come over HTTP.
    if (origin->scheme() != "https" && origin->scheme() != "http")
        return shell::fail("the web application origin must be an http(s) URL");

    if (!update::SemVer::parse(kVersion))
        return shell::fail(std::string("the version ") + kVersion + " is not a semantic version");

    shell::AppContext context;
    context.product_name = kProductName;
    context.version = kVersion;
    context.identifier = kIdentifier;
    context.web_origin = std::string(settings.web_origin);
    context.bridge_global = kBridgeGlobal;
    context.global_scripts.emplace_back(desktop::deep_link_page_script());
    context.global_scripts.push_back(shell::dialog_page_script(kBridgeGlobal));
    context.global_scripts.emplace_back(desktop::opener_page_script());
    context.global_scripts.emplace_back(update::updater_page_script());

    shell::WindowConfig main;
    main.label = "main";
    main.title = kWindowTitle;
    main.width = 1024;
    main.height = 900;
    main.maximized = true;
    main.zoom_hotkeys_enabled = true;
    main.content_protected = true;
    main.url = "index.html";
    context.windows.push_back(main);

    auto icon = embedded::app_window_icon_rgba();
    // The pixels are copied into the context and declared as 32 by 32, so an embedded image of
    // another size needs these numbers changed with it.
    context.window_icon = shell::Icon{std::vector<unsigned char>(icon.begin(), icon.end()), 32, 32};

    context.component_settings["updater"] = {
        {"dialog", true},
        {"endpoints", nlohmann::json::array({std::string(settings.update_endpoint)})},
        {"pubkey", std::string(settings.update_pubkey)},
    };
    context.component_settings["deep-link"] = {{"desktop", {{"schemes", {"quillmet"}}}}};

    auto table = build_access_table();
    if (!table) return std::unexpected(table.error());
    context.access = std::move(*table);

    if (!settings.webview_trusted_cert.empty()) {
        context.trusted_cert_pem = std::string(settings.webview_trusted_cert);
        std::string_view hosts = settings.webview_trusted_hosts;
        // Each turn cuts one host off the front. With "a.test,b.test" the first comma is at 6, so
        // "a.test" is taken and "b.test" is left; the next turn finds no comma, takes the rest and
        // empties the view. Blanks are not trimmed.
        while (!hosts.empty()) {
            auto comma = hosts.find(',');
            context.trusted_cert_hosts.emplace_back(hosts.substr(0, comma));
            hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
        }
        if (context.trusted_cert_hosts.empty()) context.trusted_cert_hosts = {origin->host()};
    }
    return context;
}

}  // namespace quillmet::app
