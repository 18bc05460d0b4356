#include "update/core/image_install.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/base/unique_fd.h"
#include "update/core/archive_image.h"
#include "update/core/os_error.h"
#include "update/core/temp_dir.h"

namespace quillmet::update {
namespace {

constexpr const char* kBackupPrefix = "quillmet-update-backup-";
constexpr std::size_t kWriteBlock = 1 << 20;
// An image is started by whoever may run it; a member's own bits (0644, 000,
// set-id) or the old image's never decide that.
constexpr mode_t kImageMode = 0755;

std::string staging_prefix(const std::string& install_path) {
    return "." + std::filesystem::path(install_path).filename().string() + ".new-";
}

// A moment before this process started, on the real-time clock: its start in
// clock ticks since boot, placed by the current offset between the two
// clocks. The start is only known to the tick, and file times come from the
// kernel's coarse clock, which may lag the real one by a tick; what was
// written just after the start could otherwise read as older. Erring early
// only leaves a leftover to the next start, whereas erring late could remove
// the files of an installation that is still running.
std::optional<timespec> process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it do not.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // State is field 3; the start time is field 22.
    for (int i = 3; i < 22 && fields >> field;) ++i;
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    long per_second = ::sysconf(_SC_CLK_TCK);
    timespec real{}, boot{};
    if (per_second <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return std::nullopt;
    auto ns = [](const timespec& t) { return (long double)t.tv_sec * 1e9L + t.tv_nsec; };
    constexpr long double kMarginNs = 50e6L;
    long double start = ns(real) - ns(boot) + (long double)ticks * 1e9L / per_second - kMarginNs;
    timespec out{};
    out.tv_sec = time_t(start / 1e9L);
    out.tv_nsec = long(start - (long double)out.tv_sec * 1e9L);
    return out;
}

bool older_than(const struct stat& info, const timespec& moment) {
    return info.st_mtim.tv_sec < moment.tv_sec ||
           (info.st_mtim.tv_sec == moment.tv_sec && info.st_mtim.tv_nsec < moment.tv_nsec);
}

// Entries of `dir` named `prefix`*, of the given type, ours, and older than `start`.
std::vector<std::string> leftovers(const std::string& dir, const std::string& prefix, mode_t type,
                                   const timespec& start) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        struct stat info{};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        if ((info.st_mode & S_IFMT) != type || info.st_uid != ::geteuid() || !older_than(info, start)) continue;
        found.push_back(entry.path().string());
    }
    return found;
}

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
constexpr const char* kMachineName = "x86_64";
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
constexpr const char* kMachineName = "aarch64";
#else
#error "the machine of this build is not named here"
#endif

// An AppImage is an ELF program too (its runtime), so one header check tells
// whether the new image can start here at all: a publisher's mistake must not
// leave every copy unable to start.
shell::Result<void> check_runnable_image(int fd) {
    Elf64_Ehdr header{};
    ssize_t n = ::pread(fd, &header, sizeof header, 0);
    if (n < 0) return fail_errno();
    const std::string refusal = "the update is not a program that can run here (an ELF executable for " +
                                std::string(kMachineName) + " or an AppImage); the installed version was kept";
    if (std::size_t(n) < sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return shell::fail(refusal);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        (header.e_type != ET_EXEC && header.e_type != ET_DYN) || header.e_machine != kMachine)
        return shell::fail(refusal);
    return {};
}

void stage(const InstallEnvironment& environment, std::string_view name) {
    if (environment.on_stage) environment.on_stage(name);
}

// close() reports write-back errors on some file systems, so it is checked.
shell::Result<void> close_checked(shell::UniqueFd& fd) {
    if (int error = fd.close(); error != 0) return fail_errno(error);
    return {};
}

shell::Result<void> write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        data += n;
        size -= std::size_t(n);
    }
    return {};
}

shell::Result<void> sync_directory(const std::string& path) {
    shell::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail_errno();
    if (::fsync(dir.get()) != 0) return fail_errno();
    return close_checked(dir);
}

shell::Result<void> copy_file(const std::string& from, const std::string& to) {
    shell::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail_errno();
    shell::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return fail_errno();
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
    return close_checked(out);
}

// Removes the staging file unless it was renamed into place.
struct StagingFile {
    std::string path;
    bool keep = false;
    ~StagingFile() {
        if (!path.empty() && !keep) ::unlink(path.c_str());
    }
};

shell::Result<TempDir> make_backup_dir(const std::string& install_path, dev_t device) {
    for (const auto& parent : temp_parent_candidates(install_path)) {
        auto dir = TempDir::create_in(parent, kBackupPrefix);
        if (!dir) return std::unexpected(dir.error());
        struct stat info{};
        if (::stat(dir->path().c_str(), &info) != 0) return fail_errno();
        if (info.st_dev == device) return dir;
    }
    return shell::fail("temp directory is not on the same mount point as the AppImage");
}

}  // namespace

void remove_stale_install_files(const std::string& install_path) {
    auto start = process_start();
    if (!start) return;
    for (const auto& path : leftovers(parent_directory(install_path), staging_prefix(install_path), S_IFREG, *start))
        ::unlink(path.c_str());
    for (const auto& parent : temp_parent_candidates(install_path)) {
        for (const auto& path : leftovers(parent, kBackupPrefix, S_IFDIR, *start)) {
            std::error_code ignored;
            // Does not follow symbolic links inside.
            std::filesystem::remove_all(path, ignored);
        }
    }
}

shell::Result<void> replace_image(const std::string& install_path, const PackageBytes& bytes,
                                  const InstallEnvironment& environment) {
    remove_stale_install_files(install_path);
    bool writing_reported = false;
    struct stat image{};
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
    staging.path = directory + "/" + staging_prefix(install_path) + "XXXXXX";
    shell::UniqueFd out(::mkostemp(staging.path.data(), O_CLOEXEC));
    if (!out) {
        staging.path.clear();
        return fail_errno();
    }

    std::size_t piece = std::max<std::size_t>(environment.write_piece, 1);
    auto on_written = [&](std::uint64_t written) {
        if (written > 0 && !std::exchange(writing_reported, true)) stage(environment, "writing");
        if (environment.on_written) environment.on_written(written);
    };
    if (is_gzip(bytes)) {
        auto extracted = extract_appimage(bytes, out.get(), on_written, piece);
        if (!extracted) return std::unexpected(extracted.error());
        if (!*extracted) return shell::fail("binary for the current target not found in the archive");
    } else {
        std::uint64_t written = 0;
        for (auto block : bytes) {
            for (std::size_t at = 0; at < block.size(); at += piece) {
                std::size_t size = std::min(piece, block.size() - at);
                if (auto wrote = write_all(out.get(), block.data() + at, size); !wrote) return wrote;
                on_written(written += size);
            }
        }
    }
    if (auto runnable = check_runnable_image(out.get()); !runnable) return runnable;
    if (::fchmod(out.get(), kImageMode) != 0) return fail_errno();
    if (::fsync(out.get()) != 0) return fail_errno();
    if (auto closed = close_checked(out); !closed) return closed;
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
