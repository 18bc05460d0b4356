/*
 * Works out a search order for a loaded library and the libraries it needs, in which frequently
 * used definers come early. The tree is walked breadth first from the anchor, and each file is
 * mapped and its symbols, relocations and build id are read. The reordering then weighs the
 * libraries by the references they satisfy at start and sorts them under constraints that keep
 * referenced symbols bound as before. Names are views into the mapped files, so the tree must
 * outlive the reordering. A file that cannot be read ends the whole attempt, since an order from
 * partial data could move bindings.
 */
#include "startup/search_order.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <span>
#include <unordered_set>

#include "startup/elf_files.h"

namespace startup {
namespace {

// Whether two definitions of `name` may serve in each other's place.
bool interchangeable(std::string_view name, bool weak_a, std::string_view soname_a, bool weak_b,
                     std::string_view soname_b) {
    // C++ inline functions and template instances are emitted as weak copies in each library that
    // uses them, so one weak side is enough here; for other names weakness does not matter.
    if (name.starts_with("_Z") && (weak_a || weak_b)) return true;
    // Cuts "libm.so.6" to "libm"; a name without ".so" stays whole, because substr accepts npos as
    // its length.
    auto stem = [](std::string_view soname) { return soname.substr(0, soname.find(".so")); };
    auto a = stem(soname_a), b = stem(soname_b);
    return (a == "libc" && b == "libm") || (a == "libm" && b == "libc");
}

// A whole file mapped read-only; every view into it is checked against its size.
class MappedFile {
public:
    // A failure leaves data_ null, which makes array() return empty spans and string() nullopt;
    // read_library then fails at the ELF header.
    explicit MappedFile(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat info{};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            // The mapping stays valid after the descriptor is closed.
            void* at = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (at != MAP_FAILED) {
                data_ = static_cast<const unsigned char*>(at);
                size_ = static_cast<size_t>(info.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    // A copy would unmap the same memory a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // `count` objects of T at `offset`, or an empty span when they do not fit.
    template <typename T>
    std::span<const T> array(std::uint64_t offset, std::uint64_t count) const {
        // The offset is tested before the subtraction so that it cannot wrap, and dividing avoids
        // an overflow in count * sizeof(T). With 100 bytes, offset 40 and a 24-byte T, 60 / 24
        // leaves room for 2, so a count of 3 gives an empty span. The mapping starts on a page
        // boundary, so checking the offset's alignment is enough.
        if (!data_ || offset > size_ || count > (size_ - offset) / sizeof(T) || offset % alignof(T) != 0) return {};
        return {reinterpret_cast<const T*>(data_ + offset), static_cast<size_t>(count)};
    }
    // The NUL-terminated string at `offset` of a string table at `table` of
    // `table_size` bytes; nullopt when it leaves the table.
    std::optional<std::string_view> string(std::uint64_t table, std::uint64_t table_size, std::uint64_t offset) const {
        // The search for the NUL stops at the table's end, so an unterminated last string is
        // refused, not read past.
        if (!data_ || table > size_ || table_size > size_ - table || offset >= table_size) return std::nullopt;
        const auto* start = reinterpret_cast<const char*>(data_ + table + offset);
        const void* end = std::memchr(start, '\0', static_cast<size_t>(table_size - offset));
        if (!end) return std::nullopt;
        return std::string_view(start, static_cast<const char*>(end));
    }

private:
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

// Relative and irelative relocations look up no symbol; jump slots may be left until the first
// call.
constexpr unsigned kRelative = R_X86_64_RELATIVE, kIrelative = R_X86_64_IRELATIVE, kJumpSlot = R_X86_64_JUMP_SLOT;

// One library of the tree as read from its file.
struct LibraryFile {
    std::string path;
    // Owns the bytes that the names in symbols and needed point into; held by pointer, so moving
    // the other fields out leaves the views valid.
    std::unique_ptr<MappedFile> file;
    LibrarySymbols symbols;
    std::string build_id;
    std::vector<std::string_view> needed;
};

// Reads what the order needs from an x86-64 ELF shared object through its
// section headers (the dynamic symbols, their string table, the
// relocations against them, the dynamic section and the build id note).
bool read_library(LibraryFile& library) {
    const MappedFile& file = *library.file;
    auto header = file.array<Elf64_Ehdr>(0, 1);
    if (header.empty()) return false;
    const Elf64_Ehdr& ehdr = header[0];
    if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64 ||
        ehdr.e_ident[EI_DATA] != ELFDATA2LSB || ehdr.e_machine != EM_X86_64 || ehdr.e_shentsize != sizeof(Elf64_Shdr))
        return false;
    auto sections = file.array<Elf64_Shdr>(ehdr.e_shoff, ehdr.e_shnum);
    if (sections.empty()) return false;

    // The section count stands for "no dynamic symbol table found".
    size_t dynsym_index = sections.size();
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].sh_type == SHT_DYNSYM) dynsym_index = i;
    if (dynsym_index == sections.size() || sections[dynsym_index].sh_link >= sections.size()) return false;
    const Elf64_Shdr& dynsym = sections[dynsym_index];
    const Elf64_Shdr& dynstr = sections[dynsym.sh_link];
    auto symbols = file.array<Elf64_Sym>(dynsym.sh_offset, dynsym.sh_size / sizeof(Elf64_Sym));
    if (symbols.empty()) return false;
    // Kept by symbol number, undefined symbols included, because relocations refer to symbols by
    // that index.
    std::vector<std::string_view> names(symbols.size());
    for (size_t i = 0; i < symbols.size(); ++i) {
        auto name = file.string(dynstr.sh_offset, dynstr.sh_size, symbols[i].st_name);
        if (!name) return false;
        names[i] = *name;
        if (symbols[i].st_shndx == SHN_UNDEF || name->empty()) continue;
        unsigned bind = ELF64_ST_BIND(symbols[i].st_info);
        bool weak = bind == STB_WEAK || bind == STB_GNU_UNIQUE;
        auto [at, added] = library.symbols.defined.emplace(*name, weak);
        // One name can appear several times, for instance under different symbol versions; the
        // entry counts as weak only if each of its definitions is.
        if (!added) at->second = at->second && weak;
    }

    bool bind_now = false;
    for (const auto& section : sections) {
        if (section.sh_type == SHT_NOTE && library.build_id.empty()) {
            auto notes = file.array<unsigned char>(section.sh_offset, section.sh_size);
            library.build_id = build_id_in(notes.data(), notes.size());
        }
        if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strings = sections[section.sh_link];
        for (const auto& entry : file.array<Elf64_Dyn>(section.sh_offset, section.sh_size / sizeof(Elf64_Dyn))) {
            if (entry.d_tag == DT_NULL) break;
            // The same flags the build's order reads (readelf's FLAGS lines).
            if ((entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW)) ||
                (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW)))
                bind_now = true;
            if (entry.d_tag != DT_NEEDED && entry.d_tag != DT_SONAME) continue;
            auto name = file.string(strings.sh_offset, strings.sh_size, entry.d_un.d_val);
            // A name outside the string table fails the whole library. The soname is only checked
            // here, as the caller has already set it from the loader's list.
            if (!name) return false;
            if (entry.d_tag == DT_NEEDED) library.needed.push_back(*name);
        }
    }

