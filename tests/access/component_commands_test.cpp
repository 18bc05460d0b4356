#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/access_table/access_table.h"
#include "shell/components/components.h"

namespace {

using quillmet::app::permission_manifests;
using quillmet::app::PermissionManifest;

// A command's name is written where its component serves it; the access
// table's manifests and grants must name the same commands, so a command
// renamed or added on either side fails here instead of being refused (or
// granted without existing) at run time.
TEST(ComponentCommands, ManifestsAndGrantsNameWhatTheComponentsServe) {
    auto table = quillmet::app::build_access_table();
    ASSERT_TRUE(table.has_value()) << table.error().message;

    std::set<std::string> declaring;
    for (const auto& component : shell::core_components()) {
        std::string name(component->name());
        auto served = component->commands();
        if (served.empty()) continue;
        declaring.insert(name);
        SCOPED_TRACE(name);
        std::set<std::string> unique(served.begin(), served.end());
        EXPECT_EQ(unique.size(), served.size()) << "a command is in the table twice";

        auto manifest = std::ranges::find(permission_manifests(), name, &PermissionManifest::component);
        ASSERT_NE(manifest, permission_manifests().end());
        for (const auto& command : served)
            EXPECT_TRUE(std::ranges::find(manifest->commands, command) != manifest->commands.end())
                << command << " is served but has no permissions";

        std::string prefix = "plugin:" + name + "|";
        for (const auto& [granted, grants] : table->allowed) {
            if (!granted.starts_with(prefix)) continue;
            EXPECT_TRUE(unique.contains(granted.substr(prefix.size()))) << granted << " is granted but not served";
        }
    }
    // The components whose commands come from one table; the check above
    // passes for a component that declares none.
    for (const char* expected : {"menu", "tray", "window"}) EXPECT_TRUE(declaring.contains(expected)) << expected;
}

// The menu and tray components' default sets are every command they serve.
TEST(ComponentCommands, MenuAndTrayGrantEveryCommandTheyServe) {
    auto table = quillmet::app::build_access_table();
    ASSERT_TRUE(table.has_value()) << table.error().message;
    for (const auto& component : shell::core_components()) {
        std::string name(component->name());
        if (name != "menu" && name != "tray") continue;
        SCOPED_TRACE(name);
        std::set<std::string> served, granted;
        for (const auto& command : component->commands()) served.insert(command);
        for (const auto& [full, grants] : table->allowed)
            if (full.starts_with("plugin:" + name + "|")) granted.insert(full.substr(full.find('|') + 1));
        EXPECT_EQ(granted, served);
    }
}

}  // namespace
