#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace startup {

// The file a search order worked out on this machine is kept in: under the
// user's cache directory (shell::UserDirectory::cache), in the application's
// own directory there. "" when the user has no home directory.
std::string order_cache_path(std::string_view application);

// The order kept at `path` for the tree of `anchor` ("soname=build-id"
// entries, as work_out_search_order gives them). nullopt unless the file is a
// regular file of this user's that nobody else may write, written whole by
// write_order_cache for this machine's architecture, this user and `anchor`.
// Whether its builds are the loaded ones is for the caller to check.
std::optional<std::string> read_order_cache(const std::string& path, std::string_view anchor);

// Replaces the file at `path` with `order` for `anchor` in one step (a
// reader sees the old file or the new one, whole; two writers at once leave
// one of theirs). Makes the directory when missing; false when it cannot
// be written (a read-only cache directory leaves the order uncached).
bool write_order_cache(const std::string& path, std::string_view anchor, std::string_view order);

}  // namespace startup
