// The installer's walk over a downloaded gzip tar, writing into a memory file.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "fuzz_input.h"
#include "update/core/archive_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One memory file serves all inputs in the process.
    static int fd = memfd_create("fuzz-appimage", MFD_CLOEXEC);
    if (fd < 0) fuzz::broken("memfd_create");
    // Truncating does not move the file offset; without the seek, the next input would be written
    // after a hole.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) fuzz::broken("reset memfd");
    auto result = quillmet::update::extract_appimage(std::span<const unsigned char>(data, size), fd);
    // Mode 0755 passes; 04755 leaves 04000 after the mask and is reported.
    if (result && *result && (**result & ~mode_t(0777))) fuzz::broken("set-id or sticky bits survived");
    (void)quillmet::update::has_appimage_extension(fuzz::text(data, size < 64 ? size : 64));
    return 0;
}
