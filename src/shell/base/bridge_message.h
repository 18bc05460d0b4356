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
    // Set when the message could be read only with its unreadable parts
    // replaced (a lone surrogate, for one): the call is answered with this
    // text instead of running on arguments the page did not send.
    std::optional<std::string> unreadable;
};

// Arguments may nest this deep; deeper ones are unreadable.
inline constexpr std::size_t bridge_nesting_limit = 512;

// A call's text may be this long. The page side sends a longer call as a
// stand-in naming only the command and marked `oversized`, which is answered
// as unreadable: its text is never copied into this process.
inline constexpr std::size_t bridge_call_limit = std::size_t{16} << 20;

// Nothing for a message that is not an object with a string `cmd`: such a
// message gets no answer at all.
std::optional<BridgeMessage> parse_bridge_message(std::string_view text);

// What the bridge's own script world of a frame adds to a page's call: the
// frame's address and, for a view's top document, the key the shell handed
// that document; a subframe's document names itself by an id of its own.
struct CallStamp {
    bool top = false;
    std::string key;       // top documents
    std::string document;  // subframes
    std::string address;
};

struct StampedCall {
    CallStamp stamp;
    std::string_view body;  // the page's message, as parse_bridge_message reads it
};

// The stamp is the first line, the page's text all the rest. Nothing for a
// message without a well-formed stamp.
std::optional<StampedCall> parse_stamped_call(std::string_view text);

}  // namespace shell
