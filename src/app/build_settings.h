#pragma once

#include <string_view>

namespace quillmet::app {

// The values chosen when the program is built. Every field is a literal of
// the linked settings library; nothing at run time changes them.
struct BuildSettings {
    std::string_view web_origin;
    std::string_view update_endpoint;
    std::string_view update_pubkey;
    std::string_view update_ca_bundle;  // PEM roots for the updater's TLS
    std::string_view probe_address;
    std::string_view build_code;
    // A certificate the webview accepts for the origin's host although no
    // public root signed it: set only in the loopback build of the test rig.
    std::string_view webview_trusted_cert;
    // The hosts it is accepted for, separated by commas; the origin's host when empty.
    std::string_view webview_trusted_hosts;
};

const BuildSettings& build_settings();

}  // namespace quillmet::app
