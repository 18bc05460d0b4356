#pragma once

#include <string>
#include <vector>

#include "shell/error.h"
#include "update/secret_buffer.h"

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

// Writes `input` and a line feed to the program's standard input, closes it,
// discards its output and waits.
shell::Result<int> run_with_input(const std::vector<std::string>& argv, const SecretBuffer& input);

bool exited_successfully(int wait_status);

}  // namespace quillmet::update
