/*
 * Reads the kernel's link to the running program in two ways, as the link's own text or resolved
 * to an existing file, and returns a system failure as its message.
 */
#include "shell/base/process_image.h"

#include <filesystem>

namespace shell {
namespace {
constexpr const char* kImageLink = "/proc/self/exe";
}  // namespace

Result<std::string> process_image_link() {
    std::error_code error;
    auto path = std::filesystem::read_symlink(kImageLink, error);
    if (error) return fail(error.message());
    return path.string();
}

Result<std::string> process_image_file() {
    std::error_code error;
    auto path = std::filesystem::canonical(kImageLink, error);
    if (error) return fail(error.message());
    return path.string();
}

}  // namespace shell
