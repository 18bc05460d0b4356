#pragma once

#include <string>
#include <vector>

#include "shell/base/error.h"

namespace quillmet::desktop {

// Shows the items in the desktop's file manager over the session bus
// (FileManager1.ShowItems), falling back to the desktop portal's
// OpenURI.OpenDirectory for the first path. Blocks until the bus answers.
shell::Result<void> reveal_items_in_dir(const std::vector<std::string>& paths);

}  // namespace quillmet::desktop
