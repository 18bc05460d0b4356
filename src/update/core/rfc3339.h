#pragma once

#include <string>
#include <string_view>

#include "shell/base/error.h"

namespace quillmet::update {

// Checks an RFC 3339 date-time and returns it in canonical form: upper-case
// "T", offset zero written "Z", fractional seconds without trailing zeros.
// The error text describes the first component that did not parse.
shell::Result<std::string> normalize_rfc3339(std::string_view text);

}  // namespace quillmet::update
