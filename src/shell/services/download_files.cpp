/*
 * Reduces a suggested name to a plain file name and takes one download from two reserved files to
 * its final place. reserve claims the first free numbered name as an empty file, then a ".part"
 * beside it for the data. commit renames the ".part" over the reservation, while discard removes
 * what is still ours. Success of the one or a call of the other sets settled_, after which the
 * destructor leaves the disk alone. Exclusive creation decides who gets a name; the device and
 * inode noted then show later whether the file there is still the reserved one.
 */
#include "shell/services/download_files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "shell/base/glib_ptr.h"
#include "shell/base/unique_fd.h"

namespace shell {
namespace {

// Leaves room for " (9999)", ".99.part" and more within the usual 255-byte limit.
constexpr std::size_t kMaxNameBytes = 200;
// A longer tail after the dot is cut like the rest of the name instead of being kept whole.
constexpr std::size_t kMaxExtensionBytes = 20;
constexpr unsigned kMaxNumber = 9999;

bool is_trimmed(char c) {
    return c == '.' || c == ' ' || c == '\t';
}

std::string trimmed(std::string text) {
    std::size_t begin = 0;
    while (begin < text.size() && is_trimmed(text[begin])) ++begin;
    std::size_t end = text.size();
    while (end > begin && is_trimmed(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Where the extension starts, or npos: the last dot, or the ".tar" before a
// compression suffix.
std::size_t extension_start(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // A dot at either end starts no extension: ".bashrc" and "name." both give npos.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string_view::npos;
    // At least one byte must precede ".tar": "a.tar.gz" has its last dot at 5 and gives 1, while
    // ".tar.gz" has it at 4 and gives 4.
    if (dot >= 5 && g_ascii_strncasecmp(name.data() + dot - 4, ".tar", 4) == 0) return dot - 4;
    return dot;
}

// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary.
std::string utf8_prefix(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    // text[end] is the first byte left out. Cutting 61 C3 A9 at 2 finds the continuation byte A9,
    // steps back to C3 and keeps just 61.
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string errno_text(int error) {
    return std::strerror(error);
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
    // ASCII control bytes never occur inside a multi-byte sequence, so they
    // can go before the text is made valid.
    std::string bytes(suggested);
    for (char& c : bytes)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    std::string text = GCharPtr(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()))).get();
    // C1 controls (U+0080 to U+009F) are C2 80 to C2 9F.
    std::string clean;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            clean += '_';
            // Skips the pair's second byte, so one control character becomes one underscore.
            ++i;
        } else {
            clean += text[i];
        }
    }
    // Directory parts go before trimming, so that the last part's own dots are trimmed:
    // "../x/.a.txt" ends as "a.txt".
    std::size_t separator = clean.find_last_of("/\\");
    if (separator != std::string::npos) clean = clean.substr(separator + 1);
    clean = trimmed(std::move(clean));
    if (clean.size() > kMaxNameBytes) {
        std::size_t ext = extension_start(clean);
        std::string extension;
        if (ext != std::string::npos && clean.size() - ext <= kMaxExtensionBytes) extension = clean.substr(ext);
        std::string stem = clean.substr(0, clean.size() - extension.size());
        // 300 bytes plus ".pdf" keep 196 bytes of stem, 200 in all. The stem is trimmed again
        // because the cut may fall just after a space or dot.
        clean = trimmed(utf8_prefix(stem, kMaxNameBytes - extension.size())) + extension;
    }
    // A name of nothing but dots and spaces, such as "..", is empty by now.
    if (clean.empty() || clean.front() == '.') return "download";
    return clean;
}

std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    std::size_t ext = extension_start(name);
    std::string_view stem = ext == std::string_view::npos ? name : name.substr(0, ext);
    std::string_view extension = ext == std::string_view::npos ? std::string_view() : name.substr(ext);
    return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

std::string download_directory() {
    if (const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); special && *special) return special;
    return std::string(g_get_home_dir()) + "/Downloads";
}

Result<DownloadTarget> DownloadTarget::reserve(const std::string& directory, std::string_view name) {
    if (g_mkdir_with_parents(directory.c_str(), 0755) != 0)
        return fail("The download folder " + directory + " could not be created: " + errno_text(errno));
    std::string base = safe_download_name(name);
    // Starts out settled, so an early return cleans up nothing.
    DownloadTarget target;
    target.directory_ = directory;
    target.base_ = base;
    for (unsigned n = 0;; ++n) {
        if (n > kMaxNumber) return fail("The download folder " + directory + " has no free name for " + base);
        std::string candidate = directory + "/" + numbered_name(base, n);
        // O_EXCL makes the check and the creation one step, so two downloads can never claim the
        // same name.
        UniqueFd fd(open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) {
            // Only a taken name is worth another number; other errors would just repeat.
            if (errno == EEXIST) continue;
            return fail("The download folder " + directory + " cannot be written: " + errno_text(errno));
        }
        struct stat info{};
        // Asked of the descriptor, not the path, so it describes the file created here even if the
        // name has been replaced since.
        fstat(fd.get(), &info);
        fd.reset();
        target.path_ = std::move(candidate);
        target.device_ = info.st_dev;
        target.inode_ = info.st_ino;
        break;
    }
    // From here on there is a file on disk that discard must remove.
    target.settled_ = false;
    for (unsigned k = 0; k < 100; ++k) {
        // Tries "a.pdf.part", then "a.pdf.1.part" up to "a.pdf.99.part".
        std::string candidate = target.path_ + (k == 0 ? "" : "." + std::to_string(k)) + ".part";
        UniqueFd fd(open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) {
            if (errno == EEXIST) continue;
            // Saved first, since the calls in discard may overwrite errno.
            int error = errno;
            target.discard();
            return fail("The download folder " + directory + " cannot be written: " + errno_text(error));
        }
        fd.reset();
        target.temporary_ = std::move(candidate);
        return target;
    }
    target.discard();
    return fail("The download folder " + directory + " has no free temporary name for " + base);
}

// settled_ is true by default, so the discard inside the assignment finds nothing to remove.
DownloadTarget::DownloadTarget(DownloadTarget&& other) noexcept {
    *this = std::move(other);
}

DownloadTarget& DownloadTarget::operator=(DownloadTarget&& other) noexcept {
    if (this != &other) {
        discard();
        directory_ = std::move(other.directory_);
        base_ = std::move(other.base_);
        path_ = std::move(other.path_);
        temporary_ = std::move(other.temporary_);
        device_ = other.device_;
        inode_ = other.inode_;
        // The source must let go, or its destructor would delete the files now held here.
        settled_ = std::exchange(other.settled_, true);
    }
    return *this;
}

DownloadTarget::~DownloadTarget() {
    discard();
}

std::string DownloadTarget::file_name() const {
    std::size_t slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

bool DownloadTarget::reservation_is_ours() const {
    // lstat judges a symbolic link put at this name as a link, not by its target.
    struct stat info{};
    if (lstat(path_.c_str(), &info) != 0) return false;
    // A file that has gained content counts as someone else's, even with the same inode.
    return S_ISREG(info.st_mode) && info.st_dev == device_ && info.st_ino == inode_ && info.st_size == 0;
}

Result<void> DownloadTarget::commit() {
    if (settled_) return fail("the download has already ended");
    if (!reservation_is_ours()) {
        // Someone put a file of their own at the reserved name: it stays, and
        // the data takes the next free name.
        auto again = reserve(directory_, base_);
        if (!again) return std::unexpected(again.error());
        // The data already sits in our own ".part"; only the new final name is needed.
        unlink(again->temporary_.c_str());
        path_ = again->path_;
        device_ = again->device_;
        inode_ = again->inode_;
        // Keeps `again` from removing the reservation just taken over when it goes out of scope.
        again->settled_ = true;
    }
    // If this fails, settled_ stays false, so discard or the destructor can still clean up.
    if (rename(temporary_.c_str(), path_.c_str()) != 0)
        return fail("The finished download could not be moved to " + path_ + ": " + errno_text(errno));
    settled_ = true;
    return {};
}

void DownloadTarget::discard() {
    if (settled_) return;
    settled_ = true;
    // Empty when reserve found no temporary name.
    if (!temporary_.empty()) unlink(temporary_.c_str());
    if (reservation_is_ours()) unlink(path_.c_str());
}

}  // namespace shell
