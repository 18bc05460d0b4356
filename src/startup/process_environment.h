#pragma once

#include <span>
#include <string>
#include <vector>

namespace startup {

// Whether the machine has a GPU render node WebKit could composite on
// (looked up once per process).
bool has_gpu_render_node();

// Set (to anything but "" or "0"), this process and its helpers start with
// nothing of prepare_process_environment's: no compositing switch, no
// preload, no library opened in its own scope.
inline constexpr char kNoTuningVariable[] = "QUILLMET_NO_STARTUP_TUNING";

// The library whose tree the search order is for.
inline constexpr char kWebKitLibrary[] = "libwebkit2gtk-4.1.so.0";

// What the process tree starts with (see prepare_process_environment).
struct HelperStart {
    // The library search order the build worked out: "soname=build-id"
    // entries, ':'-separated, in order (cmake/LoadOrder.cmake).
    std::string front_libraries = {};
    // The soname of the library the order was worked out for (WebKit's;
    // "" means kWebKitLibrary).
    std::string front_anchor = {};
    // Whether the machine has a GPU render node (has_gpu_render_node()).
    bool gpu = false;
    // The GL driver Mesa loads without a GPU, and the libraries of it that
    // are opened in their own scope (absolute paths, ':'-separated).
    std::string software_gl_driver = {};
    std::string gl_driver_libraries = {};
    // Our library that opens them in the web process, or "".
    std::string web_process_preload = {};
    // Where an order worked out on this machine is kept (order_cache_path),
    // or "" to use none.
    std::string order_cache = {};
};

// Sets what WebKit's helper processes should start with, once, on the main
// thread before any other thread exists (setenv is not safe beside readers):
//  - without a GPU render node, compositing off for the whole process tree,
//    so that no process brings up a software GL stack it will not use;
//  - the front libraries preloaded into the helpers in their order, so that
//    most symbol lookups end in the first few libraries searched: only when
//    the anchor and every listed library this process has loaded carry the
//    build id the order was worked out with (any other build may define
//    other symbols, and the order would move bindings);
//  - without a GPU render node, where the software driver needs the listed
//    libraries: those libraries named for the preloaded web-process
//    library, which opens them in their own scope there, and kept to be
//    opened here by open_gl_driver_libraries (both processes bring up EGL on
//    that driver however compositing is set; see startup/own_scope.h).
// A variable the environment already has is left as it is. With a preload of
// the user's (a malloc replacement, a profiler) neither the order nor the own
// scope is used: a library bound in its own scope would bypass it. With
// kNoTuningVariable set nothing is done at all.
void prepare_process_environment(const HelperStart& start);

// When prepare_process_environment found no order that fits the loaded
// libraries, works one out for them on a thread of its own at nice 19 and
// the lowest disk priority of its class, and keeps it in the cache for the
// next start; otherwise does nothing. Call it once the first page is shown:
// it reads the whole tree from disk. The thread is stopped and joined at exit.
void work_out_search_order_later();

// Opens, once, the libraries prepare_process_environment chose to open in
// this process (nothing when it chose none). Called after the single-instance
// check, so that a second launch that only hands its arguments over does not
// pay for them.
void open_gl_driver_libraries();

// The first of `relative` (paths relative to this executable's directory)
// that names a regular file, as an absolute path; "" when none does.
std::string find_beside_executable(std::span<const char* const> relative);

// The environment for programs this process starts for the user or for
// itself (a browser, a file manager, an installer, a restart): this process's
// environment without the variables prepare_process_environment added.
class ChildEnvironment {
public:
    ChildEnvironment();
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;
    // Null-terminated, valid while this object lives.
    char** envp() { return pointers_.data(); }
    const std::vector<std::string>& entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// The variables (as NAME=value) prepare_process_environment added.
const std::vector<std::string>& added_environment();

}  // namespace startup
