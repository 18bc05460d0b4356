#pragma once

#include <string>
#include <vector>

#include "shell/base/error.h"

namespace quillmet::update {

// A directory made with mkdtemp (mode 0700) and removed with its content when
// the owner goes away.
class TempDir {
public:
    static shell::Result<TempDir> create_in(const std::string& parent, const std::string& prefix);

    TempDir() = default;
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    void remove();

private:
    std::string path_;
};

// The system temporary directory, the user's cache directory (when there is a
// home), then the directory that holds `install_path`.
std::vector<std::string> temp_parent_candidates(const std::string& install_path);

std::string parent_directory(const std::string& path);

}  // namespace quillmet::update
