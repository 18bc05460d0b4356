#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmet::update {

// "invalid type: integer `5`, expected a string for `notes`", the value named
// as shell::json_type_text names it.
std::string wrong_type(const nlohmann::json& value, std::string_view expected, std::string_view field);

}  // namespace quillmet::update
