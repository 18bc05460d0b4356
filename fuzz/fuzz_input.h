#pragma once
// Helpers shared by the fuzz targets: the raw input as text, and the input cut
// into fields so that one input can drive a parser with several arguments.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Cuts at every `separator`; always `count` fields, the last holding the rest.
inline std::vector<std::string> fields(std::string_view input, char separator, std::size_t count) {
    std::vector<std::string> out;
    while (out.size() + 1 < count) {
        auto at = input.find(separator);
        if (at == std::string_view::npos) break;
        out.emplace_back(input.substr(0, at));
        input.remove_prefix(at + 1);
    }
    out.emplace_back(input);
    out.resize(count);
    return out;
}

// A property the parser promises did not hold: report it as a crash so that
// libFuzzer keeps the input.
[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace fuzz
