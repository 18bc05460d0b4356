#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// How much of a text that came from outside (a page, a server, a peer) an
// error or log line quotes: enough to recognise it, never enough to flood.
inline constexpr std::size_t quoted_text_limit = 256;

// `text` whole when it fits in `limit` bytes, else its first bytes up to a
// UTF-8 character boundary followed by "…".
inline std::string cut_quoted(std::string_view text, std::size_t limit = quoted_text_limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // Back off continuation bytes so that no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\xE2\x80\xA6";
}

}  // namespace shell
