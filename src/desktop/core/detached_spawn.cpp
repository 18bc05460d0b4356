#include "desktop/core/detached_spawn.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "shell/base/glib_ptr.h"
#include "shell/base/unique_fd.h"
#include "startup/process_environment.h"

namespace quillmet::desktop {
namespace {

shell::Result<void> start_error(std::string_view program, int error) {
    return shell::fail("Failed to start " + std::string(program) + ": " + std::strerror(error));
}

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void exec_grandchild(const char* path, char* const argv[], char* const envp[], int null_fd,
                                  int report_fd) {
    for (int fd = 0; fd < 3; ++fd) {
        if (null_fd == fd)
            fcntl(fd, F_SETFD, 0);
        else
            dup2(null_fd, fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    // Descriptors the application left inheritable must not reach the program.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(path, argv, envp);
    int error = errno;
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

}  // namespace

shell::Result<void> spawn_detached(std::string_view program, const std::vector<std::string>& args) {
    std::string name(program);
    shell::GCharPtr found(g_find_program_in_path(name.c_str()));
    if (!found) return start_error(program, ENOENT);
    std::string path = found.get();

    std::vector<std::string> strings;
    strings.push_back(name);
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Built before the fork: the child may only make async-signal-safe calls.
    startup::ChildEnvironment environment;

    shell::UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return start_error(program, errno);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return start_error(program, errno);
    shell::UniqueFd report_read(report[0]), report_write(report[1]);

    pid_t intermediate = fork();
    if (intermediate < 0) return start_error(program, errno);
    if (intermediate == 0) {
        // Only async-signal-safe calls here too: reset() is a plain close().
        report_read.reset();
        setsid();
        pid_t child = fork();
        if (child == 0)
            exec_grandchild(path.c_str(), argv.data(), environment.envp(), null_fd.get(), report_write.get());
        if (child < 0) {
            int error = errno;
            ssize_t ignored = write(report_write.get(), &error, sizeof error);
            (void)ignored;
            _exit(1);
        }
        _exit(0);
    }

    // The read below ends only when every copy of the write end is closed.
    null_fd.reset();
    report_write.reset();
    while (waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes without data once the program has been exec'd.
    int error = 0;
    ssize_t got;
    do {
        got = read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) return start_error(program, error);
    return {};
}

}  // namespace quillmet::desktop
