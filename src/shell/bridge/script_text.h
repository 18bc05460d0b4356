#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace shell {

// A value as JavaScript source: JSON with every non-ASCII character escaped,
// so that nothing a page or server sent can end the literal or run as code.
inline std::string to_script_literal(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace shell
