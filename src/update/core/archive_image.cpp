/*
 * Reads a gzip-compressed tar from memory through libarchive and writes one member, the first
 * regular file that passes the extension test, to a descriptor the caller owns. libarchive pulls
 * its input through a callback that steps through the package's blocks. Each piece of the member
 * is written at its own offset, and the file then gets its final length. An error part-way leaves
 * what was already written in place.
 */
#include "update/core/archive_image.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "update/core/os_error.h"

namespace quillmet::update {
namespace {

struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

std::string archive_message(archive* reader) {
    const char* text = archive_error_string(reader);
    // libarchive gives null when it has recorded no message, and a std::string must not be built
    // from null.
    return text ? text : "failed to read the archive";
}

// Hands libarchive the package one block at a time.
struct BlockSource {
    PackageBytes::const_iterator next, end;
};

la_ssize_t read_block(archive*, void* client, const void** buffer) {
    auto* source = static_cast<BlockSource*>(client);
    // 0 means end of input to libarchive, so an empty block in the middle would end the archive
    // there too.
    if (source->next == source->end) return 0;
    auto block = *source->next++;
    *buffer = block.data();
    return la_ssize_t(block.size());
}

}  // namespace

// Trailing slashes go first, so "x/App.AppImage/" is judged by "App.AppImage": its last dot is at
// 3 and the rest matches.
bool has_appimage_extension(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return false;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "AppImage";
}

shell::Result<std::optional<mode_t>> extract_appimage(const PackageBytes& bytes, int fd,
                                                      const std::function<void(std::uint64_t)>& on_written,
                                                      std::size_t piece) {
    // Outlives the reader, which may call back into it until freed.
    BlockSource source{bytes.begin(), bytes.end()};
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) return shell::fail("failed to create the archive reader");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open(reader.get(), &source, nullptr, read_block, nullptr) != ARCHIVE_OK)
        return shell::fail(archive_message(reader.get()));

    while (true) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader.get(), &entry);
        // A fatal error between members ends the search just like the end of the archive, with
        // nullopt and no error.
        if (rc == ARCHIVE_EOF || rc == ARCHIVE_FATAL) return std::optional<mode_t>{};
        if (rc == ARCHIVE_RETRY) continue;
        const char* name = archive_entry_pathname(entry);
        // A tar hard link can carry the regular file type, so the link fields are checked besides
        // the type.
        bool regular = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry) &&
                       !archive_entry_symlink(entry);
        if (!name || !regular || !has_appimage_extension(name)) continue;

        // Counts bytes written, while `end` is the furthest position reached; holes in a sparse
        // member make the two differ.
        std::uint64_t written = 0;
        off_t end = 0;
        while (true) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int data_rc = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (data_rc == ARCHIVE_EOF) break;
            // Of libarchive's codes only ARCHIVE_FAILED and ARCHIVE_FATAL lie below ARCHIVE_WARN;
            // a warning still delivers its block.
            if (data_rc < ARCHIVE_WARN) return shell::fail(archive_message(reader.get()));
            const auto* at = static_cast<const char*>(block);
            std::size_t left = size;
            off_t position = offset;
            while (left > 0) {
                // pwrite may write less than asked, so the loop goes on from what it took. With 10
                // bytes left and a `piece` of 4, full writes take 4, 4 and 2, and `on_written`
                // hears 4, 8 and 10.
                ssize_t n = ::pwrite(fd, at, std::min(left, piece), position);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail_errno();
                }
                at += n;
                left -= std::size_t(n);
                position += n;
                written += std::uint64_t(n);
                if (on_written) on_written(written);
            }
            end = std::max<off_t>(end, position);
        }
        // A sparse tail leaves no block to write.
        off_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : end;
        // Sets the exact length: if data ends at 1000 and the declared size is 4096, the file
        // grows to 4096 and the gap reads as zeros. Older content past the end is cut off.
        if (::ftruncate(fd, std::max(end, declared)) != 0) return fail_errno();
        return std::optional<mode_t>(archive_entry_perm(entry) & 0777);
    }
}

shell::Result<std::optional<mode_t>> extract_appimage(std::span<const unsigned char> bytes, int fd,
                                                      const std::function<void(std::uint64_t)>& on_written,
                                                      std::size_t piece) {
    return extract_appimage(PackageBytes::copy_of(bytes, bytes.size()), fd, on_written, piece);
}

}  // namespace quillmet::update
