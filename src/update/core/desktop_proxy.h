#pragma once

#include <optional>
#include <string>

namespace quillmet::update {

// Whether one of the proxy variables (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, in
// either case) is set: then the HTTP client's own reading of them applies.
bool proxy_variable_set();

// The proxy the desktop's settings name for `url` (GLib's proxy resolver, as
// the web view asks it), in a form libcurl takes; nothing for a direct
// connection or when the desktop names none that can be used.
std::optional<std::string> desktop_proxy_for(const std::string& url);

}  // namespace quillmet::update
