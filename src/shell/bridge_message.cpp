/*
 * Turns the text of a page message into its command, arguments and key, without throwing on
 * malformed JSON.
 */
#include "shell/bridge_message.h"

namespace shell {

std::optional<BridgeMessage> parse_bridge_message(std::string_view text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    auto cmd = parsed.find("cmd");
    if (cmd == parsed.end() || !cmd->is_string()) return std::nullopt;
    BridgeMessage message{cmd->get<std::string>(), nlohmann::json::object(), {}};
    // Anything but an object leaves the empty object in place, so `"args": [1]` reads like no
    // args.
    if (auto args = parsed.find("args"); args != parsed.end() && args->is_object()) message.args = std::move(*args);
    if (auto key = parsed.find("key"); key != parsed.end() && key->is_string()) message.key = key->get<std::string>();
    return message;
}

}  // namespace shell
