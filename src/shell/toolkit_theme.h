#pragma once

#include <optional>

namespace shell {

// The toolkit's dark variant, which the pages' prefers-color-scheme follows
// too: on, off, or (nullopt) back to what the toolkit started with. Left
// alone when GTK_THEME names a theme: the user chose one for this program.
// Main thread only, after the toolkit is initialised.
void set_prefer_dark_theme(std::optional<bool> prefer_dark);
bool prefers_dark_theme();

}  // namespace shell
