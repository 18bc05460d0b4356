/*
 * Turns text into a normalised Url and writes it back. Parsing trims the text, lets GLib split it,
 * copies the parts while applying the rules for special schemes, and checks the host at the end; a
 * failure returns no Url. Writing and comparing work on the stored parts, which are normalised by
 * then, so neither normalises again.
 */
#include "shell/base/url.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "shell/base/ascii.h"
#include "shell/base/glib_ptr.h"

namespace shell {
namespace {

// Compares exactly, so the scheme must already be in lower case, as it is once parse has stored
// it.
bool is_special(std::string_view scheme) {
    constexpr std::array<std::string_view, 6> special{"http", "https", "ws", "wss", "ftp", "file"};
    return std::ranges::find(special, scheme) != special.end();
}

}  // namespace

std::optional<int> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

Result<Url> Url::parse(std::string_view text) {
    std::string owned(text);
    // Leading and trailing C0 controls and spaces are stripped, as browsers do.
    auto first =
        owned.find_first_not_of(std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f"
                                                 "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ",
                                                 33));
    if (first == std::string::npos) return fail("relative URL without a base");
    auto last =
        owned.find_last_not_of(std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f"
                                                "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ",
                                                33));
    owned = owned.substr(first, last - first + 1);
    // GLib takes a C string, so a NUL inside the text would silently cut the URL short there.
    if (owned.find('\0') != std::string::npos) return fail("invalid URL: embedded NUL");

    GErrorPtr error;
    // With G_URI_FLAGS_ENCODED the user info, path, query and fragment keep their percent escapes,
    // so str() can join them again without encoding anything.
    GUriPtr uri(g_uri_parse(owned.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), out_ptr(error)));
    if (!uri) {
        std::string message = error ? error->message : "invalid URL";
        if (message.find("not absolute") != std::string::npos || owned.find(':') == std::string::npos)
            return fail("relative URL without a base");
        return fail(message);
    }

    Url url;
    url.scheme_ = ascii_lower(g_uri_get_scheme(uri.get()));
    const char* host = g_uri_get_host(uri.get());
    url.has_authority_ = host != nullptr;
    if (host) url.host_ = is_special(url.scheme_) ? ascii_lower(host) : std::string(host);
    if (const char* userinfo = g_uri_get_userinfo(uri.get())) url.userinfo_ = userinfo;
    int port = g_uri_get_port(uri.get());
    if (port >= 0 && port != default_port(url.scheme_).value_or(-1)) url.port_ = port;
    url.path_ = g_uri_get_path(uri.get());
    if (is_special(url.scheme_) && url.has_authority_ && url.path_.empty()) url.path_ = "/";
    // An empty query differs from an absent one: "x:a?" stores "" and keeps its question mark in
    // str().
    if (const char* query = g_uri_get_query(uri.get())) url.query_ = query;
    if (const char* fragment = g_uri_get_fragment(uri.get())) url.fragment_ = fragment;
    if (is_special(url.scheme_) && url.scheme_ != "file" && url.host_.empty()) return fail("empty host");
    if (is_special(url.scheme_) &&
        url.host_.find_first_of(std::string_view(" #%/<>?@\\^|\x00\t\n\r", 14)) != std::string::npos)
        return fail("invalid domain character");
    // "x://@a@b" gives host "a@b", which would be written back as user "a" at host "b".
    if (url.host_.find('@') != std::string::npos) return fail("invalid host character");
    return url;
}

std::optional<int> Url::effective_port() const {
    if (port_) return port_;
    return default_port(scheme_);
}

std::string Url::str() const {
    std::string out = scheme_ + ":";
    if (has_authority_) {
        out += "//";
        if (!userinfo_.empty()) out += userinfo_ + "@";
        // GLib returns an IPv6 host without its brackets. They are put back so that the address's
        // colons are not read as a port: "::1" with port 8080 gives "[::1]:8080".
        if (host_.find(':') != std::string::npos)
            out += "[" + host_ + "]";
        else
            out += host_;
        if (port_) out += ":" + std::to_string(*port_);
    } else if (path_.starts_with("//")) {
        // Dot removal can leave "//" at the front of a path without host;
        // written bare it would read back as an authority ("x:/..//h" -> "x://h").
        out += "/.";
    }
    out += path_;
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

bool Url::same_origin(const Url& other) const {
    return scheme_ == other.scheme_ && host_ == other.host_ && effective_port() == other.effective_port();
}

}  // namespace shell
