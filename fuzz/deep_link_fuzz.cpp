// Deep-link intake: launch arguments (split at NUL) and announced URL lists.
#include "desktop/core/deep_link.h"
#include "fuzz_input.h"
#include "shell/base/url.h"

using namespace quillmet::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text(data, size);
    static const DeepLinkSettings settings = [] {
        DeepLinkSettings s;
        s.protocols.push_back({{"quillmet", "quillmet-dev"}});
        return s;
    }();

    std::vector<std::string> argv;
    std::string_view rest = text;
    // Empty arguments between two NULs are kept, but a trailing NUL adds none: "a\0b" and "a\0b\0"
    // both give "a" and "b".
    while (!rest.empty()) {
        auto at = rest.find('\0');
        argv.emplace_back(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    // A link that is taken must parse as a URL and carry one of the two configured schemes.
    if (auto link = take_launch_link(argv, settings)) {
        auto url = shell::Url::parse(*link);
        if (!url || (url->scheme() != "quillmet" && url->scheme() != "quillmet-dev"))
            fuzz::broken("launch link of another scheme", *link);
    }

    // With exceptions off, text that is not JSON comes back as a discarded value, and the input
    // ends there.
    auto payload = nlohmann::json::parse(text, nullptr, false);
    if (payload.is_discarded()) return 0;
    if (auto urls = decode_url_list(payload)) {
        // The rendered list must stay on one line, whatever characters the decoded URLs held.
        std::string line = render_url_list(*urls);
        if (line.find('\n') != std::string::npos) fuzz::broken("a URL broke the line", line);
    }
    return 0;
}
