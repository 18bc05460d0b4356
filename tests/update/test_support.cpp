/*
 * Gives update tests real material to work on: scratch directories, signed data, a private
 * certificate chain and a local HTTPS server. Signing and certificate creation go through
 * run_command, which spawns the external tool and collects its output; its callers here turn a
 * nonzero exit code into an exception that carries that output. A TestPki has to exist before an
 * HttpsServer, because the server is started with the certificate and key files the former wrote.
 * Setup failures surface as std::runtime_error or a filesystem exception.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <sodium.h>

#include "shell/base/unique_fd.h"

extern char** environ;

namespace quillmet::update::testing {

TempTree::TempTree() {
    std::string pattern = (fs::temp_directory_path() / "quillmet-update-test-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs the string's own writable
    // buffer; afterwards pattern holds the real directory name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempTree::~TempTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& content, fs::perms perms) {
    fs::create_directories(path.parent_path());
    {
        // The inner scope closes and flushes the stream before the mode changes. Missing parent
        // directories are created first, and an existing file is truncated.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    // Sets the mode explicitly, so the result doesn't depend on the umask or on the mode of a file
    // that was already there.
    fs::permissions(path, perms);
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input) {
    int out_pipe[2], in_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 0, 1 and 2
    // survive exec. If the child inherited in_write, it would hold its own stdin open and never
    // see end of file.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    shell::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    shell::UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 2);
    std::vector<char*> args;
    // The array borrows pointers from argv's strings, so argv must stay unchanged until the spawn
    // returns. The null entry ends the list.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    in_read.reset();
    // The parent must drop its copy of the write end, or the read loop below would never reach end
    // of file.
    out_write.reset();
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    if (!input.empty()) {
        // A child may exit without reading its stdin; with the default action, the resulting
        // SIGPIPE would kill the test process. The setting stays in force for the whole process.
        signal(SIGPIPE, SIG_IGN);
        [[maybe_unused]] auto n = write(in_write.get(), input.data(), input.size());
    }
    // Closing the last write end gives the child end of file on stdin, even when input is empty.
    in_write.reset();
    CommandResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_read.get(), buffer, sizeof buffer)) > 0) result.output.append(buffer, std::size_t(n));
    out_read.reset();
    int status = 0;
    // Waiting comes after draining the output, since a child blocked on a full pipe would never
    // exit. Death by a signal is reported as -1.
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string base64(const std::string& bytes) {
    // The encoded length counts the terminating NUL: 3 bytes need 4 characters plus 1, so 5 are
    // allocated and 4 remain after pop_back.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

std::string base64_decode(const std::string& text) {
    // Decoded data is never longer than its text, so text.size() is enough room: "YWJj" fills 3 of
    // 4 bytes and resize trims the rest. With no ignore set and no end pointer, whitespace or
    // trailing characters count as errors.
    std::string out(text.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("bad base64 in test");
    out.resize(length);
    return out;
}

MinisignKey::MinisignKey(const fs::path& dir) : dir_(dir), pub_(dir / "key.pub"), sec_(dir / "key.sec") {
    fs::create_directories(dir);
    // -W creates the key without a password, so neither this call nor later signing stops at a
    // prompt.
    auto result = run_command({"minisign", "-G", "-W", "-p", pub_.string(), "-s", sec_.string()});
    if (result.exit_code != 0) throw std::runtime_error("minisign -G failed: " + result.output);
}

std::string MinisignKey::pubkey_b64() const {
    return base64(read_file(pub_));
}

std::string MinisignKey::sign_file_text(const std::string& data, bool legacy, const std::string& trusted) const {
    // Shared by all keys in the process, so each call gets a fresh file name even when two keys
    // use one directory.
    static int counter = 0;
    fs::path file = dir_ / ("data" + std::to_string(counter++));
    write_file(file, data);
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv{"minisign",    "-S", "-s",         sec_.string(), "-m",
                                  file.string(), "-x", sig.string(), "-t",          trusted};
    // Position 2 is just after "-S", giving "minisign -S -l -s ...".
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    auto result = run_command(argv);
    if (result.exit_code != 0) throw std::runtime_error("minisign -S failed: " + result.output);
    auto text = read_file(sig);
    fs::remove(file);
    fs::remove(sig);
    return text;
}

std::string MinisignKey::sign_b64(const std::string& data, bool legacy, const std::string& trusted) const {
    return base64(sign_file_text(data, legacy, trusted));
}

TestPki::TestPki(const fs::path& dir) {
    fs::create_directories(dir);
    ca_cert = dir / "ca.pem";
    server_cert = dir / "server.pem";
    server_key = dir / "server.key";
    auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
    auto check = [](const CommandResult& result) {
        if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.output);
    };
    // The order matters: the self-signed CA comes first, then the server key and its signing
    // request, then the CA signs that request. -nodes leaves the keys unencrypted, so no
    // passphrase is asked for.
    check(run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", ca_key.string(), "-out", ca_cert.string(), "-days", "2", "-subj",
                       "/CN=Quillmet Test CA"}));
    check(run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", server_key.string(), "-out", csr.string(), "-subj", "/CN=localhost"}));
    // Clients match the host against these alternative names, and HttpsServer::url uses the
    // numeric address, so the IP entry is needed as well as the DNS one.
    write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    check(
        run_command({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey", ca_key.string(),
                     "-CAcreateserial", "-out", server_cert.string(), "-days", "2", "-extfile", ext.string()}));
    ca_pem = read_file(ca_cert);
}

std::string source_dir() {
    return QUILLMET_UPDATE_TEST_DIR;
}

HttpsServer::HttpsServer(const TestPki& pki, const fs::path& routes_file, const fs::path& log_file) {
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    shell::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout is captured, for the port line; the server's stderr still goes wherever the
    // test's own does.
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    std::vector<std::string> argv{"/usr/bin/python3",       source_dir() + "/https_server.py",
                                  pki.server_cert.string(), pki.server_key.string(),
                                  routes_file.string(),     log_file.string()};
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    out_write.reset();
    if (rc != 0) throw std::runtime_error("cannot start the test server");
    // The server prints its port once it listens; wait at most 20 s for it.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_read.get(), POLLIN, 0};
        // Polling in 200 ms slices lets the loop recheck the deadline while the server is silent.
        // The port line may arrive in pieces, so reads accumulate until a newline; end of file
        // means the server exited early.
        if (poll(&p, 1, 200) <= 0) continue;
        char buffer[64];
        ssize_t n = read(out_read.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, std::size_t(n));
    }
    out_read.reset();
    // "43121\n" yields 43121, while empty or non-numeric text yields 0 and is rejected below.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("test server did not start: " + line);
}

HttpsServer::~HttpsServer() {
    // The guard matters because kill with -1 would signal every process the user may signal.
    // waitpid then reaps the server, so it is gone before the destructor returns.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
}

std::string HttpsServer::url(const std::string& path) const {
    // The path is appended unchanged, so it must bring its own leading slash.
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace quillmet::update::testing