    for (const auto& section : sections) {
        if (section.sh_type != SHT_RELA || section.sh_link != dynsym_index) continue;
        auto relocations = file.array<Elf64_Rela>(section.sh_offset, section.sh_size / sizeof(Elf64_Rela));
        // An empty span for a section that has bytes means the relocations could not be read;
        // going on would miss references and so miss constraints.
        if (relocations.empty() && section.sh_size > 0) return false;
        for (const auto& relocation : relocations) {
            auto symbol = ELF64_R_SYM(relocation.r_info);
            auto type = ELF64_R_TYPE(relocation.r_info);
            if (symbol == 0 || type == kRelative || type == kIrelative) continue;
            if (symbol >= names.size()) return false;
            // Repeated references are kept, so the weights count relocations and not distinct
            // names.
            library.symbols.every.push_back(names[symbol]);
            // A jump slot is resolved at start only when the library asks for immediate binding;
            // other relocations that name a symbol are resolved at load.
            if (type != kJumpSlot || bind_now) library.symbols.at_start.push_back(names[symbol]);
        }
    }
    return true;
}

}  // namespace

// Takes the libraries in the loader's order and returns their indices in the new one. It is a
// topological sort that picks the heaviest library whose predecessors have all been placed.
std::vector<std::size_t> reorder(const std::vector<LibrarySymbols>& libraries) {
    const size_t count = libraries.size();
    std::unordered_map<std::string_view, std::vector<size_t>> definers;
    // Going through the libraries in order keeps each list ascending, so front() is the definition
    // the loader finds first.
    for (size_t i = 0; i < count; ++i)
        for (const auto& [name, weak] : libraries[i].defined) definers[name].push_back(i);

    std::vector<size_t> weight(count, 0);
    std::unordered_set<std::string_view> used;
    for (const auto& library : libraries) {
        for (auto name : library.at_start)
            if (auto found = definers.find(name); found != definers.end()) ++weight[found->second.front()];
        // Lazily bound names add no weight but still need constraints, since they are looked up
        // later in the same order.
        for (auto name : library.every)
            if (definers.contains(name)) used.insert(name);
    }

    // Who must stay ahead of whom so that no referenced symbol moves.
    std::vector<std::unordered_set<size_t>> after(count);
    for (auto name : used) {
        const auto& by = definers.at(name);
        size_t first = by.front();
        bool first_weak = libraries[first].defined.at(name);
        // Only the first definer is tied to the others, because it alone is bound to. If 0, 2 and
        // 5 define a name, 0 must precede 2 and 5, while 2 and 5 may swap.
        for (size_t k = 1; k < by.size(); ++k) {
            size_t other = by[k];
            if (!interchangeable(name, first_weak, libraries[first].soname, libraries[other].defined.at(name),
                                 libraries[other].soname))
                after[first].insert(other);
        }
    }
    // Followers are sets, so two libraries that share many names count once here, matching the
    // single decrement below.
    std::vector<size_t> waiting(count, 0);
    for (const auto& followers : after)
        for (size_t other : followers) ++waiting[other];

    // Heaviest first; among equals, the loader's order.
    auto later = [&](size_t a, size_t b) { return weight[a] != weight[b] ? weight[a] < weight[b] : a > b; };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> ready(later);
    for (size_t i = 0; i < count; ++i)
        if (waiting[i] == 0) ready.push(i);
    std::vector<size_t> ordered;
    ordered.reserve(count);
    // With weights 3, 10 and 50 and library 0 required before 2, only 0 and 1 are ready at first:
    // 1 is taken, then 0, which releases 2, giving 1, 0, 2.
    while (!ready.empty()) {
        size_t next = ready.top();
        ready.pop();
        ordered.push_back(next);
        for (size_t other : after[next])
            if (--waiting[other] == 0) ready.push(other);
    }
    // The constraints follow the loader's own order, so they cannot form a cycle.
    return ordered;
}

