#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace shell {

// What a JSON value is, as a message about a value of the wrong type names
// it: "map", "sequence", "null", "boolean `true`", "integer `5`",
// "floating point `0.5`", or "string \"…\"" with the string quoted short.
std::string json_type_text(const nlohmann::json& value);

}  // namespace shell
