// Minisign signature and public-key texts: "<key b64>\n<signature b64>\n<data>".
// The seeds are made by the real minisign tool, so mutations start from
// signatures that verify.
#include <span>

#include "fuzz_input.h"
#include "update/core/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzz::fields(fuzz::text(data, size), '\n', 3);
    std::span<const unsigned char> payload(reinterpret_cast<const unsigned char*>(parts[2].data()), parts[2].size());
    (void)quillmet::update::verify_signature(payload, parts[1], parts[0]);
    return 0;
}
