// Preloaded into WebKit's helper processes by startup::prepare_process_environment.
// In the web process it opens the GL driver's libraries in their own symbol
// scope before WebKit's code runs (see startup/own_scope.h); the network process
// and anything else that inherits the preload are left as they are: they never
// load the driver, and loading it there would only cost memory.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "startup/web_process/own_scope.h"
#include "startup/web_process/web_process_libraries.h"

namespace {

__attribute__((constructor)) void open_gl_driver_libraries() {
    if (std::strcmp(program_invocation_short_name, "WebKitWebProcess") != 0) return;
    startup::open_in_own_scope(std::getenv(startup::kWebProcessLibrariesVariable));
}

}  // namespace
