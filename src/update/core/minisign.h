#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/base/error.h"
#include "update/core/package_bytes.h"

namespace quillmet::update {

// Verifies `data` against a minisign signature file and public-key file, each
// given as the base64 of its text. Both "Ed" (the bytes) and "ED" (their
// BLAKE2b-512 hash) signatures are accepted; the trusted comment must verify.
// "ED" signatures are checked block by block; an "Ed" signature over a
// package of several blocks needs one contiguous copy of it.
shell::Result<void> verify_signature(const PackageBytes& data, std::string_view signature_b64,
                                     std::string_view pubkey_b64);
shell::Result<void> verify_signature(std::span<const unsigned char> data, std::string_view signature_b64,
                                     std::string_view pubkey_b64);

// Verifies like `verify_signature` and returns the trusted comment, which the
// global signature covers.
shell::Result<std::string> verify_signature_comment(const PackageBytes& data, std::string_view signature_b64,
                                                    std::string_view pubkey_b64);

// The value of the last "version:" word of a trusted comment (words are
// separated by spaces or tabs), if there is one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace quillmet::update
