#include "update/core/json_text.h"

#include "update/core/quote.h"

namespace quillmet::update {

std::string json_kind(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::object:
            return "map";
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::string:
            return "string " + quote_cut(value.dump());
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        default:
            return "value";
    }
}

std::string wrong_type(const nlohmann::json& value, std::string_view expected, std::string_view field) {
    return "invalid type: " + json_kind(value) + ", expected " + std::string(expected) + " for `" + std::string(field) +
           "`";
}

}  // namespace quillmet::update
