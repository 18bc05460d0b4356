/*
 * Builds the error text for a JSON value whose type does not fit the field it was given for.
 */
#include "update/core/json_text.h"

#include "shell/base/json_type.h"

namespace quillmet::update {

std::string wrong_type(const nlohmann::json& value, std::string_view expected, std::string_view field) {
    return "invalid type: " + shell::json_type_text(value) + ", expected " + std::string(expected) + " for `" +
           std::string(field) + "`";
}

}  // namespace quillmet::update
