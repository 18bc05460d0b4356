#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/error.h"

namespace quillmet::update {

// A SemVer 2.0.0 version. Ordering is precedence first; versions of equal
// precedence are then ordered by their build metadata, so the order is total
// and only identical versions compare equal.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    // Strict parse: no leading "v", no surrounding white space.
    static shell::Result<SemVer> parse(std::string_view text);

    std::string to_string() const;

    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace quillmet::update
