#pragma once

#include <string>
#include <string_view>

#include "shell/base/error.h"

namespace shell {

// Z85, the ZeroMQ base-85 text form: every 4 bytes become 5 characters.
// Inputs whose length is not a multiple of 4 (or 5 when decoding) fail.
Result<std::string> z85_encode(std::string_view bytes);
Result<std::string> z85_decode(std::string_view text);

// A fresh page-bridge invoke key: 16 bytes from the operating system's
// random source as 20 Z85 characters.
std::string make_invoke_key();

}  // namespace shell
