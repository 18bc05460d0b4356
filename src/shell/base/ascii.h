#pragma once

#include <glib.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace shell {

// `text` with ASCII letters in lower case and every other byte as it was:
// for schemes, hosts, key names and other protocol words, never for a
// person's text.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return g_ascii_tolower(c); });
    return out;
}

}  // namespace shell
