/*
 * Recognises deep links in launch arguments and event payloads, and writes URL lists as one line
 * of text. Both readers pass their input through shell::Url::parse and return its serialisation,
 * so callers see the parser's spelling, not the sender's.
 */
#include "desktop/core/deep_link.h"

#include <glib.h>

#include "shell/base/url.h"

namespace quillmet::desktop {

std::optional<std::string> take_launch_link(const std::vector<std::string>& argv_without_program_name,
                                            const DeepLinkSettings& settings) {
    if (argv_without_program_name.size() != 1) return std::nullopt;
    const std::string& arg = argv_without_program_name.front();
    if (arg.size() > kMaxLinkBytes) return std::nullopt;
    if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr)) return std::nullopt;
    auto url = shell::Url::parse(arg);
    if (!url) return std::nullopt;
    // Schemes are compared byte for byte, so a configured one must be spelled as the parser
    // reports it; with no protocols configured no argument is a link.
    for (const auto& protocol : settings.protocols)
        for (const auto& scheme : protocol.schemes)
            if (scheme == url->scheme()) return url->str();
    return std::nullopt;
}

std::optional<std::vector<std::string>> decode_url_list(const nlohmann::json& payload) {
    if (!payload.is_array()) return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& element : payload) {
        if (!element.is_string()) return std::nullopt;
        auto url = shell::Url::parse(element.get<std::string>());
        // One bad element rejects the whole list, while an empty array gives an empty list, not
        // nullopt.
        if (!url) return std::nullopt;
        urls.push_back(url->str());
    }
    return urls;
}

std::string render_url_list(const std::vector<std::string>& urls) {
    std::string line = "[";
    for (std::size_t i = 0; i < urls.size(); ++i) {
        if (i) line += ", ";
        // The replace handler matters: by default dump throws on invalid UTF-8.
        line += nlohmann::json(urls[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return line + "]";
}

}  // namespace quillmet::desktop
