/*
 * Runs scripts in pages of one configured host and leaves other pages alone. When a load starts,
 * the page gets the identifier script, built once in the constructor; in any other phase it gets
 * the context menu listener.
 */
#include "page/web_app_page_setup.h"

#include "page/embedded_files.h"
#include "shell/base/url.h"
#include "shell/shell.h"

namespace quillmet::page {

WebAppPageSetup::WebAppPageSetup(std::string web_app_host, const std::string& version, const std::string& build_code)
    : host_(std::move(web_app_host)),
      identifier_script_("window.quillmet_platform_identifier = 'quillmet_version=" + version + ";code=" + build_code +
                         "';") {}

bool WebAppPageSetup::applies_to(const std::string& url) const {
    auto parsed = shell::Url::parse(url);
    // Scheme and port are not compared; a URL without a host does not match.
    return parsed && parsed->has_host() && parsed->host() == host_;
}

void WebAppPageSetup::operator()(shell::WebviewWindow& webview, const shell::PageLoad& load) const {
    if (!applies_to(load.url)) return;
    if (load.phase == shell::LoadPhase::started)
        (void)webview.eval(identifier_script_);
    else
        (void)webview.eval(std::string(embedded::page_context_menu_listener_js()));
}

}  // namespace quillmet::page
