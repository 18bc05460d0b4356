/*
 * Builds the table that says which shell commands a page may call. A fixed list of manifests gives
 * each component its commands, a pair of permissions per command and a default set. A capability
 * names permissions or sets by reference, and the resolver expands each reference through nested
 * sets down to single permissions. Each permission then becomes grants keyed by full command name,
 * or scope values stored for the whole component. The first unknown reference or unparsable
 * pattern ends the run with an error, so a caller gets a complete table or none.
 */
#include "app/access_table/access_table.h"

#include <algorithm>
#include <ranges>
#include <utility>

namespace quillmet::app {
namespace {

using shell::AccessTable;
using shell::Glob;
using shell::Grant;

// Only permission ids are hyphenated; command names keep their underscores in the manifests and in
// the table keys. For example, set_icon is covered by the id allow-set-icon.
std::string hyphenated(std::string name) {
    std::ranges::replace(name, '_', '-');
    return name;
}

// Spells ids exactly as manifest() does. The two must stay in step, because a default set listing
// an id that no permission carries makes expand() fail.
std::vector<std::string> allow_ids(const std::vector<std::string>& commands) {
    std::vector<std::string> ids;
    for (const auto& command : commands) ids.push_back("allow-" + hyphenated(command));
    return ids;
}

// Every command gets its own allow and deny permission.
PermissionManifest manifest(std::string key, std::string component, std::vector<std::string> commands,
                            std::vector<std::string> defaults, std::vector<Permission> extra = {}) {
    // The parameters are moved from here, so the loop below has to read out.commands rather than
    // commands.
    PermissionManifest out{std::move(key), std::move(component), std::move(commands), {}, {}};
    // Yields two entries per command: the four event commands give eight permissions. The scopes
    // keep their empty-array defaults, so these permissions carry no scope.
    for (const auto& command : out.commands) {
        out.permissions.push_back({"allow-" + hyphenated(command), {command}, {}});
        out.permissions.push_back({"deny-" + hyphenated(command), {}, {command}});
    }
    // Extras are added as they come, with no check against the generated ids. If ids clash, the
    // generated permission wins, since expand() takes the first match.
    for (auto& permission : extra) out.permissions.push_back(std::move(permission));
    // Every manifest built here has this one set, which is what a reference such as dialog:default
    // resolves to. Its members are not checked until something expands the set.
    out.sets.push_back({"default", std::move(defaults)});
    return out;
}

// Granted by the shell's default sets, in the order those sets list them.
const std::vector<std::string> app_defaults{
    "version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener"};
// The event, image, menu, path and tray lists each serve as both the full command list and the
// default set. Adding a name to one of them therefore also grants it to the main window, through
// core:default.
const std::vector<std::string> event_commands{"listen", "unlisten", "emit", "emit_to"};
const std::vector<std::string> image_commands{"new", "from_bytes", "from_path", "rgba", "size"};
const std::vector<std::string> menu_commands{"append",
                                             "create_default",
                                             "get",
                                             "insert",
                                             "is_checked",
                                             "is_enabled",
                                             "items",
                                             "new",
                                             "popup",
                                             "prepend",
                                             "remove",
                                             "remove_at",
                                             "set_accelerator",
                                             "set_as_app_menu",
                                             "set_as_help_menu_for_nsapp",
                                             "set_as_window_menu",
                                             "set_as_windows_menu_for_nsapp",
                                             "set_checked",
                                             "set_enabled",
                                             "set_icon",
                                             "set_text",
                                             "text"};
const std::vector<std::string> path_commands{"resolve_directory", "resolve", "normalize", "join",
                                             "dirname",           "extname", "basename",  "is_absolute"};
const std::vector<std::string> tray_commands{"get_by_id",
                                             "new",
                                             "remove_by_id",
                                             "set_icon",
                                             "set_icon_as_template",
                                             "set_menu",
                                             "set_show_menu_on_left_click",
                                             "set_temp_dir_path",
                                             "set_title",
                                             "set_tooltip",
                                             "set_visible"};
// For webview, as for app and window, this list holds just the granted part; the remaining
// commands are joined on in make_manifests(). A name added here is granted by default, while one
// added there only gains permissions that a capability must ask for.
const std::vector<std::string> webview_defaults{"get_all_webviews", "webview_position", "webview_size",
                                                "internal_toggle_devtools"};
const std::vector<std::string> window_defaults{"available_monitors",
                                               "current_monitor",
                                               "cursor_position",
                                               "get_all_windows",
                                               "inner_position",
                                               "inner_size",
                                               "internal_toggle_maximize",
                                               "is_always_on_top",
                                               "is_closable",
                                               "is_decorated",
                                               "is_enabled",
                                               "is_focused",
                                               "is_fullscreen",
                                               "is_maximizable",
                                               "is_maximized",
                                               "is_minimizable",
                                               "is_minimized",
                                               "is_resizable",
                                               "is_visible",
                                               "monitor_from_point",
                                               "outer_position",
                                               "outer_size",
                                               "primary_monitor",
                                               "scale_factor",
                                               "theme",
                                               "title"};

// Takes the first list by value, so the shared constants stay unchanged when the extra commands
// are appended.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Order matters little here, as manifests are looked up by key, but keys must be unique:
// find_manifest() returns the first match and a later duplicate would never be reached.
std::vector<PermissionManifest> make_manifests() {
    std::vector<PermissionManifest> out;
    // Seven default commands plus four more make eleven, hence 22 permissions, of which the
    // default set lists seven.
    out.push_back(manifest("core:app", "app",
                           joined(app_defaults, {"app_show", "app_hide", "set_app_theme", "default_window_icon"}),
                           allow_ids(app_defaults)));
    out.push_back(manifest("core:event", "event", event_commands, allow_ids(event_commands)));
    out.push_back(manifest("core:image", "image", image_commands, allow_ids(image_commands)));
    out.push_back(manifest("core:menu", "menu", menu_commands, allow_ids(menu_commands)));
    out.push_back(manifest("core:path", "path", path_commands, allow_ids(path_commands)));
    out.push_back(manifest("core:resources", "resources", {"close"}, {"allow-close"}));
    out.push_back(manifest("core:tray", "tray", tray_commands, allow_ids(tray_commands)));
    out.push_back(manifest(
        "core:webview", "webview",
        joined(webview_defaults, {"set_webview_zoom", "create_webview", "webview_close", "set_webview_size",
                                  "set_webview_position", "set_webview_focus", "webview_show", "webview_hide",
                                  "reparent", "print", "clear_all_browsing_data", "set_webview_background_color"}),
        allow_ids(webview_defaults)));
    out.push_back(manifest("core:window", "window",
                           joined(window_defaults, {"create",
                                                    "close",
                                                    "destroy",
                                                    "set_title",
                                                    "set_size",
                                                    "set_position",
                                                    "set_min_size",
                                                    "set_max_size",
                                                    "set_resizable",
                                                    "set_maximizable",
                                                    "set_minimizable",
                                                    "set_closable",
                                                    "set_decorations",
                                                    "set_always_on_top",
                                                    "set_fullscreen",
                                                    "set_focus",
                                                    "set_icon",
                                                    "set_enabled",
                                                    "maximize",
                                                    "unmaximize",
                                                    "minimize",
                                                    "unminimize",
                                                    "toggle_maximize",
                                                    "show",
                                                    "hide",
                                                    "center",
                                                    "start_dragging",
                                                    "request_user_attention"}),
                           allow_ids(window_defaults)));
    // Has no commands or permissions of its own, only a set that points at the default sets of the
    // other core manifests. A new core component is not part of core:default until it is added to
    // this list.
    out.push_back(manifest(
        "core", "", {},
        {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
         "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}));
    // Of the four commands, the default set grants only get_current. The others have permissions,
    // but a capability must name them.
    out.push_back(manifest("deep-link", "deep-link", {"get_current", "register", "unregister", "is_registered"},
                           {"allow-get-current"}));
    out.push_back(manifest("dialog", "dialog", {"ask", "confirm", "message", "open", "save"},
                           {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}));
    // Has a scope but no commands, so the resolver files its URLs under the opener component
    // instead of tying them to one command.
    Permission default_urls{"allow-default-urls", {}, {}};
    // The doubled braces make each entry an object with a url key; with single braces it would be
    // a plain array of two strings.
    default_urls.scope_allow = nlohmann::json::array(
        {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}});
    // The default set leaves out open_path, so opener:default does not grant it. The hand-written
    // allow-default-urls must match the id of the extra permission.
    out.push_back(manifest("opener", "opener", {"open_url", "open_path", "reveal_item_in_dir"},
                           {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"},
                           {std::move(default_urls)}));
    out.push_back(manifest("updater", "updater", {"check", "download", "install", "download_and_install"},
                           {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
    return out;
}

// One permission reached by expansion, with the manifest that owns it, since the component name is
// needed to form the command key. Both pointers refer into the caller's manifests, which must stay
// alive and unmodified while these are in use.
struct Resolved {
    const PermissionManifest* manifest;
    const Permission* permission;
};

// Matches the whole key exactly and returns null when there is none. The pointer refers into the
// vector, so it is valid only while the vector is unchanged.
const PermissionManifest* find_manifest(const std::vector<PermissionManifest>& manifests, std::string_view key) {
    auto it = std::ranges::find(manifests, key, &PermissionManifest::key);
    return it == manifests.end() ? nullptr : &*it;
}

// Expands a permission or set reference, relative to `context` when bare.
shell::Result<void> expand(const std::vector<PermissionManifest>& manifests, const PermissionManifest* context,
                           std::string_view reference, int depth, std::vector<Resolved>& out) {
    // Also stops sets that refer to each other in a circle: the top-level call has depth 0, so a
    // set containing itself fails at depth 9 instead of recursing forever.
    if (depth > 8) return shell::fail("permission sets nest too deeply at " + std::string(reference));
    std::string_view id = reference;
    // Splits at the last colon because keys may contain one themselves: core:window:default gives
    // the key core:window and the id default, while core:default gives core and default.
    if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
        context = find_manifest(manifests, reference.substr(0, colon));
        id = reference.substr(colon + 1);
    }
    // Built before the null check so that both error messages can use it. Without a context, from
    // an unknown key or a bare top-level id, it falls back to the reference as written.
    std::string full = context ? context->key + ":" + std::string(id) : std::string(reference);
    if (!context) return shell::fail("unknown permission " + full);

    // Sets are searched before permissions, so a set hides a permission with the same id.
    if (auto set = std::ranges::find(context->sets, id, &PermissionSet::id); set != context->sets.end()) {
        // Members are expanded depth first in listed order, with this manifest as context, which
        // is how a bare id like allow-ask finds its owner. A failure passes straight up, leaving
        // earlier results in out for the caller to discard.
        for (const auto& member : set->permissions)
            if (auto done = expand(manifests, context, member, depth + 1, out); !done) return done;
        return {};
    }
    auto permission = std::ranges::find(context->permissions, id, &Permission::id);
    if (permission == context->permissions.end()) return shell::fail("unknown permission " + full);
    // Duplicates are kept: a permission reached through a set and also named directly appears
    // twice.
    out.push_back({context, &*permission});
    return {};
}

// Keeps the order of the patterns and gives an empty list for empty input. The first pattern that
// fails ends the parse, and the error names the kind of pattern and the capability, as in "window
// pattern of capability main-window: ...".
shell::Result<std::vector<Glob>> parse_patterns(const std::vector<std::string>& patterns, std::string_view what,
                                                const Capability& capability) {
    std::vector<Glob> globs;
    for (const auto& pattern : patterns) {
        auto glob = Glob::parse(pattern);
        if (!glob)
            return shell::fail(std::string(what) + " of capability " + capability.identifier + ": " +
                               glob.error().message);
        globs.push_back(std::move(*glob));
    }
    return globs;
}

// Compares whole JSON values, so a scope permission that is resolved twice leaves each of its
// entries in the list once.
void add_unique(nlohmann::json& list, const nlohmann::json& values) {
    for (const auto& value : values)
        if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

}  // namespace

const std::vector<PermissionManifest>& permission_manifests() {
    // Built on the first call and kept until the program exits, so references and pointers into it
    // stay valid. It reads the constant lists above, so it must not be called before this file's
    // static initialisation has run.
    static const std::vector<PermissionManifest> manifests = make_manifests();
    return manifests;
}

// The zoom command needs its own entry because the webview default set lacks it. Some other
// entries, such as dialog:allow-ask, repeat what a default set already holds, which just adds a
// second identical grant.
Capability main_capability() {
    Capability capability;
    capability.identifier = "main-window";
    capability.description = "What the application's own pages may call in the main window";
    capability.context = shell::ExecutionContext::local;
    capability.windows = {"main"};
    capability.permissions = {"core:default",        "core:webview:allow-set-webview-zoom",
                              "deep-link:default",   "dialog:default",
                              "dialog:allow-ask",    "dialog:allow-message",
                              "opener:default",      "updater:default",
                              "updater:allow-check", "updater:allow-download-and-install"};
    return capability;
}

shell::Result<AccessTable> resolve_access_table(const std::vector<PermissionManifest>& manifests,
                                                const std::vector<Capability>& capabilities) {
    AccessTable table;
    // Declared outside the loop so that scope ids stay unique across all capabilities, not merely
    // within one.
    std::uint64_t next_scope = 1;
    for (const auto& capability : capabilities) {
        // Holds what all permissions of this capability share: context, URLs, windows and
        // webviews. The patterns are parsed once here and copied into each grant.
        Grant grant;
        grant.context = capability.context;
        auto remote = parse_patterns(capability.remote_urls, "remote URL pattern", capability);
        if (!remote) return std::unexpected(remote.error());
        auto windows = parse_patterns(capability.windows, "window pattern", capability);
        if (!windows) return std::unexpected(windows.error());
        auto webviews = parse_patterns(capability.webviews, "webview pattern", capability);
        if (!webviews) return std::unexpected(webviews.error());
        grant.remote_urls = std::move(*remote);
        grant.windows = std::move(*windows);
        grant.webviews = std::move(*webviews);

        std::vector<Resolved> resolved;
        // Starts without a context, so a capability has to write full references; a bare id fails
        // as unknown.
        for (const auto& reference : capability.permissions)
            if (auto done = expand(manifests, nullptr, reference, 0, resolved); !done)
                return std::unexpected(done.error());

        for (const auto& [manifest, permission] : resolved) {
            // A permission that only denies commands counts as having commands too, so its scope
            // is tied to those commands and not to the component.
            bool has_commands = !permission->allow_commands.empty() || !permission->deny_commands.empty();
            bool has_scope = !permission->scope_allow.empty() || !permission->scope_deny.empty();
            if (!has_commands) {
                if (has_scope) {
                    // Keyed by component alone, so values from different capabilities merge into
                    // one entry. With opener:default, the four URL patterns end up under opener.
                    auto& global = table.global_scopes[manifest->component];
                    add_unique(global.allow, permission->scope_allow);
                    add_unique(global.deny, permission->scope_deny);
                }
                continue;
            }
            // Works on a copy, so that a scope id set for this permission does not carry over to
            // the next one.
            Grant scoped = grant;
            if (has_scope) {
                // The id links every grant of this permission, allowed or denied, to one stored
                // scope. No manifest built above combines commands with a scope, so the built-in
                // table uses no ids.
                scoped.scope_id = next_scope++;
                table.command_scopes[*scoped.scope_id] = {permission->scope_allow, permission->scope_deny};
            }
            // The key uses the component, not the manifest key: allow-close of core:window is
            // stored under plugin:window|close. Each key holds a list, as several capabilities may
            // grant the same command.
            for (const auto& command : permission->allow_commands)
                table.allowed["plugin:" + manifest->component + "|" + command].push_back(scoped);
            // Denials are recorded beside the allowances and cancel nothing here; weighing one
            // against the other is left to whoever reads the table.
            for (const auto& command : permission->deny_commands)
                table.denied["plugin:" + manifest->component + "|" + command].push_back(scoped);
        }
    }
    return table;
}

// The main capability names no deny permission, directly or through a set, so the denied part of
// this table stays empty. An error here means that the built-in manifests and the capability
// disagree, or that a window pattern did not parse.
shell::Result<AccessTable> build_access_table() {
    return resolve_access_table(permission_manifests(), {main_capability()});
}

}  // namespace quillmet::app
