#include "startup/process_environment.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "shell/base/process_image.h"
#include "startup/elf_files.h"
#include "startup/order_cache.h"
#include "startup/search_order.h"
#include "startup/web_process/own_scope.h"
#include "startup/web_process/web_process_libraries.h"

namespace startup {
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

bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value && std::string_view(value) != "0";
}

bool is_file(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// The entries of a ':'-separated list.
std::vector<std::string_view> split(std::string_view list) {
    std::vector<std::string_view> entries;
    while (!list.empty()) {
        auto colon = list.find(':');
        entries.push_back(list.substr(0, colon));
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return entries;
}

// The preload for WebKit's helpers: the listed libraries this process has
// loaded, by the paths it loaded them from, in the listed order; "" unless
// the anchor and every one of them is the build the order was worked out for.
std::string front_preload(std::string_view order, std::string_view anchor) {
    if (order.empty() || anchor.empty()) return "";
    auto loaded = loaded_libraries();
    bool anchor_matches = false;
    std::string preload;
    for (std::string_view entry : split(order)) {
        auto equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0 || equals + 1 == entry.size()) return "";
        std::string_view soname = entry.substr(0, equals), build_id = entry.substr(equals + 1);
        auto found = loaded.find(soname);
        if (found == loaded.end()) continue;
        if (found->second.build_id != build_id) return "";
        if (soname == anchor) anchor_matches = true;
        // A path with a separator in it would be read as two entries.
        if (found->second.path.find_first_of(": ") != std::string_view::npos) return "";
        if (!preload.empty()) preload += ':';
        preload += found->second.path;
    }
    return anchor_matches ? preload : "";
}

// The order to work out on this machine after the start, and where to keep it.
struct PendingOrder {
    std::string anchor;
    std::string cache;
};
std::optional<PendingOrder>& pending_order() {
    static std::optional<PendingOrder> pending;
    return pending;
}

// The thread that works the order out, stopped and joined at exit.
class OrderWorker {
public:
    OrderWorker() = default;
    OrderWorker(const OrderWorker&) = delete;
    OrderWorker& operator=(const OrderWorker&) = delete;
    ~OrderWorker() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void start(PendingOrder pending) {
        if (thread_.joinable()) return;
        thread_ = std::thread([this, pending = std::move(pending)] {
            pthread_setname_np(pthread_self(), "library-order");
            // Behind everything else on the CPU and the disk, yet never starved
            // (an idle class could wait forever on a busy machine).
            constexpr int kNicest = 19;
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNicest);
            constexpr int kWhoProcess = 1, kClassBestEffort = 2, kClassShift = 13, kLowest = 7;
            syscall(SYS_ioprio_set, kWhoProcess, 0, (kClassBestEffort << kClassShift) | kLowest);
            if (auto order = work_out_search_order(pending.anchor, &stop_))
                (void)write_order_cache(pending.cache, pending.anchor, *order);
        });
    }

private:
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

OrderWorker& order_worker() {
    static OrderWorker worker;
    return worker;
}

// The GL driver is there and needs every listed library, each an absolute
// path to a file: a driver of another Mesa may use another LLVM, and opening
// the old one would only load a second copy.
bool driver_uses(const HelperStart& start) {
    if (start.gpu || !is_file(start.software_gl_driver)) return false;
    auto libraries = split(start.gl_driver_libraries);
    if (libraries.empty()) return false;
    for (std::string_view entry : libraries) {
        std::string library(entry);
        if (!library.starts_with('/') || !is_file(library) || !links_library(start.software_gl_driver, library))
            return false;
    }
    return true;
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
    if (is_set(kNoTuningVariable)) return;
    const bool user_preload = std::getenv("LD_PRELOAD") != nullptr;

    // WebKit reads this at its first web context, before any setting of ours
    // applies; its GL probe otherwise costs start-up time and memory on a
    // machine without a GPU (bench/startup measures both, compositing on and off).
    // Removable once WebKit skips GL by itself when it will not composite
    // (WebKitGTK 2.4x still brings up EGL on llvmpipe for it).
    if (!start.gpu) set_if_absent("WEBKIT_DISABLE_COMPOSITING_MODE", "1");

    // WebKit's processes spend most of their start in the dynamic loader
    // looking symbols up through their libraries in search order. Preloaded
    // in the order the build worked out (cmake/LoadOrder.cmake), most lookups
    // end in the first few, and every symbol binds where it did before, on
    // the libraries it was worked out on and no others. Only libraries this
    // process has loaded are named, so a helper never loads one it would not
    // have loaded. Removable when a web process's exec to gtk_init no longer
    // takes tens of milliseconds in symbol lookups (check with LD_DEBUG=statistics).
    std::string preload = user_preload ? "" : front_preload(start.front_libraries, start.front_anchor);

    // Elsewhere (another distribution, or one library of the tree updated
    // since the build) the order worked out on this machine and kept in the
    // user's cache, under the same rule: every loaded library the build it
    // names. Without one that fits, it is worked out after the start
    // (work_out_search_order_later) for the next one.
    const std::string anchor = start.front_anchor.empty() ? std::string(kWebKitLibrary) : start.front_anchor;
    if (!user_preload && preload.empty() && !start.order_cache.empty()) {
        if (auto kept = read_order_cache(start.order_cache, anchor)) preload = front_preload(*kept, anchor);
        if (preload.empty()) pending_order() = PendingOrder{anchor, start.order_cache};
    }

    // Both this process and the web process bring up EGL on the software
    // driver even with compositing off; its LLVM, opened late through the
    // global scope, is most of that, and in the web process it holds the
    // page's first paint back. Opened in its own scope first, it binds in far
    // less time, and the driver later finds it loaded (bench/peers measures the
    // start with and without the start-up tuning). Only the web process
    // loads the driver: the network process is left as it is. Removable
    // when Mesa opens LLVM in a scope of its own, or its software driver
    // no longer needs LLVM (then driver_uses already says no).
    if (!user_preload && driver_uses(start)) {
        if (kOwnScopeSupported) own_scope_pending() = start.gl_driver_libraries;
        if (is_file(start.web_process_preload) && start.web_process_preload.find_first_of(": ") == std::string::npos) {
            if (!preload.empty()) preload += ':';
            preload += start.web_process_preload;
            set_if_absent(kWebProcessLibrariesVariable, start.gl_driver_libraries);
        }
    }
    set_if_absent("LD_PRELOAD", preload);
}

void work_out_search_order_later() {
    if (!pending_order()) return;
    order_worker().start(std::move(*pending_order()));
    pending_order().reset();
}

void open_gl_driver_libraries() {
    if (own_scope_pending().empty()) return;
    open_in_own_scope(own_scope_pending().c_str());
    own_scope_pending().clear();
}

std::string find_beside_executable(std::span<const char* const> relative) {
    // The kernel's name for the image: its directory stays right after an
    // update has replaced the program in place, when no resolved file exists.
    auto self = shell::process_image_link();
    if (!self) return "";
    for (const char* candidate : relative) {
        auto path = (std::filesystem::path(*self).parent_path() / candidate).lexically_normal();
        if (is_file(path.string())) return path.string();
    }
    return "";
}

const std::vector<std::string>& added_environment() {
    return added();
}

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

}  // namespace startup
