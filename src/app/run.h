#pragma once

#include <string>
#include <vector>

#include <functional>

#include "app/build_settings.h"

namespace shell {
class App;
}

namespace quillmet {

// The process entry's whole work: assembles the application and runs it on
// the calling thread. Does not return while the application runs; the process
// ends with the main loop's exit status.
[[noreturn]] void run();

// The same with given build settings and arguments (argument 0 included), for
// builds of the library with a configuration of their own. Returns the status.
// `on_started` runs on the main thread once the startup hook has returned.
int run_with(const app::BuildSettings& settings, std::vector<std::string> args,
             std::function<void(shell::App&)> on_started = {});

}  // namespace quillmet
