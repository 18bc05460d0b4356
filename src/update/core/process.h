#pragma once

#include <string>
#include <vector>

#include "shell/base/error.h"
#include "update/core/secret_buffer.h"

namespace quillmet::update {

enum class StreamMode { inherit, null };

// Starts `argv[0]` (looked up on PATH) with the argument vector as given, never
// through a shell. The result is the raw wait status.
shell::Result<int> run_and_wait(const std::vector<std::string>& argv, StreamMode streams);

// As above, with standard output captured; standard input and error inherited.
struct CapturedRun {
    int wait_status = 0;
    SecretBuffer output;
};
shell::Result<CapturedRun> run_capturing_output(const std::vector<std::string>& argv);

// For programs whose words the installer reports: standard input is
// `input` and a line feed (then closed), or /dev/null; standard output and
// error are collected together, the last `output_limit` bytes kept.
struct CollectOptions {
    const SecretBuffer* input = nullptr;
    // NAME=value entries that replace or extend the inherited environment.
    std::vector<std::string> environment;
    std::size_t output_limit = std::size_t{64} * 1024;
};
struct CollectedRun {
    int wait_status = 0;
    std::string output;
};
shell::Result<CollectedRun> run_collecting(const std::vector<std::string>& argv, const CollectOptions& options = {});

// Whether `name` would be found on PATH as an executable file.
bool program_exists(const std::string& name);

bool exited_successfully(int wait_status);

}  // namespace quillmet::update
