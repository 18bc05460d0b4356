/*
 * Relies on setenv's zero overwrite argument: a variable already set, even to empty, stays.
 */
#include "update/core/ssl_env.h"

#include <cstdlib>

namespace quillmet::update {

void set_ssl_cert_env_if_absent() {
    ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
    ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
}

}  // namespace quillmet::update
