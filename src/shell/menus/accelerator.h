#pragma once

#include <string>
#include <string_view>

#include "shell/base/error.h"

namespace shell {

// A key with modifiers, from the page's form "CmdOrCtrl+Shift+N": modifiers
// and one key joined by "+", case-insensitive. Cmd and Super mean the Super
// key here; CmdOrCtrl and CommandOrControl mean Control.
struct Accelerator {
    unsigned keyval = 0;     // GDK key value, lower case for letters
    unsigned modifiers = 0;  // GdkModifierType bits
};

Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace shell
