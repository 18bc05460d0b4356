/*
 * Decides what happens to a command a page calls: it goes to a component or to the program, is
 * rejected with a text, or is dropped unanswered. decide_call first settles whether the page is
 * local or remote, then decide checks the key, gathers the grants that fit the caller and its
 * window or webview, and lets a matching denial cancel them. No state is kept between calls;
 * table, origins and key all come in as arguments. The key is checked first, so a call with a
 * wrong key never gets a rejection text.
 */
#include "shell/base/access.h"

#include <algorithm>

#include "shell/base/quoted_text.h"

namespace shell {
namespace {

constexpr std::string_view component_prefix = "plugin:";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Same outcome whatever the position of the first difference.
bool keys_equal(std::string_view a, std::string_view b) {
    // Equal lengths also keep b[i] in range in the loop below.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct Caller {
    bool local;
    std::string address;
};

// An empty pattern list matches nothing, so a grant without windows and webviews applies nowhere.
bool any_matches(const std::vector<Glob>& patterns, std::string_view text) {
    return std::ranges::any_of(patterns, [&](const Glob& glob) { return glob.matches(text); });
}

bool grant_applies(const Grant& grant, const Caller& caller, const BridgeCall& call) {
    if (grant.context == ExecutionContext::local) {
        if (!caller.local) return false;
    } else if (caller.local || !any_matches(grant.remote_urls, caller.address)) {
        // A remote grant never serves a local caller, nor a local grant a remote one; a command
        // open to both needs two entries.
        return false;
    }
    return any_matches(grant.webviews, call.webview_label) || any_matches(grant.windows, call.window_label);
}

std::vector<Grant> select_grants(const std::map<std::string, std::vector<Grant>>& map, const Caller& caller,
                                 const BridgeCall& call) {
    std::vector<Grant> selected;
    // The full name is looked up exactly; globs play no part in command names.
    auto entry = map.find(std::string(call.command));
    if (entry == map.end()) return selected;
    for (const Grant& grant : entry->second)
        if (grant_applies(grant, caller, call)) selected.push_back(grant);
    return selected;
}

Decision decide(const AccessTable& table, std::optional<std::string_view> document_key, const BridgeCall& call,
                const Caller& caller) {
    if (!document_key || !keys_equal(call.key, *document_key)) return decision::Dropped{};

    std::vector<Grant> grants = select_grants(table.allowed, caller, call);
    // A matching denial outweighs any grant.
    if (!select_grants(table.denied, caller, call).empty()) grants.clear();

    CommandName name = split_command_name(call.command);
    // Component commands are always checked. A program command is checked only once the program
    // declares its own, and otherwise goes through without a grant.
    bool checked = name.is_component || table.app_commands_declared;
    if (checked && call.command != channel_fetch_command && grants.empty())
        return decision::Rejected{not_allowed_text(call.command)};

    if (!name.is_component) return decision::ToProgram{std::string(call.command)};

    // A component command is always checked and the channel fetch name lacks the prefix, so at
    // least one grant is left here.
    decision::ToComponent out{name.component, name.command, std::move(grants), {}};
    if (auto scope = table.global_scopes.find(name.component); scope != table.global_scopes.end())
        out.global_scope = scope->second;
    return out;
}

}  // namespace

bool is_local_caller(const Url& page, const CallerOrigins& origins) {
    // An empty asset scheme switches this test off. Only the configured scheme is lowered, so the
    // comparison counts on page.scheme() being in lower case.
    if (!origins.asset_scheme.empty() && page.scheme() == ascii_lower(origins.asset_scheme) && page.has_host() &&
        page.host() == origins.asset_host)
        return true;
    if (origins.web_origin && page.same_origin(*origins.web_origin)) return true;
    return std::ranges::any_of(origins.custom_schemes,
                               [&](const std::string& scheme) { return page.scheme() == ascii_lower(scheme); });
}

CommandName split_command_name(std::string_view full_name) {
    CommandName name;
    if (!full_name.starts_with(component_prefix)) {
        name.command = std::string(full_name);
        return name;
    }
    name.is_component = true;
    std::string_view rest = full_name.substr(component_prefix.size());
    auto bar = rest.find('|');
    // Only the first bar splits: "plugin:a|b|c" gives component "a" and command "b|c". Without a
    // bar, substr takes the whole rest and the command stays empty.
    name.component = std::string(rest.substr(0, bar));
    if (bar != std::string_view::npos) name.command = std::string(rest.substr(bar + 1));
    return name;
}

// The name is whatever the page sent: quoted, but never at any length.
std::string not_allowed_text(std::string_view full_name) {
    return "Command " + cut_quoted(full_name) + " not allowed by ACL";
}

std::string not_found_text(std::string_view name) {
    return "Command " + cut_quoted(name) + " not found";
}

std::string invoke_key_mismatch_summary(std::uint64_t more) {
    return "page bridge: dropped " + std::to_string(more) + " more call" + (more == 1 ? "" : "s") +
           " whose invoke key did not match, from a document that has now gone";
}

Decision decide_call(const AccessTable& table, const CallerOrigins& origins,
                     std::optional<std::string_view> document_key, const BridgeCall& call, const Url& page) {
    return decide(table, document_key, call, Caller{is_local_caller(page, origins), page.str()});
}

Decision decide_call(const AccessTable& table, const CallerOrigins& origins,
                     std::optional<std::string_view> document_key, const BridgeCall& call, std::string_view page_url) {
    auto page = Url::parse(page_url);
    // The raw text can still match a grant's remote_urls, but no local grant applies.
    if (!page) return decide(table, document_key, call, Caller{false, std::string(page_url)});
    return decide_call(table, origins, document_key, call, *page);
}

}  // namespace shell
