#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/base/access.h"

namespace quillmet::app {

// A permission allows or denies commands of its component, or carries scope
// values (which, without commands, are the component's global scope).
struct Permission {
    std::string id;
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
    nlohmann::json scope_allow = nlohmann::json::array();
    nlohmann::json scope_deny = nlohmann::json::array();
};

// A named group of permissions: bare ids of the same manifest, or
// "manifest:id" references to another.
struct PermissionSet {
    std::string id;
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    std::string key;        // "core:window", "dialog", ...
    std::string component;  // the name its commands go by: "window", "dialog"; empty for `core`
    std::vector<std::string> commands;
    std::vector<Permission> permissions;
    std::vector<PermissionSet> sets;
};

struct Capability {
    std::string identifier;
    std::string description;
    shell::ExecutionContext context = shell::ExecutionContext::local;
    std::vector<std::string> remote_urls;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;  // "manifest:permission-or-set"
};

// The 14 manifests of this program's components, and its one capability.
const std::vector<PermissionManifest>& permission_manifests();
Capability main_capability();

// Fails on a permission no manifest defines and on a pattern that does not parse.
shell::Result<shell::AccessTable> resolve_access_table(const std::vector<PermissionManifest>& manifests,
                                                       const std::vector<Capability>& capabilities);

shell::Result<shell::AccessTable> build_access_table();

}  // namespace quillmet::app
