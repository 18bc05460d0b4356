/*
 * Decides whether a URL, optionally with a named program, may be opened, by testing it against
 * allow and deny lists read from JSON. Parsing stops at the first malformed entry and returns its
 * error, so a scope is built whole or not at all. A check asks each entry for its program rule
 * first and its glob pattern second.
 */
#include "desktop/core/url_scope.h"

#include <fnmatch.h>

#include <algorithm>

namespace quillmet::desktop {

bool UrlScopeEntry::matches(std::string_view url, const std::optional<std::string>& with) const {
    bool app_accepted = std::visit(
        [&](const auto& rule) -> bool {
            using Rule = std::decay_t<decltype(rule)>;
            // A false rule makes the entry match nothing, so a deny entry with "app": false denies
            // nothing, while true matches with or without a named program.
            if constexpr (std::is_same_v<Rule, std::monostate>)
                return !with.has_value();
            else if constexpr (std::is_same_v<Rule, bool>)
                return rule;
            else
                return with.has_value() && *with == rule;
        },
        app);
    if (!app_accepted) return false;
    // Without FNM_PATHNAME "*" and "?" match "/" too; without FNM_PERIOD a
    // leading dot is ordinary.
    std::string text(url);
    // fnmatch reads C strings and would judge only the part before a NUL. Such a URL matches no
    // entry, allow entries included, so check_url_scope refuses it.
    if (text.find('\0') != std::string::npos) return false;
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

shell::Result<UrlScopeEntry> parse_url_scope_entry(const nlohmann::json& value) {
    if (!value.is_object()) return shell::fail("URL scope entry must be an object");
    auto url = value.find("url");
    if (url == value.end() || !url->is_string()) return shell::fail("URL scope entry needs a \"url\" pattern");
    UrlScopeEntry entry{url->get<std::string>(), std::monostate{}};
    // An absent or null "app" leaves the monostate set above, and the entry then matches only
    // calls that name no program.
    if (auto app = value.find("app"); app != value.end()) {
        if (app->is_boolean())
            entry.app = app->get<bool>();
        else if (app->is_string())
            entry.app = app->get<std::string>();
        else if (!app->is_null())
            return shell::fail("URL scope \"app\" must be a boolean or a program name");
    }
    return entry;
}

namespace {

shell::Result<std::vector<UrlScopeEntry>> parse_list(const nlohmann::json& list) {
    std::vector<UrlScopeEntry> entries;
    if (list.is_null()) return entries;
    if (!list.is_array()) return shell::fail("URL scope list must be an array");
    for (const auto& value : list) {
        auto entry = parse_url_scope_entry(value);
        if (!entry) return std::unexpected(entry.error());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace

shell::Result<UrlScope> parse_url_scope(const nlohmann::json& allow, const nlohmann::json& deny) {
    auto allowed = parse_list(allow);
    if (!allowed) return std::unexpected(allowed.error());
    auto denied = parse_list(deny);
    if (!denied) return std::unexpected(denied.error());
    return UrlScope{std::move(*allowed), std::move(*denied)};
}

shell::Result<void> check_url_scope(std::string_view url, const std::optional<std::string>& with,
                                    const UrlScope& scope) {
    auto matches = [&](const UrlScopeEntry& entry) { return entry.matches(url, with); };
    bool denied = std::ranges::any_of(scope.deny, matches);
    if (denied || !std::ranges::any_of(scope.allow, matches)) {
        std::string text = "Not allowed to open url " + std::string(url);
        if (with) text += " with " + *with;
        return shell::fail(std::move(text));
    }
    return {};
}

}  // namespace quillmet::desktop
