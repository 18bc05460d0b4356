#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace startup {

// What a library search order must know of one library of the tree. The
// names point into storage the caller keeps (a mapped file, literals).
struct LibrarySymbols {
    std::string_view soname = {};
    // The dynamic symbols it defines; true where every definition of the
    // name here is one any copy may serve in its place (weak or unique).
    std::unordered_map<std::string_view, bool> defined = {};
    // The symbols of its relocations the loader looks up at start (repeats
    // counted), and every symbol its relocations name (lazily bound calls too).
    std::vector<std::string_view> at_start = {};
    std::vector<std::string_view> every = {};
};

// A new search order for `libraries` (given in the loader's order), as
// indexes into it: by how many start-up lookups end in each library, most
// first, while wherever a referenced symbol is defined in more than one of
// them its first definer stays ahead of the others, unless the copies are
// interchangeable (a C++ entity defined weak on one side, or one of glibc's
// functions libc and libm both define). The same rule as the build's
// cmake/search_order.py, so that an order worked out here binds every symbol
// where the loader's own order binds it.
std::vector<std::size_t> reorder(const std::vector<LibrarySymbols>& libraries);

// The search order for the library tree of `anchor` (a soname this process
// has loaded, WebKit's) as "soname=build-id" entries, ':'-separated, read
// from the files this process loaded the tree from; each build id is the one
// of the file that was read. nullopt when a library of the tree is not
// loaded here, cannot be read or has no build id, or when `stop` is set
// (polled between files). Takes a few hundred milliseconds of CPU: never on
// the start path.
std::optional<std::string> work_out_search_order(std::string_view anchor, const std::atomic<bool>* stop = nullptr);

}  // namespace startup
