#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/base/error.h"

namespace quillmet::desktop {

// Starts `program` (searched on PATH unless it contains a "/") with `args`,
// each passed as one argument-vector entry, never through a shell. The program
// gets the null device as stdin, stdout and stderr and runs in a new session
// behind an intermediate process that exits at once and is reaped here, so it
// is neither waited for nor left a zombie. Fails only when it cannot be
// started: "Failed to start <program>: <system error>".
shell::Result<void> spawn_detached(std::string_view program, const std::vector<std::string>& args);

}  // namespace quillmet::desktop
