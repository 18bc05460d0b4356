/*
 * Writes the package bytes to a temporary file and has dpkg install it as root. Three ways are
 * tried in order: pkexec, sudo fed with a password from a desktop prompt, then plain sudo. The
 * first that exits successfully ends the work. The temporary directory has to outlive all three,
 * because dpkg reads the file from it.
 */
#include <fcntl.h>
#include <unistd.h>

#include "update/image_install.h"
#include "update/os_error.h"
#include "update/process.h"
#include "update/secret_buffer.h"
#include "update/temp_dir.h"

namespace quillmet::update {
namespace {

constexpr const char* kPackagePrefix = "quillmet-update-deb-";

bool write_file(const std::string& path, const PackageBytes& bytes) {
    // O_EXCL makes the open fail when the name already exists, so nothing is overwritten or
    // followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (auto block : bytes) {
        const unsigned char* at = block.data();
        std::size_t left = block.size();
        while (ok && left > 0) {
            ssize_t n = ::write(fd, at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            // write may take part of a block: after 4096 of 10000 bytes, the next round starts at
            // byte 4096 with 5904 left.
            at += n;
            left -= std::size_t(n);
        }
        if (!ok) break;
    }
    // close can report a late write error, so it counts towards the result.
    if (::close(fd) != 0) ok = false;
    return ok;
}

// zenity first, then kdialog; nullopt when neither gave a password.
std::optional<SecretBuffer> ask_password() {
    const std::vector<std::vector<std::string>> prompts{
        {"zenity", "--password", "--title=Authentication Required", "--text=Enter your password to install the update:"},
        {"kdialog", "--password", "Enter your password to install the update:"},
    };
    for (const auto& argv : prompts) {
        // A prompt that cannot be run or exits with a failure leads to the next one.
        auto run = run_capturing_output(argv);
        if (run && exited_successfully(run->wait_status)) return password_from_output(run->output);
    }
    return std::nullopt;
}

}  // namespace

shell::Result<void> install_debian_package(const std::string& install_path, const PackageBytes& bytes) {
    if (!is_debian_package(bytes)) return shell::fail("invalid updater binary format");

    TempDir dir;
    std::string package;
    for (const auto& parent : temp_parent_candidates(install_path)) {
        auto candidate = TempDir::create_in(parent, kPackagePrefix);
        if (!candidate) continue;
        std::string path = candidate->path() + "/package.deb";
        // A parent that cannot take the whole file is passed over; `candidate` then goes out of
        // scope and deletes the partial copy.
        if (!write_file(path, bytes)) continue;
        // Without this move the directory would be deleted at the end of the loop body.
        dir = std::move(*candidate);
        package = std::move(path);
        break;
    }
    if (package.empty()) return shell::fail("failed to create temporary directory");

    auto elevated = run_and_wait({"pkexec", "dpkg", "-i", package}, StreamMode::inherit);
    if (elevated && exited_successfully(*elevated)) return {};

    if (auto password = ask_password()) {
        auto with_password = run_with_input({"sudo", "-S", "dpkg", "-i", package}, *password);
        // The password is wiped as soon as sudo is done, before any of the returns below.
        password->clear();
        // Failing to run sudo ends the installation here, while a failing exit status falls
        // through to the last attempt.
        if (!with_password) return std::unexpected(with_password.error());
        if (exited_successfully(*with_password)) return {};
    }

    auto plain = run_and_wait({"sudo", "dpkg", "-i", package}, StreamMode::inherit);
    if (!plain) return std::unexpected(plain.error());
    if (!exited_successfully(*plain)) return shell::fail("Failed to install .deb package");
    return {};
}

}  // namespace quillmet::update
