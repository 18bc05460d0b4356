/*
 * Reads facts about ELF libraries, both those mapped into this process and those on disk. For
 * mapped ones it walks the loader's list and takes the GNU build id from their note segments. For
 * files it parses the headers and the dynamic section to get the soname and the needed libraries,
 * without loading anything. links_library builds on the latter to tell whether one library depends
 * on another. Files that cannot be read or have another format give an empty result, not an error.
 */
#include "startup/elf_files.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

namespace startup {
namespace {

std::string hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

class File {
public:
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool ok() const { return fd_ >= 0; }
    // pread may deliver less than asked, so it repeats until `size` bytes are in. End of file or
    // an error gives false, and `out` may then be partly filled.
    bool read(void* out, size_t size, off_t at) const {
        auto* bytes = static_cast<unsigned char*>(out);
        while (size > 0) {
            ssize_t got = ::pread(fd_, bytes, size, at);
            if (got <= 0) return false;
            bytes += got;
            size -= static_cast<size_t>(got);
            at += got;
        }
        return true;
    }
    // A NUL-terminated string of at most 255 bytes at `at`.
    std::optional<std::string> string_at(off_t at) const {
        char buffer[256];
        // A short read is fine here, since the string may lie near the end of the file; what
        // counts is that a NUL is among the bytes received.
        ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
        if (got <= 0) return std::nullopt;
        auto* end = static_cast<char*>(std::memchr(buffer, '\0', static_cast<size_t>(got)));
        if (!end) return std::nullopt;
        return std::string(buffer, end);
    }

private:
    int fd_;
};

}  // namespace

// Notes follow one another as header, name and descriptor, the last two padded to four bytes. With
// a 12-byte header, a name of 4 and a descriptor of 20, the name is at 12, the id at 16 and the
// next note at 36; the result has 40 hex digits. Returns an empty string when no build id is
// found.
std::string build_id_in(const unsigned char* notes, size_t size) {
    size_t at = 0;
    while (at + sizeof(ElfW(Nhdr)) <= size) {
        // Copied out, so that `notes` need not be aligned for the header type.
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + at, sizeof header);
        size_t name_at = at + sizeof header;
        size_t desc_at = name_at + ((header.n_namesz + 3) & ~size_t{3});
        size_t next = desc_at + ((header.n_descsz + 3) & ~size_t{3});
        if (next > size || next <= at) break;
        // The name length of 4 includes the terminating NUL, which memcmp compares as well.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0)
            return hex(notes + desc_at, header.n_descsz);
        at = next;
    }
    return "";
}

// Keyed by file name without directory: "/usr/lib/libfoo.so.1" is found as "libfoo.so.1". If two
// loaded libraries share a file name, the first one listed is kept. The keys point into the
// loader's memory, so they must not be used after the library is unloaded.
std::unordered_map<std::string_view, LoadedLibrary> loaded_libraries() {
    std::unordered_map<std::string_view, LoadedLibrary> found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            // The main program is listed with an empty name and is skipped. Returning 0 continues
            // the walk.
            if (!info->dlpi_name || !*info->dlpi_name) return 0;
            std::string_view name = info->dlpi_name;
            auto slash = name.rfind('/');
            LoadedLibrary library{name, ""};
            for (int i = 0; i < info->dlpi_phnum && library.build_id.empty(); ++i) {
                const auto& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_NOTE) continue;
                // The loader gives where a library is mapped as a number.
                library.build_id = build_id_in(
                    // NOLINTNEXTLINE(performance-no-int-to-ptr)
                    reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr), segment.p_memsz);
            }
            // The loader keeps these names for as long as the library stays loaded.
            static_cast<std::unordered_map<std::string_view, LoadedLibrary>*>(data)->emplace(
                name.substr(slash == std::string_view::npos ? 0 : slash + 1), std::move(library));
            return 0;
        },
        &found);
    return found;
}

std::optional<DynamicNames> read_dynamic_names(const std::string& path) {
    File file(path);
    if (!file.ok()) return std::nullopt;
    Elf64_Ehdr header;
    // Only 64-bit little-endian files pass, because the structures are read straight into memory.
    // The limit on program headers bounds the allocation that follows.
    if (!file.read(&header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 64)
        return std::nullopt;
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!file.read(segments.data(), segments.size() * sizeof(Elf64_Phdr), static_cast<off_t>(header.e_phoff)))
        return std::nullopt;
    // A virtual address in the file, through the loadable segment that holds it.
    auto offset_of = [&](Elf64_Addr address) -> std::optional<off_t> {
        // With p_vaddr 0x2000 and p_offset 0x1000, address 0x2340 is at 0x1340 in the file.
        // p_filesz is the bound, as memory beyond it has no bytes in the file.
        for (const auto& segment : segments)
            if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address < segment.p_vaddr + segment.p_filesz)
                return static_cast<off_t>(address - segment.p_vaddr + segment.p_offset);
        return std::nullopt;
    };
    for (const auto& segment : segments) {
        if (segment.p_type != PT_DYNAMIC) continue;
        size_t count = segment.p_filesz / sizeof(Elf64_Dyn);
        if (count == 0 || count > 4096) return std::nullopt;
        std::vector<Elf64_Dyn> entries(count);
        if (!file.read(entries.data(), count * sizeof(Elf64_Dyn), static_cast<off_t>(segment.p_offset)))
            return std::nullopt;
        std::optional<off_t> strings;
        // A pass of its own, because the string table entry may come after the names that need it.
        // Its value is an address, while the names are offsets into that table.
        for (const auto& entry : entries)
            if (entry.d_tag == DT_STRTAB) strings = offset_of(entry.d_un.d_ptr);
        if (!strings) return std::nullopt;
        DynamicNames names;
        for (const auto& entry : entries) {
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag != DT_NEEDED && entry.d_tag != DT_SONAME) continue;
            auto text = file.string_at(*strings + static_cast<off_t>(entry.d_un.d_val));
            // One unreadable name discards the whole result, so a caller never gets a partial
            // list.
            if (!text) return std::nullopt;
            if (entry.d_tag == DT_NEEDED)
                names.needed.push_back(std::move(*text));
            else
                names.soname = std::move(*text);
        }
        return names;
    }
    return std::nullopt;
}

// Compares sonames, which is what the needed entries record, so `library` must have one. Looks at
// the driver's direct needs first, then one level further, and no deeper.
bool links_library(const std::string& driver, const std::string& library) {
    auto wanted = read_dynamic_names(library);
    auto names = read_dynamic_names(driver);
    if (!wanted || wanted->soname.empty() || !names) return false;
    auto slash = library.rfind('/');
    std::string directory = slash == std::string::npos ? "." : library.substr(0, slash);
    for (const auto& needed : names->needed)
        if (needed == wanted->soname) return true;
    for (const auto& needed : names->needed) {
        // Needed libraries are looked for only beside `library`; one that is not there or cannot
        // be read is passed over.
        auto through = read_dynamic_names(directory + "/" + needed);
        if (!through) continue;
        for (const auto& next : through->needed)
            if (next == wanted->soname) return true;
    }
    return false;
}

}  // namespace startup
