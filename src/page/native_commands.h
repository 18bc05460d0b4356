#pragma once

#include "shell/shell.h"

namespace quillmet::page {

// The program's own page-bridge commands, `greet` and `show_context_menu`.
// Returns false for any other name.
bool handle_native_command(const shell::Invocation& call);

}  // namespace quillmet::page
