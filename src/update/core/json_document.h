#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/base/error.h"

namespace quillmet::update {

// A parsed JSON text together with every object key that appeared more than
// once. The parser keeps only the last value of a repeated key, so formats that
// forbid repeats must look here.
struct JsonDocument {
    nlohmann::json value;
    // Path of each repeated key from the root: object keys, "[]" for an array
    // element, the repeated key last.
    std::vector<std::vector<std::string>> repeated_keys;
};

// Deeper documents are refused while they are read: copying, comparing or
// writing out a document recurses once per level, and a few hundred thousand
// levels from a server would overflow the stack there.
inline constexpr int kMaxJsonDepth = 512;

shell::Result<JsonDocument> parse_json_document(std::string_view text);

}  // namespace quillmet::update
