// The privileged step of a package-managed update, run as root through pkexec
// or sudo:
//
//     install-update [--admindir=DIR] VERSION SHA256 PACKAGE
//
// The unprivileged program has verified PACKAGE's signature, but the file sits
// where the user's own processes may change it while the password is asked
// for. So it is copied here into a directory only root can write, and the copy
// is installed only when its SHA-256 is the one the program verified, and it
// is Quillmet's package at VERSION (the version the authorisation prompt
// named). Nothing run here is found through the caller's PATH or files: the
// environment is replaced and the programs have fixed paths.
//
// Exit status: 0 installed; 1 dpkg failed (its words on standard error);
// 2 wrong use; 3 the package is not the one verified; 4 not Quillmet's package
// at VERSION; 5 the copy could not be made. pkexec's own 126 and 127 are never used.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifndef QUILLMET_HELPER_DPKG
#define QUILLMET_HELPER_DPKG "/usr/bin/dpkg"
#endif
#ifndef QUILLMET_HELPER_DPKG_DEB
#define QUILLMET_HELPER_DPKG_DEB "/usr/bin/dpkg-deb"
#endif
#ifndef QUILLMET_HELPER_STAGING
#define QUILLMET_HELPER_STAGING "/var/cache/quillmet-update"
#endif

namespace {

constexpr int kInstalled = 0, kDpkgFailed = 1, kUsage = 2, kChanged = 3, kNotOurs = 4, kNoCopy = 5;
constexpr std::string_view kPackageName = "quillmet";
constexpr const char* kSafePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

int say(int status, const std::string& text) {
    std::fprintf(stderr, "install-update: %s\n", text.c_str());
    return status;
}

std::string os_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

struct Paths {
    std::string dpkg = QUILLMET_HELPER_DPKG;
    std::string dpkg_deb = QUILLMET_HELPER_DPKG_DEB;
    std::string staging = QUILLMET_HELPER_STAGING;
};

// The test build runs recording stand-ins for dpkg in a private staging
// place; the installed helper reads nothing from its caller's environment.
Paths paths_for_this_build() {
    Paths paths;
#ifdef QUILLMET_HELPER_TESTING
    if (const char* dpkg = std::getenv("QUILLMET_HELPER_DPKG")) paths.dpkg = dpkg;
    if (const char* staging = std::getenv("QUILLMET_HELPER_STAGING")) paths.staging = staging;
#endif
    return paths;
}

bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Debian's version grammar's characters; nothing a prompt or dpkg could misread.
bool is_version(std::string_view text) {
    return !text.empty() && text.size() < 128 && std::isdigit(static_cast<unsigned char>(text[0])) &&
           text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-~:") ==
               std::string_view::npos;
}

// The root-only parent of the copies: made if missing, refused unless it is a
// directory of root's that nobody else may write or enter.
bool prepare_staging(const std::string& staging, std::string& why) {
    if (::mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST) {
        why = os_error("cannot make " + staging);
        return false;
    }
    struct stat info{};
    if (::lstat(staging.c_str(), &info) != 0) {
        why = os_error("cannot read " + staging);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 077) != 0) {
        why = staging + " is not a directory only root may use";
        return false;
    }
    return true;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Copies `from` to `to` and returns the copy's SHA-256 as hex, computed over
// the bytes written, so that what is checked is what dpkg reads.
bool copy_and_hash(const std::string& from, const std::string& to, std::string& digest, std::string& why) {
    // Not a link, a device or a pipe: only a regular file is read.
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        why = os_error("cannot open " + from);
        return false;
    }
    struct stat info{};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        why = from + " is not a regular file";
        return false;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        why = os_error("cannot create " + to);
        return false;
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(std::size_t(1) << 20);
    bool ok = true;
    while (true) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = os_error("cannot read " + from);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!write_all(out, buffer.data(), std::size_t(n))) {
            why = os_error("cannot write " + to);
            ok = false;
            break;
        }
        crypto_hash_sha256_update(&state, buffer.data(), std::size_t(n));
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        why = os_error("cannot write " + to);
        ok = false;
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
    crypto_hash_sha256_final(&state, hash.data());
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
    digest = hex.data();
    return ok;
}

