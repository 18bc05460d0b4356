#include "shell/process_environment.h"

#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "shell/own_scope.h"
#include "shell/web_process_libraries.h"

extern char** environ;

namespace shell {
namespace {

std::vector<std::string>& added() {
    static std::vector<std::string> list;
    return list;
}

// The libraries open_gl_driver_libraries is to open in this process.
std::string& own_scope_pending() {
    static std::string libraries;
    return libraries;
}

void set_if_absent(const char* name, const std::string& value) {
    if (value.empty() || std::getenv(name)) return;
    if (setenv(name, value.c_str(), 0) == 0) added().push_back(std::string(name) + "=" + value);
}

// soname -> the path this process loaded it from, for every loaded library.
std::unordered_map<std::string_view, std::string_view> loaded_paths() {
    std::unordered_map<std::string_view, std::string_view> found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            if (!info->dlpi_name || !*info->dlpi_name) return 0;
            std::string_view name = info->dlpi_name;
            auto slash = name.rfind('/');
            // The loader keeps these names for as long as the library stays loaded.
            static_cast<std::unordered_map<std::string_view, std::string_view>*>(data)->emplace(
                name.substr(slash == std::string_view::npos ? 0 : slash + 1), name);
            return 0;
        },
        &found);
    return found;
}

bool is_file(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// Every entry of a ':'-separated list is an absolute path to a file.
bool all_absolute_files(std::string_view list) {
    if (list.empty()) return false;
    while (true) {
        auto colon = list.find(':');
        std::string entry(list.substr(0, colon));
        if (!entry.starts_with('/') || !is_file(entry)) return false;
        if (colon == std::string_view::npos) return true;
        list.remove_prefix(colon + 1);
    }
}

}  // namespace

bool has_gpu_render_node() {
    // Read once: the environment and the web view's settings ask the same question.
    static const bool found = [] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
            if (entry.path().filename().string().starts_with("renderD")) return true;
        return false;
    }();
    return found;
}

void prepare_process_environment(const HelperStart& start) {
    // WebKit reads this at its first web context, before any setting of ours
    // applies; measured here, its GL probe otherwise costs a fifth of the
    // start-up time and a third more memory on a machine without a GPU.
    if (!start.gpu) set_if_absent("WEBKIT_DISABLE_COMPOSITING_MODE", "1");

    // WebKit's processes spend most of their start in the dynamic loader
    // looking symbols up through their libraries in search order. Preloaded
    // in the order the build worked out (cmake/LoadOrder.cmake), most lookups
    // end in the first few, and every symbol binds where it did before. Only
    // libraries this process has loaded are named, by the path it loaded
    // them from, so a helper never loads one it would not have loaded.
    std::string preload;
    auto loaded = loaded_paths();
    std::string_view rest = start.front_libraries;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view soname = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        auto found = loaded.find(soname);
        if (soname.empty() || found == loaded.end()) continue;
        // A path with a separator in it would be read as two entries.
        if (found->second.find_first_of(": ") != std::string_view::npos) continue;
        if (!preload.empty()) preload += ':';
        preload += found->second;
    }

    // Both this process and the web process bring up EGL on the software
    // driver even with compositing off; its LLVM, opened late through the
    // global scope, is most of that (in the web process it held the page's
    // first paint back by 45 ms). Opened in its own scope first, it takes
    // 13 ms, and the driver later finds it loaded. Only the web process
    // loads the driver: the network process is left as it is.
    bool driver = !start.gpu && is_file(start.software_gl_driver) && all_absolute_files(start.gl_driver_libraries);
    if (driver && kOwnScopeSupported) own_scope_pending() = start.gl_driver_libraries;
    if (driver && !std::getenv("LD_PRELOAD") && is_file(start.web_process_preload) &&
        start.web_process_preload.find_first_of(": ") == std::string::npos) {
        if (!preload.empty()) preload += ':';
        preload += start.web_process_preload;
        set_if_absent(kWebProcessLibrariesVariable, start.gl_driver_libraries);
    }
    set_if_absent("LD_PRELOAD", preload);
}

void open_gl_driver_libraries() {
    if (own_scope_pending().empty()) return;
    open_in_own_scope(own_scope_pending().c_str());
    own_scope_pending().clear();
}

std::string find_beside_executable(std::span<const char* const> relative) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "";
    for (const char* candidate : relative) {
        auto path = (self.parent_path() / candidate).lexically_normal();
        if (is_file(path.string())) return path.string();
    }
    return "";
}

const std::vector<std::string>& added_environment() { return added(); }

ChildEnvironment::ChildEnvironment() {
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        bool ours = false;
        for (const auto& mine : added())
            if (text == mine) ours = true;
        if (!ours) entries_.emplace_back(text);
    }
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

}  // namespace shell
