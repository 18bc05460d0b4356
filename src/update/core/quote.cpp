/*
 * Hands the cutting to shell::cut_quoted, with text and limit passed through unchanged.
 */
#include "update/core/quote.h"

#include "shell/base/quoted_text.h"

namespace quillmet::update {

std::string quote_cut(std::string_view text, std::size_t limit) {
    return shell::cut_quoted(text, limit);
}

}  // namespace quillmet::update
