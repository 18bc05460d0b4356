#include "shell/process_environment.h"

#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace shell {
namespace {

std::vector<std::string>& added() {
    static std::vector<std::string> list;
    return list;
}

void set_if_absent(const char* name, const std::string& value) {
    if (value.empty() || std::getenv(name)) return;
    if (setenv(name, value.c_str(), 0) == 0) added().push_back(std::string(name) + "=" + value);
}

// The path this process loaded `soname` from, or "".
std::string loaded_path(std::string_view soname) {
    struct Search {
        std::string_view soname;
        std::string path;
    } search{soname, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* search = static_cast<Search*>(data);
            if (!info->dlpi_name || !*info->dlpi_name) return 0;
            std::string_view name = info->dlpi_name;
            auto slash = name.rfind('/');
            if (name.substr(slash == std::string_view::npos ? 0 : slash + 1) != search->soname) return 0;
            search->path = name;
            return 1;
        },
        &search);
    return search.path;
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

void prepare_process_environment(const std::string& front_libraries) {
    // WebKit reads this at its first web context, before any setting of ours
    // applies; measured here, its GL probe otherwise costs a fifth of the
    // start-up time and a third more memory on a machine without a GPU.
    if (!has_gpu_render_node()) set_if_absent("WEBKIT_DISABLE_COMPOSITING_MODE", "1");

    // WebKit's processes spend most of their start in the dynamic loader,
    // and most of that in libraries whose many references to their own
    // symbols are looked up through every library ahead of them. Preloaded,
    // they are found at once; they define nothing any other library in the
    // process defines, so no symbol resolves differently.
    std::string preload;
    std::string_view rest = front_libraries;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view soname = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (soname.empty()) continue;
        std::string path = loaded_path(soname);
        // A path with a separator in it would be read as two entries.
        if (path.empty() || path.find_first_of(": ") != std::string::npos) continue;
        if (!preload.empty()) preload += ':';
        preload += path;
    }
    set_if_absent("LD_PRELOAD", preload);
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
