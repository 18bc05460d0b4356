// The JSON reader that also reports every repeated object key.
#include "fuzz_input.h"
#include "update/core/json_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = quillmet::update::parse_json_document(fuzz::text(data, size));
    if (!document) return 0;
    for (const auto& path : document->repeated_keys)
        if (path.empty()) fuzz::broken("a repeated key with an empty path");
    // What it accepted must be JSON the plain parser accepts too.
    if (!nlohmann::json::accept(fuzz::text(data, size))) fuzz::broken("accepted text that is not JSON");
    // An accepted document can be copied and written out: both recurse once
    // per level, which the reader's depth bound keeps off the stack's end.
    nlohmann::json copy = document->value;
    if (copy.dump() != document->value.dump()) fuzz::broken("a copy that writes out differently");
    return 0;
}
