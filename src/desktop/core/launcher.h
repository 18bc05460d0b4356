#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/url_scope.h"
#include "shell/base/error.h"

namespace quillmet::desktop {

// Where WSL and container detection look; tests point these at fixture files.
struct WslProbeFiles {
    std::string osrelease = "/proc/sys/kernel/osrelease";
    std::string version = "/proc/version";
    std::string dockerenv = "/.dockerenv";
    std::string cgroup = "/proc/self/cgroup";
};

// A kernel that names Microsoft in its release (or, failing that, its version
// string), unless the process is inside a Docker container.
bool detect_wsl(const WslProbeFiles& files);
// detect_wsl on the real files, evaluated once per process.
bool running_under_wsl();

struct LaunchCommand {
    std::string program;
    std::vector<std::string> args;
};

// The desktop's default handlers, in the order they are tried. For an
// absolute file-system path the WSL launcher gets it relative to `cwd`.
std::vector<LaunchCommand> launcher_list(std::string_view target, bool under_wsl, bool target_is_path = false,
                                         std::string_view cwd = {});

// Tries each launcher detached; the first that starts wins. Otherwise the
// last start error.
shell::Result<void> open_with_launchers(const std::vector<LaunchCommand>& launchers);

// Checks the URL against the scope, then opens it with the named program or
// the default handlers.
shell::Result<void> open_url(std::string_view url, std::optional<std::string> with, const UrlScope& scope);
// No scope applies to paths; the access rules keep this from page script.
shell::Result<void> open_path(std::string_view path, std::optional<std::string> with);

}  // namespace quillmet::desktop
