#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/error.h"

namespace shell::path_ops {

// Lexical path operations with the answers page scripts expect of them.
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
// Joins onto the working directory unless a part is absolute, then normalises.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
Result<std::string> dirname(std::string_view path);
Result<std::string> extname(std::string_view path);
Result<std::string> basename(std::string_view path, std::optional<std::string_view> ext);
bool is_absolute(std::string_view path);

// The well-known directories, by the numbers the page interface uses.
enum class BaseDirectory {
    audio = 1,
    cache,
    config,
    data,
    local_data,
    document,
    download,
    picture,
    public_share,
    video,
    resource,
    temp,
    app_config,
    app_data,
    app_local_data,
    app_cache,
    app_log,
    desktop,
    executable,
    font,
    home,
    runtime,
    template_dir,
};
Result<std::string> resolve_directory(BaseDirectory directory, std::string_view identifier);

}  // namespace shell::path_ops
