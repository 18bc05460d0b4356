#pragma once

#include <optional>
#include <string>

namespace shell {

// The user's base directories, by one rule for every part of the program, so
// that a file is looked for where it was written. Each is read at every call.
enum class UserDirectory {
    data,    // $XDG_DATA_HOME, else ~/.local/share
    config,  // $XDG_CONFIG_HOME, else ~/.config
    cache,   // $XDG_CACHE_HOME, else ~/.cache
    bin,     // $XDG_BIN_HOME, else ~/.local/bin
};

// $HOME when it is an absolute path, else the home directory the password
// database gives the user; nothing when neither names one.
std::optional<std::string> home_directory();

// The variable's value when it is an absolute path. An empty or relative
// value is ignored, as the base-directory rules require, for the default
// under the home directory; nothing when there is no home directory either.
std::optional<std::string> user_directory(UserDirectory which);

// $XDG_RUNTIME_DIR when it is an absolute path: it has no default.
std::optional<std::string> user_runtime_directory();

}  // namespace shell
