/*
 * Opens URLs and paths in another program, either one the caller names or the first desktop
 * handler that starts. Both openers end in spawn_detached, which reports only whether the program
 * could be started. A handler that starts and then fails on its own therefore still ends the
 * search, and the next one is not tried.
 */
#include "desktop/core/launcher.h"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/core/detached_spawn.h"
#include "shell/base/ascii.h"

namespace quillmet::desktop {
namespace {

std::optional<std::string> read_lower(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return shell::ascii_lower(content.str());
}

// read_lower has lowercased the text, so the needle must be lowercase too; an unreadable file
// counts as no mention.
bool mentions_microsoft(const std::string& path) {
    auto text = read_lower(path);
    return text && text->find("microsoft") != std::string::npos;
}

bool inside_docker(const WslProbeFiles& files) {
    std::error_code ignored;
    // The error_code overload reports a failed lookup as false instead of throwing, and the cgroup
    // text then decides.
    if (std::filesystem::exists(files.dockerenv, ignored)) return true;
    auto cgroup = read_lower(files.cgroup);
    return cgroup && cgroup->find("docker") != std::string::npos;
}

}  // namespace

bool detect_wsl(const WslProbeFiles& files) {
    bool wsl = mentions_microsoft(files.osrelease) || mentions_microsoft(files.version);
    return wsl && !inside_docker(files);
}

bool running_under_wsl() {
    static const bool wsl = detect_wsl(WslProbeFiles{});
    return wsl;
}

std::vector<LaunchCommand> launcher_list(std::string_view target, bool under_wsl, bool target_is_path,
                                         std::string_view cwd) {
    std::string text(target);
    std::vector<LaunchCommand> list;
    if (under_wsl) {
        std::string wsl_target = text;
        std::filesystem::path path(text);
        if (target_is_path && path.is_absolute() && !cwd.empty()) {
            auto relative = path.lexically_relative(std::filesystem::path(cwd));
            if (!relative.empty()) wsl_target = relative.string();
        }
        list.push_back({"wslview", {wsl_target}});
    }
    list.push_back({"xdg-open", {text}});
    list.push_back({"gio", {"open", text}});
    list.push_back({"gnome-open", {text}});
    list.push_back({"kde-open", {text}});
    return list;
}

shell::Result<void> open_with_launchers(const std::vector<LaunchCommand>& launchers) {
    // This error is returned only for an empty list; otherwise the first attempt overwrites it.
    shell::Result<void> last = shell::fail("No program to open with");
    for (const auto& launcher : launchers) {
        last = spawn_detached(launcher.program, launcher.args);
        if (last) return last;
    }
    return last;
}

shell::Result<void> open_url(std::string_view url, std::optional<std::string> with, const UrlScope& scope) {
    // The scope check comes before the choice of program, so it covers a named program as well.
    if (auto allowed = check_url_scope(url, with, scope); !allowed) return allowed;
    if (with) return spawn_detached(*with, {std::string(url)});
    return open_with_launchers(launcher_list(url, running_under_wsl()));
}

shell::Result<void> open_path(std::string_view path, std::optional<std::string> with) {
    if (with) return spawn_detached(*with, {std::string(path)});
    std::error_code error;
    std::string cwd = std::filesystem::current_path(error).string();
    return open_with_launchers(launcher_list(path, running_under_wsl(), true, error ? "" : cwd));
}

}  // namespace quillmet::desktop
