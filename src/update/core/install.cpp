/*
 * Chooses how an update is put on disk and hands it over. A path that dpkg owns goes to the Debian
 * package installer; any other path has its image replaced. The check made before the download and
 * the installation itself both ask is_package_managed, so they should be given the same
 * environment to reach the same answer. The format tests look only at a package's first bytes.
 */
#include "update/core/install.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "update/core/image_install.h"
#include "update/core/process.h"
#include "update/core/temp_dir.h"

namespace quillmet::update {

// The cheap tests come first, and a dpkg process is started only when all of them pass. A dpkg
// that cannot be run or exits with an error counts as "not managed", which sends the update to the
// image path.
bool is_package_managed(const std::string& install_path, const InstallEnvironment& environment) {
    if (!g_utf8_validate_len(install_path.data(), install_path.size(), nullptr)) return false;
    if (!install_path.starts_with(environment.usr_prefix)) return false;
    // The error_code overloads report an unreadable location as absent instead of throwing.
    std::error_code ignored;
    if (!std::filesystem::exists(environment.dpkg_database, ignored)) return false;
    if (!std::filesystem::exists(environment.apt_config, ignored)) return false;
    auto owner = run_and_wait({"dpkg", "-S", install_path}, StreamMode::null);
    return owner && exited_successfully(*owner);
}

shell::Result<void> check_can_replace(const std::string& install_path, const InstallEnvironment& environment) {
    if (is_package_managed(install_path, environment)) return {};
    // The new image is written beside the old one and renamed over it.
    std::string folder = parent_directory(install_path);
    // Creating and renaming entries needs write and search rights on the folder; the mode of the
    // image file itself does not matter.
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return {};
    return shell::fail("Quillmet cannot replace itself: you may not write to the folder " + folder + " that holds " +
                       std::filesystem::path(install_path).filename().string() +
                       ". Move it to a folder of your own, such as ~/Applications, and check for updates again, or "
                       "ask whoever installed it there to update it; nothing was downloaded");
}

bool is_gzip(std::span<const unsigned char> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0x1F && bytes[1] == 0x8B && bytes[2] == 0x08;
}

bool is_debian_package(std::span<const unsigned char> bytes) {
    // The ar archive header (8 bytes) followed by the name of the first member (13 bytes).
    constexpr std::string_view magic = "!<arch>\ndebian-binary";
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

bool is_gzip(const PackageBytes& bytes) {
    std::array<unsigned char, 3> head{};
    // The span is cut to the count copied, so a shorter package fails the size test and the zero
    // filler is not compared.
    return is_gzip(std::span(head.data(), bytes.copy_prefix(head)));
}

bool is_debian_package(const PackageBytes& bytes) {
    // 21 is the length of the magic, 8 + 13; a smaller array could not match.
    std::array<unsigned char, 21> head{};
    return is_debian_package(std::span(head.data(), bytes.copy_prefix(head)));
}

shell::Result<void> install(const UpdateDescription& description, const PackageBytes& bytes,
                            const InstallEnvironment& environment) {
    if (is_package_managed(description.install_path, environment))
        return install_debian_package(description.install_path, bytes, environment);
    return replace_image(description.install_path, bytes, environment);
}

shell::Result<void> install(const UpdateDescription& description, std::span<const unsigned char> bytes,
                            const InstallEnvironment& environment) {
    return install(description, PackageBytes::copy_of(bytes), environment);
}

}  // namespace quillmet::update
