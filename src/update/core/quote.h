#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmet::update {

// Text from outside input as a message quotes it: at most `limit` bytes, cut
// at the start of a UTF-8 sequence and marked with "\u2026" where it was cut, so
// a hostile server cannot make one error line megabytes long.
inline constexpr std::size_t kQuoteLimit = 300;
std::string quote_cut(std::string_view text, std::size_t limit = kQuoteLimit);

}  // namespace quillmet::update
