#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "shell/base/error.h"

namespace quillmet::update {

// The operating system's own text for an errno value.
inline std::string os_message(int error) {
    return std::system_category().message(error);
}

inline std::unexpected<shell::Error> fail_errno(int error = errno) {
    return shell::fail(os_message(error));
}

}  // namespace quillmet::update
