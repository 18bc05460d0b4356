#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillmet::update::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed afterwards.
class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms(0644));

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output and error together
};
// Runs a program directly (no shell), waiting for it.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {});

std::string base64(const std::string& bytes);
std::string base64_decode(const std::string& text);

// A minisign key pair made by the real tool, and signatures made with it.
class MinisignKey {
public:
    explicit MinisignKey(const fs::path& dir);
    // The public-key file as base64 (the form the settings carry).
    std::string pubkey_b64() const;
    // The signature file of `data` as base64; `legacy` makes an "Ed" signature.
    std::string sign_b64(const std::string& data, bool legacy = false, const std::string& trusted = "ok") const;
    std::string sign_file_text(const std::string& data, bool legacy = false, const std::string& trusted = "ok") const;
    const fs::path& public_key_file() const { return pub_; }

private:
    fs::path dir_, pub_, sec_;
};

// A certificate authority and a server certificate for 127.0.0.1/localhost,
// made by openssl.
struct TestPki {
    explicit TestPki(const fs::path& dir);
    fs::path ca_cert, server_cert, server_key;
    std::string ca_pem;
};

// The scripted loopback HTTPS server (https_server.py); routes come from a
// JSON file the test writes.
class HttpsServer {
public:
    HttpsServer(const TestPki& pki, const fs::path& routes_file, const fs::path& log_file);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

std::string source_dir();

}  // namespace quillmet::update::testing
