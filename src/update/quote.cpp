/*
 * Shortens text to at most limit bytes plus an ellipsis, stepping back over UTF-8 continuation
 * bytes to keep characters whole.
 */
#include "update/quote.h"

namespace quillmet::update {

std::string quote_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

}  // namespace quillmet::update
