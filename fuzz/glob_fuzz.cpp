// The glob against fnmatch(3) without FNM_PATHNAME in the C locale, which it
// promises to match byte for byte on every pattern it accepts.
#include <fnmatch.h>

#include "fuzz_input.h"
#include "shell/base/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzz::fields(fuzz::text(data, size), '\n', 2);
    auto glob = shell::Glob::parse(parts[0]);
    if (!glob) return 0;
    bool ours = glob->matches(parts[1]);
    // glibc also reads "[." and "[=" inside a class as collating symbols and
    // equivalence classes, which the glob does not claim to know.
    if (parts[0].find("[.") != std::string::npos || parts[0].find("[=") != std::string::npos) return 0;
    if (parts[0].find('\0') != std::string::npos || parts[1].find('\0') != std::string::npos) return 0;
    bool theirs = fnmatch(parts[0].c_str(), parts[1].c_str(), 0) == 0;
    if (ours != theirs)
        fuzz::broken(ours ? "matches where fnmatch does not" : "fnmatch matches where it does not",
                     parts[0] + "\n" + parts[1]);
    return 0;
}
