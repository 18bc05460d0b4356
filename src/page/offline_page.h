#pragma once

#include <string>

#include "shell/shell.h"

namespace quillmet::page {

inline constexpr const char* kOfflineUrl = "offline://localhost/";
inline constexpr const char* kOfflineScheme = "offline";

// The answer to every request of the `offline` scheme, whatever it asks for.
shell::SchemeResponse serve_offline_page(const std::string& uri);

}  // namespace quillmet::page
