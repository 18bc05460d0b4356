#pragma once

#include <string>

#include "shell/base/error.h"

namespace shell {

// Where the running program's image is, as the kernel names it
// (/proc/self/exe). Once the file has been replaced in place, as an update
// does, the name is its old path followed by " (deleted)": its directory is
// still the one the program started from.
Result<std::string> process_image_link();

// The running program's image as a file that exists, symbolic links resolved;
// fails, with the system's message, once the file has been replaced or
// removed.
Result<std::string> process_image_file();

}  // namespace shell
