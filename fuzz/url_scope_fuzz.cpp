// URL scopes: "<allow JSON>\n<deny JSON>\n<program>\n<url>".
#include "desktop/core/url_scope.h"
#include "fuzz_input.h"

// Builds a scope from two JSON texts, checks a URL against it, and tests the verdict against the
// allow list and the refusal wording.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzz::fields(fuzz::text(data, size), '\n', 4);
    // With exceptions off, malformed JSON yields a discarded value instead of throwing.
    auto allow = nlohmann::json::parse(parts[0], nullptr, false);
    auto deny = nlohmann::json::parse(parts[1], nullptr, false);
    if (allow.is_discarded() || deny.is_discarded()) return 0;
    auto scope = quillmet::desktop::parse_url_scope(allow, deny);
    if (!scope) return 0;
    std::optional<std::string> with;
    // An empty field means no program, not an empty name.
    if (!parts[2].empty()) with = parts[2];
    auto verdict = quillmet::desktop::check_url_scope(parts[3], with, *scope);
    if (verdict && scope->allow.empty()) fuzz::broken("allowed with no allow entry", fuzz::text(data, size));
    // Searching from position 0 makes rfind a prefix test.
    if (!verdict && verdict.error().message.rfind("Not allowed to open url ", 0) != 0)
        fuzz::broken("refusal without its text", verdict.error().message);
    return 0;
}
