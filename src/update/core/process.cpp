/*
 * Runs child programs and waits for them, with three ways of wiring their standard streams. Each
 * public run function prepares file actions, hands them to spawn(), reads whatever output it asked
 * for until end of file, and then reaps the child through wait_for(). Output is drained before the
 * wait because a child blocked on a full pipe would never exit. A failure to start comes back as
 * an error, while a child that ran and failed is reported through its wait status, which
 * exited_successfully() interprets.
 */
#include "update/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "shell/base/glib_ptr.h"
#include "shell/base/unique_fd.h"
#include "startup/process_environment.h"
#include "update/core/os_error.h"

namespace quillmet::update {
namespace {

// Ties the init and destroy calls to a scope, so early returns release the actions as well.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() {
        posix_spawnattr_init(&attributes);
        // The child starts with default dispositions and an empty mask, whatever
        // this thread has blocked or ignored.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        // Without these flags posix_spawn would ignore the two signal sets stored above.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// Builds the argument and environment vectors and starts the child without waiting for it. The
// caller must pass the returned pid to wait_for(), or the child stays a zombie after it exits.
shell::Result<pid_t> spawn(const std::vector<std::string>& argv, FileActions& actions,
                           const std::vector<std::string>& overrides = {}) {
    if (argv.empty()) return fail_errno(EINVAL);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    SpawnAttributes attributes;
    pid_t pid = 0;
    startup::ChildEnvironment environment;
    std::vector<std::string> entries;
    for (const auto& entry : environment.entries()) {
        // The name keeps its '=', so an override "PATH=/opt" drops the inherited "PATH=..." but
        // leaves "PATHS=..." alone.
        auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = std::ranges::any_of(overrides, [&](const std::string& o) { return o.starts_with(name); });
        if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), overrides.begin(), overrides.end());
    std::vector<char*> envp;
    // Pointers are taken only once `entries` is complete, since a later push_back could move the
    // strings.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid, args[0], &actions.actions, &attributes.attributes, args.data(), envp.data());
    // posix_spawnp returns its error code instead of setting errno, so the code is passed on
    // explicitly.
    if (rc != 0) return fail_errno(rc);
    return pid;
}

shell::Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal handled in this process can interrupt the wait; the child is still there to be
        // reaped, so the call is repeated.
        if (errno != EINTR) return fail_errno();
    }
    return status;
}

}  // namespace

// Takes the raw wait status, not an exit code. A child killed by a signal has no exit code and
// counts as unsuccessful.
bool exited_successfully(int wait_status) {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

shell::Result<int> run_and_wait(const std::vector<std::string>& argv, StreamMode streams) {
    FileActions actions;
    if (streams == StreamMode::null) {
        posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    auto pid = spawn(argv, actions);
    if (!pid) return std::unexpected(pid.error());
    return wait_for(*pid);
}

shell::Result<CapturedRun> run_capturing_output(const std::vector<std::string>& argv) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 places on
    // descriptor 1.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail_errno();
    shell::UniqueFd read_end(fds[0]), write_end(fds[1]);
    FileActions actions;
    posix_spawn_file_actions_adddup2(&actions.actions, write_end.get(), 1);
    auto pid = spawn(argv, actions);
    if (!pid) return std::unexpected(pid.error());
    // The parent's copy of the write end has to go, or read() would never report end of file.
    write_end.reset();

    CapturedRun run;
    std::array<unsigned char, 512> chunk;
    while (true) {
        ssize_t n = ::read(read_end.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(chunk.data(), std::size_t(n));
    }
    // The output may be secret, and this stack copy is outside the wiping that SecretBuffer does
    // for itself.
    sodium_memzero(chunk.data(), chunk.size());
    auto status = wait_for(*pid);
    if (!status) return std::unexpected(status.error());
    run.wait_status = *status;
    return run;
}

// Feeds input and collects output in one poll loop, so that neither side can stall the other: a
// child may write a lot before it reads its input, or the reverse.
shell::Result<CollectedRun> run_collecting(const std::vector<std::string>& argv, const CollectOptions& options) {
    // A socket rather than a pipe for the input, so that a child that exits
    // without reading gives EPIPE from send() and never a SIGPIPE here.
    int input_pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_pair) != 0) return fail_errno();
    shell::UniqueFd input_ours(input_pair[0]), input_theirs(input_pair[1]);
    int output_pipe[2];
    if (pipe2(output_pipe, O_CLOEXEC) != 0) return fail_errno();
    shell::UniqueFd output_ours(output_pipe[0]), output_theirs(output_pipe[1]);

    FileActions actions;
    if (options.input)
        posix_spawn_file_actions_adddup2(&actions.actions, input_theirs.get(), 0);
    else
        posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.actions, output_theirs.get(), 1);
    // Both streams share one pipe, so their text is collected in the order in which it was
    // written.
    posix_spawn_file_actions_adddup2(&actions.actions, output_theirs.get(), 2);
    auto pid = spawn(argv, actions, options.environment);
    if (!pid) return std::unexpected(pid.error());
    input_theirs.reset();
    output_theirs.reset();
    if (!options.input) input_ours.reset();
    // Non-blocking, so a send() to a child that is not reading returns EAGAIN and the loop goes on
    // draining output.
    if (input_ours.get() >= 0) fcntl(input_ours.get(), F_SETFL, fcntl(input_ours.get(), F_GETFL) | O_NONBLOCK);

    SecretBuffer line;
    if (options.input) {
        // The input is copied into a SecretBuffer to add the line feed, so the copy is wiped as
        // well. An empty input still sends one byte.
        line.append(options.input->data(), options.input->size());
        line.append("\n", 1);
    }
    std::size_t sent = 0;
    int write_error = 0;
    CollectedRun run;
    std::array<char, 4096> chunk;
    // End of file on the output ends the loop; input that has been sent or refused only drops out
    // of the poll set.
    while (output_ours.get() >= 0) {
        std::array<pollfd, 2> polls{};
        int count = 0;
        polls[count++] = {output_ours.get(), POLLIN, 0};
        if (input_ours.get() >= 0) polls[count++] = {input_ours.get(), POLLOUT, 0};
        if (poll(polls.data(), nfds_t(count), -1) < 0) {
            if (errno == EINTR) continue;
            write_error = errno;
            break;
        }
        // The input is in slot 1 only while its socket is open; the output is always in slot 0.
        if (count == 2 && (polls[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::send(input_ours.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // The program went away without reading: its status tells why.
                if (errno != EPIPE && errno != ECONNRESET) write_error = errno;
                input_ours.reset();
            } else if (n > 0) {
                sent += std::size_t(n);
                // Closing our end after the last byte gives the child end of file on its standard
                // input.
                if (sent == line.size()) input_ours.reset();
            }
        }
        if (polls[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(output_ours.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                output_ours.reset();
                continue;
            }
            run.output.append(chunk.data(), std::size_t(n));
            // Drops the oldest bytes: with a limit of 65536, 65000 bytes held and 4096 more read,
            // the first 3560 go.
            if (run.output.size() > options.output_limit) run.output.erase(0, run.output.size() - options.output_limit);
        }
    }
    // The child is reaped before a write error is returned, so that path leaves no zombie.
    auto status = wait_for(*pid);
    if (write_error != 0) return fail_errno(write_error);
    if (!status) return std::unexpected(status.error());
    run.wait_status = *status;
    return run;
}

bool program_exists(const std::string& name) {
    shell::GCharPtr found(g_find_program_in_path(name.c_str()));
    return found != nullptr;
}

}  // namespace quillmet::update
