#pragma once

#include <span>
#include <string>
#include <vector>

namespace shell {

// Whether the machine has a GPU render node WebKit could composite on
// (looked up once per process).
bool has_gpu_render_node();

// What the process tree starts with (see prepare_process_environment).
struct HelperStart {
    // Sonames in the order the loader should search them, ':'-separated;
    // those this process has loaded are preloaded into WebKit's helpers.
    std::string front_libraries = {};
    // Whether the machine has a GPU render node (has_gpu_render_node()).
    bool gpu = false;
    // The GL driver Mesa loads without a GPU, and the libraries of it that
    // are opened in their own scope (absolute paths, ':'-separated).
    std::string software_gl_driver = {};
    std::string gl_driver_libraries = {};
    // Our library that opens them in the web process, or "".
    std::string web_process_preload = {};
};

// Sets what WebKit's helper processes should start with, once, on the main
// thread before any other thread exists (setenv is not safe beside readers):
//  - without a GPU render node, compositing off for the whole process tree,
//    so that no process brings up a software GL stack it will not use;
//  - the front libraries preloaded into the helpers in their order, so that
//    most symbol lookups end in the first few libraries searched;
//  - without a GPU render node, where the software driver and its libraries
//    are installed: those libraries named for the preloaded web-process
//    library, which opens them in their own scope there, and kept to be
//    opened here by open_gl_driver_libraries (both processes bring up EGL on
//    that driver however compositing is set; see shell/own_scope.h).
// A variable the environment already has is left as it is; with a preload of
// the user's, the web process is left to load the driver itself.
void prepare_process_environment(const HelperStart& start);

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

}  // namespace shell
