#pragma once

#include <string>
#include <vector>

namespace shell {

// Whether the machine has a GPU render node WebKit could composite on
// (looked up once per process).
bool has_gpu_render_node();

// Sets what WebKit's helper processes should start with, once, on the main
// thread before any other thread exists (setenv is not safe beside readers):
//  - without a GPU render node, compositing off for the whole process tree,
//    so that no process brings up a software GL stack it will not use;
//  - the libraries named by `front_libraries` (sonames, ':'-separated; those
//    this process has loaded) preloaded into the helpers, so that their own
//    symbol references resolve at the front of the loader's search order.
// A variable the environment already has is left as it is.
void prepare_process_environment(const std::string& front_libraries);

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
