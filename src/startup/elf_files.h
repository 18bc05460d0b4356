#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace startup {

// A library loaded into this process: the path the loader found it by, and its
// GNU build id in lower-case hex ("" when it has none).
struct LoadedLibrary {
    std::string_view path;
    std::string build_id;
};

// The GNU build id, in lower-case hex, in the notes at `notes` (`size`
// bytes of one note segment or section); "" when there is none.
std::string build_id_in(const unsigned char* notes, size_t size);

// Every library loaded into this process, by the file name it was loaded as
// (its soname). Read from the loader's own list and the libraries' notes in
// memory: nothing is opened.
std::unordered_map<std::string_view, LoadedLibrary> loaded_libraries();

// The dynamic section's names of a 64-bit ELF file.
struct DynamicNames {
    std::string soname;
    std::vector<std::string> needed;
};

// Read with a few small reads from the file; nullopt when it is not a 64-bit
// ELF shared object of this machine's byte order or its dynamic section
// cannot be read.
std::optional<DynamicNames> read_dynamic_names(const std::string& path);

// Whether the library at `driver` needs the library at `library` by its
// soname, itself or through one of the libraries it needs that lie in
// `library`'s directory (the GL driver needs LLVM directly in Mesa 22 and
// through libgallium from Mesa 24 on).
bool links_library(const std::string& driver, const std::string& library);

}  // namespace startup
