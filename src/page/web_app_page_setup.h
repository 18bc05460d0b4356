#pragma once

#include <string>

#include "shell/shell.h"

namespace quillmet::page {

// Tells pages of the web application host which desktop build shows them,
// and gives them the right-click hook.
class WebAppPageSetup {
public:
    WebAppPageSetup(std::string web_app_host, const std::string& version, const std::string& build_code);

    void operator()(shell::WebviewWindow& webview, const shell::PageLoad& load) const;

    // window.quillmet_platform_identifier = 'quillmet_version=…;code=…';
    const std::string& identifier_script() const { return identifier_script_; }
    bool applies_to(const std::string& url) const;

private:
    std::string host_;
    std::string identifier_script_;
};

}  // namespace quillmet::page
