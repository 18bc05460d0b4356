/*
 * Pins the access table that the permission manifests and the main capability resolve to, against
 * expected lists written out by hand. Manifests (commands, permissions, named sets) and a
 * capability (the permissions given to some windows) go into the resolver, and a table of allowed
 * and denied commands and of scopes comes out. The earlier tests check the built table and the
 * manifests, default sets and capability behind it; the last two resolve altered input to reach
 * failures, denials and command scopes. A change of grants therefore needs the same change in the
 * expected lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/access_table/access_table.h"

namespace {

using quillmet::app::build_access_table;
using quillmet::app::Capability;
using quillmet::app::permission_manifests;
using quillmet::app::PermissionManifest;
using quillmet::app::resolve_access_table;

// Names have the form plugin:component|command, as the keys of the table's allowed map do. The
// webview default set leaves out set_webview_zoom, so that name is here only through its own entry
// in the capability.
const std::set<std::string> granted_names = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|version",
    "plugin:app|shell_version",
    "plugin:deep-link|get_current",
    "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|set_webview_zoom",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|theme",
    "plugin:window|title",
};

// These four are reached by two routes: the capability names dialog:default and updater:default,
// which already grant them, and then names their allow permissions again. The resolver keeps one
// grant per route instead of merging them.
const std::set<std::string> doubly_granted = {"plugin:dialog|ask", "plugin:dialog|message", "plugin:updater|check",
                                              "plugin:updater|download_and_install"};

// Looks a manifest up by its full key, such as core:menu, not by the component name menu that
// appears in command names.
const PermissionManifest& manifest(std::string_view key) {
    const auto& all = permission_manifests();
    auto it = std::ranges::find(all, key, &PermissionManifest::key);
    EXPECT_NE(it, all.end()) << key;
    return *it;
}

TEST(AccessTable, ResolvesToTheHundredAndOneGrantedNames) {
    // A set drops repeats silently, so the count catches a name typed twice or lost from the list
    // before it serves as the reference.
    ASSERT_EQ(granted_names.size(), 101u);
    auto table = build_access_table();
    ASSERT_TRUE(table.has_value()) << table.error().message;

    std::set<std::string> names;
    for (const auto& [name, grants] : table->allowed) names.insert(name);
    EXPECT_EQ(names, granted_names);

    for (const auto& [name, grants] : table->allowed) {
        SCOPED_TRACE(name);
        // Fatal on a wrong count, because front() and back() below need at least one grant.
        ASSERT_EQ(grants.size(), doubly_granted.contains(name) ? 2u : 1u);
        for (const auto& grant : grants) {
            EXPECT_EQ(grant.context, shell::ExecutionContext::local);
            ASSERT_EQ(grant.windows.size(), 1u);
            EXPECT_EQ(grant.windows[0].pattern(), "main");
            EXPECT_TRUE(grant.windows[0].matches("main"));
            // The pattern has no wildcard, so it must match the whole label; a prefix match would
            // let main2 in.
            EXPECT_FALSE(grant.windows[0].matches("main2"));
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_TRUE(grant.remote_urls.empty());
            EXPECT_FALSE(grant.scope_id.has_value());
        }
        // For a doubled command this compares the grants of its two routes, which must be equal; a
        // single grant is compared with itself.
        EXPECT_EQ(grants.front(), grants.back());
    }
    // The main capability denies no command and ties no scope to one, so both stay empty here;
    // DenyPermissionsAndCommandScopesResolve builds the input that fills them.
    EXPECT_TRUE(table->denied.empty());
    EXPECT_TRUE(table->command_scopes.empty());
    EXPECT_FALSE(table->app_commands_declared);
}

TEST(AccessTable, OpenerIsTheOnlyGlobalScope) {
    auto table = build_access_table();
    ASSERT_TRUE(table.has_value()) << table.error().message;
    ASSERT_EQ(table->global_scopes.size(), 1u);
    ASSERT_TRUE(table->global_scopes.contains("opener"));
    const auto& scope = table->global_scopes.at("opener");
    // These entries come from allow-default-urls, which opener:default includes. JSON arrays
    // compare in order, so the sequence of the four patterns counts too.
    EXPECT_EQ(scope.allow,
              nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
    EXPECT_EQ(scope.deny, nlohmann::json::array());
}

// Checks both directions: from every manifest command to its permission pair, then from every
// granted name back to a manifest command.
TEST(AccessTable, ManifestsCoverEveryComponentCommand) {
    std::vector<std::string> keys;
    for (const auto& m : permission_manifests()) keys.push_back(m.key);
    // Vectors compare by position, so the order of the manifests is fixed as well: the core parts,
    // then core, which groups them, then the rest.
    EXPECT_EQ(keys, (std::vector<std::string>{"core:app", "core:event", "core:image", "core:menu", "core:path",
                                              "core:resources", "core:tray", "core:webview", "core:window", "core",
                                              "deep-link", "dialog", "opener", "updater"}));

    // Every granted name is a command of its manifest, and each command has
    // its allow and deny permission.
    for (const auto& m : permission_manifests()) {
        for (const auto& command : m.commands) {
            std::string id = command;
            // Command names use underscores and permission ids hyphens: set_title needs
            // allow-set-title and deny-set-title.
            std::ranges::replace(id, '_', '-');
            for (std::string prefix : {"allow-", "deny-"}) {
                SCOPED_TRACE(m.key + ":" + prefix + id);
                EXPECT_NE(std::ranges::find(m.permissions, prefix + id, &quillmet::app::Permission::id),
                          m.permissions.end());
            }
        }
    }

    struct Known {
        std::string key;
        std::vector<std::string> refused;  // commands listed but not granted
    };
    const Known known[] = {
        {"core:window", {"set_title", "close", "create", "set_size", "set_position", "destroy"}},
        {"core:webview", {"create_webview", "webview_close", "set_webview_size"}},
        {"deep-link", {"register", "unregister", "is_registered"}},
        {"opener", {"open_path"}},
    };
    auto table = build_access_table();
    ASSERT_TRUE(table.has_value());
    for (const auto& k : known) {
        const auto& m = manifest(k.key);
        for (const auto& command : k.refused) {
            SCOPED_TRACE(k.key + " " + command);
            // Without this check a misspelt command would pass the next one, since a name that
            // exists nowhere is not in the table either.
            EXPECT_NE(std::ranges::find(m.commands, command), m.commands.end());
            EXPECT_FALSE(table->allowed.contains("plugin:" + m.component + "|" + command));
        }
    }
    for (const auto& name : granted_names) {
        auto split = shell::split_command_name(name);
        // A granted name carries no manifest key, so the lookup goes by component:
        // plugin:window|title splits into window and title, and window leads to the manifest keyed
        // core:window.
        auto it = std::ranges::find(permission_manifests(), split.component, &PermissionManifest::component);
        ASSERT_NE(it, permission_manifests().end()) << name;
        EXPECT_NE(std::ranges::find(it->commands, split.command), it->commands.end()) << name;
    }
}

// Entries are ids within their own manifest, such as allow-close, except in core, where they are
// full names of other manifests' default sets.
TEST(AccessTable, DefaultSetsInTheirListedOrder) {
    struct Case {
        std::string key;
        std::vector<std::string> defaults;
    };
    const Case cases[] = {
        {"core:app",
         {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
          "allow-register-listener", "allow-remove-listener"}},
        {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:webview",
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
        {"core:resources", {"allow-close"}},
        {"core",
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
          "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
        {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
        {"dialog", {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto& m = manifest(c.key);
        auto set = std::ranges::find(m.sets, "default", &quillmet::app::PermissionSet::id);
        ASSERT_NE(set, m.sets.end());
        EXPECT_EQ(set->permissions, c.defaults);
    }
    // Only sizes are checked for these three; the names are covered by granted_names, which holds
    // 22 menu, 11 tray and 26 window commands. Reading sets[0] relies on default being the first
    // set.
    EXPECT_EQ(manifest("core:menu").sets[0].permissions.size(), 22u);
    EXPECT_EQ(manifest("core:tray").sets[0].permissions.size(), 11u);
    EXPECT_EQ(manifest("core:window").sets[0].permissions.size(), 26u);
}

// Order and repeats both count. The allow entries that follow dialog:default and updater:default
// are what give the commands in doubly_granted their second grant.
TEST(AccessTable, CapabilityListsTheGrantedPermissions) {
    auto capability = quillmet::app::main_capability();
    EXPECT_EQ(capability.context, shell::ExecutionContext::local);
    EXPECT_EQ(capability.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(capability.webviews.empty());
    EXPECT_TRUE(capability.remote_urls.empty());
    EXPECT_EQ(
        capability.permissions,
        (std::vector<std::string>{"core:default", "core:webview:allow-set-webview-zoom", "deep-link:default",
                                  "dialog:default", "dialog:allow-ask", "dialog:allow-message", "opener:default",
                                  "updater:default", "updater:allow-check", "updater:allow-download-and-install"}));
}

// Starts from the real capability and replaces only permissions and windows, so a failing case can
// be put down to the values it passes in.
Capability with_permissions(std::vector<std::string> permissions, std::vector<std::string> windows = {"main"}) {
    Capability capability = quillmet::app::main_capability();
    capability.permissions = std::move(permissions);
    capability.windows = std::move(windows);
    return capability;
}

// One bad entry must fail the whole resolution, even after a good one, as with dialog:default
// before dialog:allow-shout, and the message must quote it.
TEST(AccessTable, ResolutionFailsOnUnknownPermissionsAndBadPatterns) {
    struct Case {
        Capability capability;
        std::string mentions;
    };
    // The id allow_set_title differs from a real one only in its underscores, so ids are not
    // normalised before lookup. The last two patterns do not parse: one never closes its bracket,
    // the other ends in a bare escape.
    const Case cases[] = {
        {with_permissions({"dialog:default", "dialog:allow-shout"}), "dialog:allow-shout"},
        {with_permissions({"core:window:allow-fly"}), "core:window:allow-fly"},
        {with_permissions({"nowhere:default"}), "nowhere:default"},
        {with_permissions({"default"}), "default"},
        {with_permissions({"core:window:allow_set_title"}), "core:window:allow_set_title"},
        {with_permissions({"dialog:default"}, {"[main"}), "[main"},
        {with_permissions({"dialog:default"}, {"main", "ma\\"}), "ma\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mentions);
        auto table = resolve_access_table(permission_manifests(), {c.capability});
        ASSERT_FALSE(table.has_value());
        EXPECT_NE(table.error().message.find(c.mentions), std::string::npos) << table.error().message;
    }

    // A set naming a permission its manifest lacks fails too.
    auto manifests = permission_manifests();
    std::ranges::find(manifests, "updater", &PermissionManifest::key)->sets[0].permissions.push_back("allow-pause");
    auto table = resolve_access_table(manifests, {with_permissions({"updater:default"})});
    ASSERT_FALSE(table.has_value());
    // The set holds the short id allow-pause; the error must give it with the manifest key in
    // front.
    EXPECT_NE(table.error().message.find("updater:allow-pause"), std::string::npos) << table.error().message;
}

TEST(AccessTable, DenyPermissionsAndCommandScopesResolve) {
    auto manifests = permission_manifests();
    auto& opener = *std::ranges::find(manifests, "opener", &PermissionManifest::key);
    quillmet::app::Permission scoped{"allow-open-docs", {"open_path"}, {}};
    scoped.scope_allow = nlohmann::json::array({{{"path", "$DOCUMENT/*"}}});
    opener.permissions.push_back(scoped);

    auto table =
        resolve_access_table(manifests, {with_permissions({"opener:allow-open-docs", "core:window:deny-set-title",
                                                           "opener:default", "opener:allow-default-urls"})});
    ASSERT_TRUE(table.has_value()) << table.error().message;
    ASSERT_EQ(table->allowed.at("plugin:opener|open_path").size(), 1u);
    // The grant holds only an id, and the scope itself is stored in command_scopes under that id.
    // open_url is granted without a scope of its own and so has none.
    auto id = table->allowed.at("plugin:opener|open_path")[0].scope_id;
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(table->command_scopes.at(*id).allow, scoped.scope_allow);
    EXPECT_FALSE(table->allowed.at("plugin:opener|open_url")[0].scope_id.has_value());
    // A deny permission fills the denied side only; it must not leave an entry in allowed.
    EXPECT_TRUE(table->denied.contains("plugin:window|set_title"));
    EXPECT_FALSE(table->allowed.contains("plugin:window|set_title"));
    // The scope-only permission feeds the global scope once, however often it is named.
    EXPECT_EQ(table->global_scopes.at("opener").allow.size(), 4u);
}

}  // namespace
