#include "shell/core/bundle_type.h"

#include <cstddef>
#include <cstring>

namespace shell {
namespace {

// The packaging step overwrites these three bytes (section .bundle_type_text)
// with "DEB", "RPM", "APP", "MSI" or "NSS"; the reference beside them, in a
// section of its own, is what the program reads.
[[gnu::section(".bundle_type_text"), gnu::used]] volatile char bundle_text[3] = {'U', 'N', 'K'};

struct BundleTypeReference {
    volatile char* data;
    std::size_t size;
};
[[gnu::section(".bundle_type"), gnu::used]] volatile BundleTypeReference bundle_reference{bundle_text, 3};

}  // namespace

std::optional<std::string> bundle_type() {
    if (bundle_reference.size != 3) return std::nullopt;
    char text[4] = {bundle_reference.data[0], bundle_reference.data[1], bundle_reference.data[2], 0};
    struct Kind {
        const char* marker;
        const char* name;
    } kinds[] = {{"DEB", "deb"}, {"RPM", "rpm"}, {"APP", "appimage"}, {"MSI", "msi"}, {"NSS", "nsis"}};
    for (const auto& kind : kinds)
        if (std::strcmp(text, kind.marker) == 0) return kind.name;
    return std::nullopt;
}

}  // namespace shell
