// The update manifest as an endpoint returns it: JSON with repeated-key
// tracking, then the manifest reader and the platform lookup.
#include "fuzz_input.h"
#include "update/core/json_document.h"
#include "update/core/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = quillmet::update::parse_json_document(fuzz::text(data, size));
    if (!document) return 0;
    auto manifest = quillmet::update::read_manifest(*document);
    if (!manifest) return 0;
    if (manifest->platforms.has_value() == manifest->release.has_value())
        fuzz::broken("a manifest is either static or dynamic");
    for (const char* key : {"linux-x86_64", "linux-aarch64", "", "linux-x86_64-appimage"}) {
        auto release = quillmet::update::release_for(*manifest, key);
        if (release && release->url.empty() && release->signature.empty()) continue;
    }
    (void)manifest->version.to_string();
    // What the page is given as rawJson.
    (void)nlohmann::ordered_json::parse(manifest->raw.dump());
    return 0;
}
