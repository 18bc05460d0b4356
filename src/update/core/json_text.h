#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmet::update {

// Words for the messages of the settings and manifest readers.
std::string json_kind(const nlohmann::json& value);

// "invalid type: number, expected a string for `notes`"
std::string wrong_type(const nlohmann::json& value, std::string_view expected, std::string_view field);

}  // namespace quillmet::update