std::optional<std::string> work_out_search_order(std::string_view anchor, const std::atomic<bool>* stop) {
    auto loaded = loaded_libraries();
    auto root = loaded.find(anchor);
    if (root == loaded.end()) return std::nullopt;

    // The tree breadth first, as the loader walks it from the anchor.
    std::deque<LibraryFile> tree;
    // Starts with the anchor, so shared dependencies enter the tree once and circular ones end.
    std::unordered_set<std::string_view> seen{anchor};
    tree.push_back({std::string(root->second.path), nullptr, {}, {}, {}});
    tree.back().symbols.soname = root->first;
    for (size_t i = 0; i < tree.size(); ++i) {
        if (stop && stop->load()) return std::nullopt;
        // Adding to the end of a deque leaves references to its elements valid, so this one
        // survives the push_back calls below; a vector could move the elements.
        LibraryFile& library = tree[i];
        library.file = std::make_unique<MappedFile>(library.path);
        // A library without a build id could not be matched against the loaded one at the next
        // start, so no order is given.
        if (!read_library(library) || library.build_id.empty()) return std::nullopt;
        for (auto needed : library.needed) {
            // The loader itself is not an entry of the search order one can move.
            if (needed.starts_with("ld-linux") || !seen.insert(needed).second) continue;
            auto found = loaded.find(needed);
            // The tree must be complete: a needed library not found under that name might define
            // symbols that the constraints would then overlook.
            if (found == loaded.end()) return std::nullopt;
            tree.push_back({std::string(found->second.path), nullptr, {}, {}, {}});
            tree.back().symbols.soname = found->first;
        }
    }

    std::vector<LibrarySymbols> symbols;
    symbols.reserve(tree.size());
    // Positions stay the same in both lists, so an index from reorder also finds the build id in
    // the tree.
    for (auto& library : tree) symbols.push_back(std::move(library.symbols));
    if (stop && stop->load()) return std::nullopt;
    std::string order;
    for (size_t index : reorder(symbols)) {
        if (!order.empty()) order += ':';
        // Gives entries such as "libm.so.6=ab12:libc.so.6=cd34", first searched first.
        order += std::string(symbols[index].soname) + "=" + tree[index].build_id;
    }
    return order;
}

}  // namespace startup
