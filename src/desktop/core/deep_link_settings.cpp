/*
 * Turns the JSON deep-link settings into protocol lists, stopping at the first malformed entry
 * with an error instead of a partial result. Keys it does not read raise no error and survive in
 * the raw copy.
 */
#include "desktop/core/deep_link_settings.h"

namespace quillmet::desktop {
namespace {

shell::Result<DeepLinkProtocol> parse_protocol(const nlohmann::json& entry) {
    if (!entry.is_object()) return shell::fail("deep-link protocol entry must be an object");
    auto schemes = entry.find("schemes");
    if (schemes == entry.end() || !schemes->is_array())
        return shell::fail("deep-link protocol entry needs a \"schemes\" list");
    DeepLinkProtocol protocol;
    for (const auto& scheme : *schemes) {
        if (!scheme.is_string()) return shell::fail("deep-link scheme must be a string");
        protocol.schemes.push_back(scheme.get<std::string>());
    }
    return protocol;
}

}  // namespace

shell::Result<DeepLinkSettings> parse_deep_link_settings(const nlohmann::json& value) {
    if (!value.is_object()) return shell::fail("deep-link settings must be an object");
    DeepLinkSettings settings;
    settings.raw = value;
    auto desktop = value.find("desktop");
    // Settings without "desktop" are valid but name no scheme, so take_launch_link then matches
    // nothing.
    if (desktop == value.end()) return settings;
    if (desktop->is_array()) {
        for (const auto& entry : *desktop) {
            auto protocol = parse_protocol(entry);
            if (!protocol) return std::unexpected(protocol.error());
            settings.protocols.push_back(std::move(*protocol));
        }
        return settings;
    }
    // A lone object becomes a list of one, which spares readers a second shape. Other kinds, null
    // included, fail the object check in parse_protocol.
    auto protocol = parse_protocol(*desktop);
    if (!protocol) return std::unexpected(protocol.error());
    settings.protocols.push_back(std::move(*protocol));
    return settings;
}

}  // namespace quillmet::desktop
