/*
 * Finds the user's base directories from the environment, with fixed places under the home
 * directory as defaults. A directory's own variable is tried first, then HOME, then the password
 * database, each only when the one before gives no absolute path. The runtime directory stops at
 * its variable.
 */
#include "shell/base/user_directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace shell {
namespace {

std::optional<std::string> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || *value != '/') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> password_database_home() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int status = 0;
    // ERANGE means the entry did not fit, so the buffer doubles and the call is repeated. From
    // 4096 bytes that is at most eight doublings, to 1 MiB, after which ERANGE counts as failure.
    while ((status = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1U << 20))
        buffer.resize(buffer.size() * 2);
    // A user without an entry gives status 0 with a null result, so the status alone does not
    // prove success.
    if (status != 0 || !found || !found->pw_dir || *found->pw_dir != '/') return std::nullopt;
    // The path points into the local buffer, so it is copied before returning.
    return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> home_directory() {
    if (auto home = absolute_variable("HOME")) return home;
    return password_database_home();
}

std::optional<std::string> user_directory(UserDirectory which) {
    struct Rule {
        const char* variable;
        const char* under_home;
    };
    Rule rule{};
    switch (which) {
        case UserDirectory::data:
            rule = {"XDG_DATA_HOME", "/.local/share"};
            break;
        case UserDirectory::config:
            rule = {"XDG_CONFIG_HOME", "/.config"};
            break;
        case UserDirectory::cache:
            rule = {"XDG_CACHE_HOME", "/.cache"};
            break;
        case UserDirectory::bin:
            rule = {"XDG_BIN_HOME", "/.local/bin"};
            break;
    }
    if (auto set = absolute_variable(rule.variable)) return set;
    auto home = home_directory();
    if (!home) return std::nullopt;
    // "/" as home gives "/.cache", not "//.cache".
    if (home->ends_with('/')) home->pop_back();
    return *home + rule.under_home;
}

std::optional<std::string> user_runtime_directory() {
    return absolute_variable("XDG_RUNTIME_DIR");
}

}  // namespace shell
