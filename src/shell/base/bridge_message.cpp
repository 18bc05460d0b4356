/*
 * Turns the text a page posts to the bridge into a command, arguments and key, and splits off the
 * stamp line put in front of it. parse_stamped_call cuts the text at the first newline and reads
 * the stamp; the body it returns is in the form parse_bridge_message takes. That function parses
 * strictly first and, only if this fails, once more with lone surrogates replaced. A message whose
 * command can be read but whose arguments cannot be used comes back with empty arguments and a
 * text in unreadable.
 */
#include "shell/base/bridge_message.h"

#include <algorithm>
#include <cctype>

#include "shell/base/quoted_text.h"

namespace shell {
namespace {

bool is_hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return false;
    for (std::size_t i = at; i < at + 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Call only after is_hex4 has accepted the same position: stoul throws when it finds no digits.
unsigned hex4(std::string_view text, std::size_t at) {
    return static_cast<unsigned>(std::stoul(std::string(text.substr(at, 4)), nullptr, 16));
}

// The page's serialiser writes a lone surrogate as a \u escape that no JSON
// reader accepts; each becomes U+FFFD so that the rest can still be read.
std::string without_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        if (text[i + 1] != 'u' || !is_hex4(text, i + 2)) {
            out.append(text.substr(i, 2));  // any other escape, kept whole
            ++i;
            continue;
        }
        unsigned unit = hex4(text, i + 2);
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        // The length test covers the reads at i + 6 and i + 7; is_hex4 checks the four digits
        // after them.
        if (high && i + 8 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' && is_hex4(text, i + 8)) {
            unsigned next = hex4(text, i + 8);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out.append(text.substr(i, 12));  // a proper pair
                // The loop's own ++i makes this twelve, the length of two escapes.
                i += 11;
                continue;
            }
        }
        if (high || low) {
            out += "\\ufffd";
        } else {
            out.append(text.substr(i, 6));
        }
        i += 5;
    }
    return out;
}

// How deep arrays and objects nest, outside strings. Copying or writing out
// a document recurses once per level, so a deep one would end the process.
std::size_t nesting_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string and expose its
            // brackets to the count.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Moves the arguments out of parsed instead of copying them, which also avoids recursing through a
// deep value before its depth is checked. Missing or non-object arguments become an empty object,
// and a key that is not a string counts as absent.
std::optional<BridgeMessage> read_message(nlohmann::json& parsed) {
    if (!parsed.is_object()) return std::nullopt;
    auto cmd = parsed.find("cmd");
    if (cmd == parsed.end() || !cmd->is_string()) return std::nullopt;
    BridgeMessage message{cmd->get<std::string>(), nlohmann::json::object(), {}, std::nullopt};
    if (auto args = parsed.find("args"); args != parsed.end() && args->is_object()) message.args = std::move(*args);
    if (auto key = parsed.find("key"); key != parsed.end() && key->is_string()) message.key = key->get<std::string>();
    return message;
}

}  // namespace

std::optional<BridgeMessage> parse_bridge_message(std::string_view text) {
    // With exceptions turned off, a failed parse gives a discarded value.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        auto message = read_message(parsed);
        if (auto oversized = parsed.find("oversized"); message && oversized != parsed.end() && *oversized == true) {
            message->args = nlohmann::json::object();
            message->unreadable = "invalid args for command `" + cut_quoted(message->command) +
                                  "`: the call is larger than " + std::to_string(bridge_call_limit >> 20) + " MiB";
            return message;
        }
        // The message itself is one level, its arguments the next.
        if (message && nesting_depth(text) > bridge_nesting_limit + 2) {
            // With the limit at 512, a text 514 levels deep passes and one of 515 ends up here.
            // The deep value is replaced before anyone can copy it.
            message->args = nlohmann::json::object();
            message->unreadable = "invalid args for command `" + cut_quoted(message->command) +
                                  "`: the arguments nest deeper than " + std::to_string(bridge_nesting_limit) +
                                  " levels";
        }
        return message;
    }

    // Text that is broken in some other way fails again and yields nothing.
    auto repaired = nlohmann::json::parse(without_lone_surrogates(text), nullptr, false);
    if (repaired.is_discarded()) return std::nullopt;
    auto message = read_message(repaired);
    if (!message) return std::nullopt;
    // The repaired arguments hold characters the page did not send, so only the command and key
    // are kept.
    message->args = nlohmann::json::object();
    message->unreadable = "invalid args for command `" + cut_quoted(message->command) +
                          "`: the arguments hold a lone UTF-16 surrogate, which is not text";
    return message;
}

std::optional<StampedCall> parse_stamped_call(std::string_view text) {
    auto end = text.find('\n');
    // Later newlines belong to the body.
    if (end == std::string_view::npos) return std::nullopt;
    auto stamp = nlohmann::json::parse(text.substr(0, end), nullptr, false);
    // A stamp that failed to parse is discarded, not an object, and so leaves here too.
    if (!stamp.is_object()) return std::nullopt;
    auto frame = stamp.find("frame");
    auto address = stamp.find("address");
    if (frame == stamp.end() || !frame->is_string() || address == stamp.end() || !address->is_string())
        return std::nullopt;
    // The body is a view into text, so the caller must keep that text alive while it uses the
    // result.
    StampedCall call{{}, text.substr(end + 1)};
    call.stamp.address = address->get<std::string>();
    if (*frame == "top") {
        auto key = stamp.find("key");
        call.stamp.top = true;
        // A top frame without a string key is still accepted, with the key left empty.
        if (key != stamp.end() && key->is_string()) call.stamp.key = key->get<std::string>();
    } else if (*frame == "sub") {
        auto document = stamp.find("document");
        // A subframe, by contrast, is refused unless it names its document with a non-empty
        // string.
        if (document == stamp.end() || !document->is_string() || document->get_ref<const std::string&>().empty())
            return std::nullopt;
        call.stamp.document = document->get<std::string>();
    } else {
        return std::nullopt;
    }
    return call;
}

}  // namespace shell
