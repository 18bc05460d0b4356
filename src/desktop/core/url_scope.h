#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/base/error.h"

namespace quillmet::desktop {

// Which programs an entry admits: none named (monostate), any or nothing
// (bool), or exactly the one named (string).
using AppRule = std::variant<std::monostate, bool, std::string>;

struct UrlScopeEntry {
    // Matched against the whole URL text, case-sensitively; "*" crosses "/".
    std::string pattern;
    AppRule app;

    bool matches(std::string_view url, const std::optional<std::string>& with) const;
};

struct UrlScope {
    std::vector<UrlScopeEntry> allow;
    std::vector<UrlScopeEntry> deny;
};

// {"url": "https://*"} with an optional "app": true | false | "program".
shell::Result<UrlScopeEntry> parse_url_scope_entry(const nlohmann::json& value);
// Arrays of entries as above; null or absent lists are empty.
shell::Result<UrlScope> parse_url_scope(const nlohmann::json& allow, const nlohmann::json& deny);

// Deny entries win over allow entries; with neither, the URL is refused.
// "Not allowed to open url <url>" (+ " with <program>" when one was named).
shell::Result<void> check_url_scope(std::string_view url, const std::optional<std::string>& with,
                                    const UrlScope& scope);

}  // namespace quillmet::desktop
