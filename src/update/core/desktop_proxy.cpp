#include "update/core/desktop_proxy.h"

#include <gio/gio.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace quillmet::update {

bool proxy_variable_set() {
    constexpr std::array<const char*, 6> names{"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                               "http_proxy",  "ALL_PROXY",   "all_proxy"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

std::optional<std::string> desktop_proxy_for(const std::string& url) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver) return std::nullopt;
    GError* error = nullptr;
    std::unique_ptr<gchar*, decltype(&g_strfreev)> proxies(
        g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error), &g_strfreev);
    if (error) g_error_free(error);
    if (!proxies) return std::nullopt;
    // In the resolver's order of preference; the first usable one is taken.
    for (gchar** entry = proxies.get(); *entry; ++entry) {
        std::string_view proxy = *entry;
        if (proxy.starts_with("direct://")) return std::nullopt;
        // GLib's "socks" is any SOCKS version; the 5th, with names resolved by the proxy, is what desktops mean.
        if (proxy.starts_with("socks://")) return "socks5h://" + std::string(proxy.substr(8));
        for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"})
            if (proxy.starts_with(scheme)) return std::string(proxy);
    }
    return std::nullopt;
}

}  // namespace quillmet::update