// Runs a program by its fixed path with the helper's own environment and
// standard input from /dev/null; `output`, when given, collects its standard output.
int run(const std::vector<std::string>& argv, std::string* output) {
    int pipe_fds[2] = {-1, -1};
    if (output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        if (output) ::dup2(pipe_fds[1], 1);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    if (output) {
        ::close(pipe_fds[1]);
        std::array<char, 4096> chunk{};
        for (ssize_t n; (n = ::read(pipe_fds[0], chunk.data(), chunk.size())) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (output->size() < 65536) output->append(chunk.data(), std::size_t(n));
        }
        ::close(pipe_fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes the copy and its directory however the helper ends.
struct Staged {
    std::string dir, package;
    ~Staged() {
        if (!package.empty()) ::unlink(package.c_str());
        if (!dir.empty()) ::rmdir(dir.c_str());
    }
};

void reset_process() {
    ::umask(022);
    if (::chdir("/") != 0) {
        // The working directory is never used; "/" is only tidier for dpkg.
    }
    // Nothing the caller opened reaches dpkg or its maintainer scripts.
    ::close_range(3, ~0U, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const Paths paths = paths_for_this_build();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string admindir;
    if (!args.empty() && args[0].starts_with("--admindir=")) {
        admindir = args[0];
        args.erase(args.begin());
        if (admindir.size() <= 11 || admindir[11] != '/') return say(kUsage, "--admindir needs an absolute path");
    }
    if (args.size() != 3) return say(kUsage, "usage: install-update [--admindir=DIR] VERSION SHA256 PACKAGE");
    const std::string &version = args[0], &expected = args[1], &source = args[2];
    if (!is_version(version)) return say(kUsage, "not a package version: " + version);
    if (!is_hex_digest(expected)) return say(kUsage, "not a SHA-256 in lower-case hex: " + expected);
    if (source.empty() || source[0] != '/') return say(kUsage, "the package must be given by an absolute path");
    if (::geteuid() != 0) return say(kUsage, "must run as root");

    reset_process();
    ::clearenv();
    ::putenv(const_cast<char*>(kSafePath));
    ::putenv(const_cast<char*>("LC_ALL=C"));
    ::putenv(const_cast<char*>("HOME=/root"));
    ::putenv(const_cast<char*>("DEBIAN_FRONTEND=noninteractive"));
    if (sodium_init() < 0) return say(kNoCopy, "libsodium could not start");

    std::string why;
    if (!prepare_staging(paths.staging, why)) return say(kNoCopy, why);
    Staged staged;
    std::string pattern = paths.staging + "/quillmet-XXXXXX";
    if (!::mkdtemp(pattern.data())) return say(kNoCopy, os_error("cannot make a directory in " + paths.staging));
    staged.dir = pattern;
    const std::string copy = staged.dir + "/package.deb";
    std::string digest;
    bool copied = copy_and_hash(source, copy, digest, why);
    staged.package = copy;
    if (!copied) return say(kNoCopy, why);
    if (digest != expected)
        return say(kChanged, "the package at " + source + " is not the one that was verified (its SHA-256 is " +
                                 digest + ", not " + expected + "); nothing was installed");

    std::string fields;
    int read = run({paths.dpkg_deb, "--field", copy, "Package", "Version"}, &fields);
    if (read != 0) return say(kNotOurs, "dpkg-deb could not read the package");
    std::string name, found_version;
    for (std::size_t at = 0; at < fields.size();) {
        auto end = fields.find('\n', at);
        std::string line = fields.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.starts_with("Package: ")) name = line.substr(9);
        if (line.starts_with("Version: ")) found_version = line.substr(9);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (name != kPackageName || found_version != version)
        return say(kNotOurs, "the package is " + name + " " + found_version + ", not " + std::string(kPackageName) +
                                 " " + version + "; nothing was installed");

    std::vector<std::string> install{paths.dpkg};
    if (!admindir.empty()) install.push_back(admindir);
    install.insert(install.end(), {"-i", copy});
    int status = run(install, nullptr);
    if (status != 0) return kDpkgFailed;
    return kInstalled;
}
