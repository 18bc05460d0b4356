#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/base/error.h"

namespace shell {

// An absolute URL parsed once, giving the answers a WHATWG parser gives for the
// cases this program relies on: the scheme in lower case, the host of special
// schemes (http, https, ws, wss, ftp, file) in lower case, a default port
// dropped, and "/" as the path of a special URL that has none.
class Url {
public:
    static Result<Url> parse(std::string_view text);

    const std::string& scheme() const { return scheme_; }
    // Empty when the URL has no authority ("mailto:x", "offline:").
    const std::string& host() const { return host_; }
    bool has_host() const { return has_authority_; }
    // The explicit port, absent when none was written or it was the default.
    std::optional<int> port() const { return port_; }
    // The explicit port, else the scheme's default port, else absent.
    std::optional<int> effective_port() const;
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // The normalised serialisation.
    std::string str() const;

    bool same_origin(const Url& other) const;

private:
    std::string scheme_;
    std::string userinfo_;
    std::string host_;
    bool has_authority_ = false;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

std::optional<int> default_port(std::string_view scheme);

}  // namespace shell
