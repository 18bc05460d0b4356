#include "shell/base/json_type.h"

#include "shell/base/quoted_text.h"

namespace shell {

std::string json_type_text(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::object:
            return "map";
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::string:
            // Bytes that are not UTF-8 (a value built by hand, not parsed)
            // become U+FFFD rather than an exception in the middle of a message.
            return "string " + cut_quoted(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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

}  // namespace shell
