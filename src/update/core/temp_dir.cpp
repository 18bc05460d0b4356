/*
 * Makes scratch directories that live as long as their TempDir, and lists the parents to try for
 * them. A non-empty path_ means ownership: create_in sets it, a move hands it over and empties the
 * source, and remove deletes the tree and clears it.
 */
#include "update/core/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "shell/base/user_directories.h"
#include "update/core/os_error.h"

namespace quillmet::update {

shell::Result<TempDir> TempDir::create_in(const std::string& parent, const std::string& prefix) {
    // mkdtemp replaces the six X's in place, so the pattern becomes the real path.
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    if (!mkdtemp(pattern.data())) return fail_errno();
    TempDir dir;
    dir.path_ = std::move(pattern);
    return dir;
}

TempDir::~TempDir() {
    remove();
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // The directory held so far goes first, since its path is about to be overwritten.
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TempDir::remove() {
    if (path_.empty()) return;
    // With an error_code, remove_all reports file system errors without throwing, which the
    // destructor and the noexcept move need.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

std::string parent_directory(const std::string& path) {
    auto parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

std::vector<std::string> temp_parent_candidates(const std::string& install_path) {
    std::vector<std::string> candidates;
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    candidates.emplace_back(tmpdir && *tmpdir ? tmpdir : "/tmp");

    if (auto cache = shell::user_directory(shell::UserDirectory::cache)) candidates.push_back(std::move(*cache));
    candidates.push_back(parent_directory(install_path));
    return candidates;
}

}  // namespace quillmet::update
