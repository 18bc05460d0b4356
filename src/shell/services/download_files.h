#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "shell/base/error.h"

namespace shell {

// The name a server or page suggested, reduced to a plain file name: no
// directory parts, no leading dots, no control characters, valid UTF-8, never
// empty and short enough to take a number and a temporary suffix.
std::string safe_download_name(std::string_view suggested);

// "name (n).ext" for n > 0 ("archive (n).tar.gz" keeps the double extension);
// the name itself for n == 0.
std::string numbered_name(std::string_view name, unsigned n);

// The user's download directory, else ~/Downloads.
std::string download_directory();

// One download's files: the final name, reserved as an empty file that only
// this download created, and the temporary file beside it that takes the
// data. An existing file is never opened for writing, truncated or removed.
class DownloadTarget {
public:
    // Creates `directory` if missing, then reserves the first free numbered
    // form of `name` in it.
    static Result<DownloadTarget> reserve(const std::string& directory, std::string_view name);

    DownloadTarget(DownloadTarget&& other) noexcept;
    DownloadTarget& operator=(DownloadTarget&& other) noexcept;
    DownloadTarget(const DownloadTarget&) = delete;
    DownloadTarget& operator=(const DownloadTarget&) = delete;
    // Discards what is neither committed nor discarded yet.
    ~DownloadTarget();

    const std::string& path() const { return path_; }
    const std::string& temporary_path() const { return temporary_; }
    std::string file_name() const;

    // Moves the complete data into place. Should the reservation have been
    // replaced meanwhile, the data goes to the next free name instead.
    Result<void> commit();
    // Removes the temporary file, and the reservation while it is still the
    // empty file this download created.
    void discard();

private:
    DownloadTarget() = default;
    bool reservation_is_ours() const;

    std::string directory_;
    std::string base_;  // the safe name the numbered forms are made from
    std::string path_;
    std::string temporary_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool settled_ = true;
};

}  // namespace shell
