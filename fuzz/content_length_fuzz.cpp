// Content-Length values against a plain reading of the rule: printable ASCII,
// one optional "+", then the decimal digits of a number that fits 64 bits.
// Header validation runs on the same text as a header name and value.
#include <charconv>

#include "fuzz_input.h"
#include "update/core/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text(data, size);
    auto ours = quillmet::update::parse_content_length(text);
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    std::optional<std::uint64_t> expected;
    bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    std::uint64_t value = 0;
    if (all_digits) {
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc() && end == digits.data() + digits.size()) expected = value;
    }
    if (ours != expected) fuzz::broken("Content-Length read differently", text);

    auto parts = fuzz::fields(text, ':', 2);
    (void)quillmet::update::validate_headers({{parts[0], parts[1]}});
    return 0;
}
