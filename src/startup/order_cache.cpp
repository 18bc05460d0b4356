/*
 * Keeps a library search order in a small text file between runs. The writer builds the body,
 * appends a hash of it and renames a finished temporary file into place. The reader takes the
 * order out of the file, rebuilds the body around it with the same function and accepts only an
 * identical text, so a file for another machine type, user or anchor gives nullopt, as does a
 * damaged one.
 */
#include "startup/order_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "shell/base/user_directories.h"

namespace startup {
namespace {

// A file begins with this line; another layout gets another number.
constexpr std::string_view kFirstLine = "quillmet library order 1\n";
// 1 MiB (1048576 bytes); a larger file is not read at all and counts as no cache.
constexpr size_t kLargest = size_t{1} << 20;

#if defined(__x86_64__)
constexpr std::string_view kMachine = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kMachine = "aarch64";
#else
constexpr std::string_view kMachine = "other";
#endif

// FNV-1a: the last line catches a file cut short or changed, not an attacker
// (who could write the file could as well write the whole cache directory).
std::string check_of(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    // Sixteen hex digits and the terminating NUL; the zero padding keeps the width fixed, since
    // the reader compares the text and not the number.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

// Shared by writer and reader, so a line added here must have a value the reader can work out
// again by itself.
std::string body_of(std::string_view anchor, std::string_view order) {
    std::string body(kFirstLine);
    body += "machine " + std::string(kMachine) + "\n";
    body += "user " + std::to_string(::geteuid()) + "\n";
    body += "anchor " + std::string(anchor) + "\n";
    body += "order " + std::string(order) + "\n";
    return body;
}

// A line break would end the value's line early and give the file a different structure.
bool usable_text(std::string_view text) {
    return !text.empty() && text.find_first_of("\n\r ") == std::string_view::npos;
}

// Creates missing parents first, by recursion, and stops at the root or at an empty name; EEXIST
// covers another process making the directory between the stat and the mkdir.
bool make_directories(const std::string& directory) {
    if (directory.empty()) return true;
    struct stat info{};
    if (::stat(directory.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    auto slash = directory.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_directories(directory.substr(0, slash))) return false;
    return ::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::string order_cache_path(std::string_view application) {
    auto base = shell::user_directory(shell::UserDirectory::cache);
    if (!base || application.empty()) return "";
    return *base + "/" + std::string(application) + "/library-order";
}

std::optional<std::string> read_order_cache(const std::string& path, std::string_view anchor) {
    // Without O_NONBLOCK, opening a FIFO here would wait for a writer; the type is checked on the
    // open descriptor, so it is the file then read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat info{};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && static_cast<size_t>(info.st_size) <= kLargest) {
        text.resize(static_cast<size_t>(info.st_size));
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            // An error or an early end leaves a shorter text, which then fails the check below.
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);

    // The body, then "check <hash of the body>\n".
    constexpr std::string_view kCheck = "check ";
    auto last = text.rfind(kCheck);
    if (last == std::string::npos || !text.ends_with('\n') || (last > 0 && text[last - 1] != '\n')) return std::nullopt;
    std::string_view body = std::string_view(text).substr(0, last);
    std::string_view check = std::string_view(text).substr(last + kCheck.size());
    check.remove_suffix(1);
    if (check != check_of(body) || !body.starts_with(kFirstLine)) return std::nullopt;

    constexpr std::string_view kOrder = "order ";
    auto at = body.rfind("\norder ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view order = body.substr(at + 1 + kOrder.size());
    // The body is known to end in a newline, so there is a character to drop even when the order
    // is empty.
    order.remove_suffix(1);
    // Everything but the order is what this process would write itself.
    if (!usable_text(order) || body != body_of(anchor, order)) return std::nullopt;
    return std::string(order);
}

bool write_order_cache(const std::string& path, std::string_view anchor, std::string_view order) {
    if (path.empty() || !usable_text(anchor) || !usable_text(order)) return false;
    auto slash = path.rfind('/');
    if (slash == std::string::npos || !make_directories(path.substr(0, slash))) return false;
    std::string body = body_of(anchor, order);
    std::string text = body + "check " + check_of(body) + "\n";
    // Written beside it under a name of its own, then put in its place.
    std::string temporary = path + ".XXXXXX";
    // Replaces the X's in the string itself, so rename and unlink below use the real name; being
    // in the same directory, it can be renamed without crossing file systems.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    bool ok = written == text.size() && ::fchmod(fd, 0600) == 0;
    // Close comes first in the expression so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

}  // namespace startup
