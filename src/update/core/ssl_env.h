#pragma once

namespace quillmet::update {

// Sets SSL_CERT_FILE and SSL_CERT_DIR to the system bundle when they are
// absent, for child processes such as the restarted application. setenv is
// not safe while other threads read the environment: call this once on the
// main thread at start-up, before any other thread exists.
void set_ssl_cert_env_if_absent();

}  // namespace quillmet::update
