#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// A page-bridge message as the page script sends it: {cmd, args, key}.
struct BridgeMessage {
    std::string command;
    nlohmann::json args;  // always an object
    std::string key;      // empty when absent
};

// Nothing for a message that is not an object with a string `cmd`: such a
// message gets no answer at all.
std::optional<BridgeMessage> parse_bridge_message(std::string_view text);

}  // namespace shell
