#pragma once

// Real pieces for the desktop tests: temp dirs, child processes with bounded
// waits, a private dbus-daemon, recording stand-ins for system programs.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillmet::desktop::testing {

using namespace std::chrono_literals;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content, int mode = 0644);
std::optional<std::string> read_file(const std::string& path);

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct ChildOptions {
    std::vector<std::string> argv;                                        // argv[0] is searched on PATH
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // overrides; nullopt unsets
    std::string cwd;
    std::string stdout_path;  // empty: /dev/null
    std::string stderr_path;  // empty: /dev/null
};

// A child process that is killed and reaped when the holder goes away.
class Child {
public:
    explicit Child(const ChildOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // Exit status, or nullopt if it had not exited within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);
    // Blocks until the child exits; for measurements, where polling would blur the figure.
    int wait_blocking();
    void kill_now(int signal);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Polls until the file holds a line for which `accept` is true.
std::optional<std::string> wait_for_line(const std::string& path, bool (*accept)(const std::string&),
                                         std::chrono::milliseconds limit = 10s);
std::vector<std::string> lines_of(const std::string& path);
// Polls until the file exists.
bool wait_for_file(const std::string& path, std::chrono::milliseconds limit = 10s);

// A dbus-daemon of its own with no activatable services, published as the
// session bus of this process (and of children started after it).
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::optional<Child> daemon_;
    std::string address_;
    std::optional<ScopedEnv> env_;
};

// Output of a finished command (stdout, stderr, status), bounded in time.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 10s);

}  // namespace quillmet::desktop::testing
