/*
 * Replaces the installed image with a downloaded package, so that the install path changes from
 * the old file to the complete new one in a single step. replace_image first makes a backup on the
 * same device, then writes the package to a hidden sibling file, sets its mode, flushes it and
 * renames it over the install path. If the directory flush after that fails, the backup is renamed
 * back. The staging guard and the descriptor wrapper clean up on early returns, and stage
 * announcements mark the steps passed.
 */
#include "update/image_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "update/archive_image.h"
#include "update/os_error.h"
#include "update/temp_dir.h"

namespace quillmet::update {
namespace {

constexpr const char* kBackupPrefix = "quillmet-update-backup-";
constexpr std::size_t kWriteBlock = 1 << 20;

void stage(const InstallEnvironment& environment, std::string_view name) {
    if (environment.on_stage) environment.on_stage(name);
}

class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    // close() reports write-back errors on some file systems, so it is checked.
    shell::Result<void> close() {
        // The member is cleared before the system call, so the destructor can't close the same
        // number again after it may have been reused. EINTR counts as success because Linux has
        // released the descriptor by then.
        int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail_errno();
        return {};
    }

private:
    int fd_;
};

shell::Result<void> write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        // A short write is normal: if 300 of 1000 bytes went out, the loop goes on at offset 300
        // with 700 left.
        data += n;
        size -= std::size_t(n);
    }
    return {};
}

shell::Result<void> sync_directory(const std::string& path) {
    OwnedFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail_errno();
    if (::fsync(dir.get()) != 0) return fail_errno();
    return dir.close();
}

shell::Result<void> copy_file(const std::string& from, const std::string& to) {
    OwnedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail_errno();
    // O_EXCL makes an existing destination an error instead of overwriting it.
    OwnedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail_errno();
    std::vector<unsigned char> buffer(kWriteBlock);
    while (true) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        if (n == 0) break;
        if (auto written = write_all(out.get(), buffer.data(), std::size_t(n)); !written) return written;
    }
    if (::fsync(out.get()) != 0) return fail_errno();
    return out.close();
}

// Removes the staging file unless it was renamed into place.
struct StagingFile {
    std::string path;
    bool keep = false;
    ~StagingFile() {
        if (!path.empty() && !keep) ::unlink(path.c_str());
    }
};

// Returns the first new directory that shares the image's device, since hard links and renames
// can't cross file systems. Only a device mismatch moves on to the next parent; a failure to
// create or stat ends the search with that error.
shell::Result<TempDir> make_backup_dir(const std::string& install_path, dev_t device) {
    for (const auto& parent : temp_parent_candidates(install_path)) {
        auto dir = TempDir::create_in(parent, kBackupPrefix);
        if (!dir) return std::unexpected(dir.error());
        struct stat info {};
        if (::stat(dir->path().c_str(), &info) != 0) return fail_errno();
        if (info.st_dev == device) return dir;
    }
    return shell::fail("temp directory is not on the same mount point as the AppImage");
}

}  // namespace

shell::Result<void> replace_image(const std::string& install_path, const PackageBytes& bytes,
                                  const InstallEnvironment& environment) {
    struct stat image {};
    if (::stat(install_path.c_str(), &image) != 0) return fail_errno();

    auto backup_dir = make_backup_dir(install_path, image.st_dev);
    if (!backup_dir) return std::unexpected(backup_dir.error());
    if (::chmod(backup_dir->path().c_str(), 0700) != 0) return fail_errno();

    // The old image stays at the install path; the backup is a second name for
    // it (or a copy where hard links are refused), used to restore it.
    const std::string backup = backup_dir->path() + "/current_app.AppImage";
    if (::link(install_path.c_str(), backup.c_str()) != 0) {
        if (auto copied = copy_file(install_path, backup); !copied) return copied;
    }
    stage(environment, "backup");

    // Stage the new image in the same directory so the final rename is atomic.
    const std::string directory = parent_directory(install_path);
    StagingFile staging;
    staging.path = directory + "/." + std::filesystem::path(install_path).filename().string() + ".new-XXXXXX";
    // mkostemp writes the chosen name over the XXXXXX in place, so staging.path must be a writable
    // buffer and holds the real name afterwards.
    OwnedFd out(::mkostemp(staging.path.data(), O_CLOEXEC));
    if (out.get() < 0) {
        // No file was made, so the guard must have nothing to unlink.
        staging.path.clear();
        return fail_errno();
    }

    mode_t mode = image.st_mode & 0777;
    if (is_gzip(bytes)) {
        auto extracted = extract_appimage(bytes, out.get(), [&] { stage(environment, "writing"); });
        if (!extracted) return std::unexpected(extracted.error());
        if (!*extracted) return shell::fail("binary for the current target not found in the archive");
        // The value from extract_appimage replaces the old image's permission bits, which only a
        // plain package inherits.
        mode = **extracted;
    } else {
        bool first = true;
        for (auto block : bytes) {
            if (auto written = write_all(out.get(), block.data(), block.size()); !written) return written;
            if (std::exchange(first, false)) stage(environment, "writing");
        }
    }
    // Mode and contents are set and flushed before the rename. mkostemp creates the file with mode
    // 0600, so without fchmod the new image couldn't be executed.
    if (::fchmod(out.get(), mode) != 0) return fail_errno();
    if (::fsync(out.get()) != 0) return fail_errno();
    if (auto closed = out.close(); !closed) return closed;
    stage(environment, "staged");

    if (::rename(staging.path.c_str(), install_path.c_str()) != 0) return fail_errno();
    staging.keep = true;
    if (auto synced = sync_directory(directory); !synced) {
        // The new name may not survive a crash; put the old image back whole.
        if (::rename(backup.c_str(), install_path.c_str()) != 0) return fail_errno();
        return synced;
    }
    stage(environment, "replaced");
    return {};
}

}  // namespace quillmet::update
