/*
 * Gives the desktop tests temporary directories, scoped environment changes, child processes and a
 * session bus of their own. Child is the base of the rest: it starts a program with its output
 * sent to files, and the polling helpers read those files to learn how far the program has got.
 * PrivateBus combines the pieces by writing a configuration, starting dbus-daemon, reading its
 * address from the output and exporting it. Children copy the environment when they are created,
 * so those started while a PrivateBus exists use that bus unless their options say otherwise.
 * Cleanup is done by destructors, and its order matters.
 */
#include "support.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillmet::desktop::testing {

// GLib replaces the X characters with a unique suffix and returns a string the caller must free,
// which is done once path_ holds a copy.
TempDir::TempDir() {
    char* made = g_dir_make_tmp("quillmet-desktop-XXXXXX", nullptr);
    if (!made) throw std::runtime_error("cannot make a temporary directory");
    path_ = made;
    g_free(made);
}

TempDir::~TempDir() {
    // Errors are dropped because a destructor must not throw while a test is already failing.
    std::error_code ignored;
    // A test may leave a directory without search permission behind.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content, int mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Setting the mode afterwards makes it exact: it is not reduced by the umask, and it also
    // applies to a file that existed before.
    chmod(path.c_str(), mode);
}

// An empty optional means the file could not be opened; an existing but empty file gives an empty
// string.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The old value is copied before the change, because setting the variable may invalidate the
// pointer. A variable that was not set leaves old_ empty, and the destructor then unsets it.
// Scopes for the same name must end in reverse order.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = g_getenv(name_.c_str())) old_ = old;
    if (value)
        g_setenv(name_.c_str(), value->c_str(), TRUE);
    else
        g_unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        g_setenv(name_.c_str(), old_->c_str(), TRUE);
    else
        g_unsetenv(name_.c_str());
}

// Starts from the current environment and lays the options over it: an entry with a value sets the
// variable, one without removes it.
Child::Child(const ChildOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // Splits at the first equals sign, so A=b=c becomes the name A with the value b=c.
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    // The pointers are taken after env_strings is complete. Taking them while it still grew could
    // leave them dangling, as growth moves the strings.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = options.stdout_path.empty() ? "/dev/null" : options.stdout_path;
    std::string err = options.stderr_path.empty() ? "/dev/null" : options.stderr_path;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so relative output paths are resolved before
    // the directory changes.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // The p variant searches PATH, which lets callers name tools such as gdbus without a
    // directory.
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + options.argv[0]);
}

Child::~Child() {
    // Once reaped, the process id may belong to some other process and must not be signalled.
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    // Blocks until the process is gone, so no zombie stays behind and its output files get no more
    // writes from it.
    waitpid(pid_, nullptr, 0);
}

// Polls every 10 ms and looks at least once, even with a zero limit. The status is handed out a
// single time: a call after the child was reaped returns an empty optional, just as a timeout
// does.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
        int status = 0;
        pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            reaped_ = true;
            // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

int Child::wait_blocking() {
    int status = 0;
    // A signal arriving in this process can interrupt the wait, which is then repeated; other
    // errors return -1 and leave the child marked as not reaped.
    while (waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sends the signal without waiting or reaping; that is left to a wait call or the destructor.
void Child::kill_now(int signal) {
    ::kill(pid_, signal);
}

// A file holding "first", a newline and "exi" yields just "first". A file that does not exist yet
// yields no lines, so pollers can start early.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    auto content = read_file(path);
    if (!content) return lines;
    std::istringstream in(*content);
    std::string line;
    // Only complete lines: a writer may be half-way through one.
    while (std::getline(in, line))
        if (!in.eof()) lines.push_back(line);
    return lines;
}

// Rereads the file from the start each round, so a line written before the call is found too. The
// predicate is a plain function pointer, which rules out lambdas with captures.
std::optional<std::string> wait_for_line(const std::string& path, bool (*accept)(const std::string&),
                                         std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        for (const auto& line : lines_of(path))
            if (accept(line)) return line;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// Waits for existence alone; the content may still be incomplete when this returns true.
bool wait_for_file(const std::string& path, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

PrivateBus::PrivateBus() {
    std::string socket = dir_ / "bus";
    // No <servicedir>: nothing on this machine may be activated behind the test's back.
    write_file(dir_ / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=" +
                   socket +
                   "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
    std::string address_file = dir_ / "address";
    // With --nofork the daemon keeps the process id that Child knows, so destroying Child stops
    // the daemon itself. The address is printed to descriptor 1, which goes to the address file.
    daemon_.emplace(
        ChildOptions{{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf"), "--nofork", "--print-address=1"},
                     {},
                     "",
                     address_file,
                     ""});
    // The printed address is used because the daemon adds its own identifier to the configured
    // path. A half-written line is not accepted, as lines_of skips it.
    auto line = wait_for_line(address_file, [](const std::string& l) { return l.starts_with("unix:"); });
    if (!line) throw std::runtime_error("private dbus-daemon did not start");
    address_ = *line;
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateBus::~PrivateBus() {
    // The previous address is restored before the daemon stops, so the environment does not name a
    // bus that is already gone.
    env_.reset();
    daemon_.reset();
}

// Passes no overrides, so the command sees the current environment, including the address of a
// PrivateBus. A status of -1 means the limit passed.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    TempDir dir;
    CommandResult result;
    {
        // The inner block destroys the child before its files are read, so even a command killed
        // for running too long has stopped writing.
        Child child(ChildOptions{argv, {}, "", dir / "out", dir / "err"});
        result.status = child.wait_exit(limit).value_or(-1);
    }
    result.out = read_file(dir / "out").value_or("");
    result.err = read_file(dir / "err").value_or("");
    return result;
}

}  // namespace quillmet::desktop::testing
