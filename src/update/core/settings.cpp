/*
 * Turns the updater's JSON object into an UpdaterSettings value, or stops at the first error met.
 * One pass over the keys checks types and fills the fields. The rules that need the whole object,
 * a present `pubkey` and secure endpoints, are tested after the loop.
 */
#include "update/core/settings.h"

#include "shell/base/json_type.h"
#include "shell/base/url.h"
#include "update/core/json_text.h"

namespace quillmet::update {

shell::Result<UpdaterSettings> read_settings(const nlohmann::json& value) {
    if (!value.is_object())
        return shell::fail("invalid type: " + shell::json_type_text(value) + ", expected the updater settings object");

    UpdaterSettings settings;
    bool seen_insecure = false;
    for (const auto& [key, item] : value.items()) {
        if (key == "endpoints") {
            if (!item.is_array()) return shell::fail(wrong_type(item, "a sequence", key));
            for (const auto& endpoint : item) {
                if (!endpoint.is_string()) return shell::fail(wrong_type(endpoint, "a string", key));
                // The parsed URL's own text is kept, so the scheme test after the loop reads the
                // parser's form, not the raw string.
                auto url = shell::Url::parse(endpoint.get<std::string>());
                if (!url) return shell::fail("invalid value for `endpoints`: " + url.error().message);
                settings.endpoints.push_back(url->str());
            }
        } else if (key == "pubkey") {
            if (!item.is_string()) return shell::fail(wrong_type(item, "a string", key));
            settings.pubkey = item.get<std::string>();
        } else if (key == "dangerousInsecureTransportProtocol" || key == "dangerous-insecure-transport-protocol") {
            // Both spellings fill one field, so an object holding both is refused even when their
            // values agree.
            if (seen_insecure) return shell::fail("duplicate field `dangerousInsecureTransportProtocol`");
            seen_insecure = true;
            if (!item.is_boolean()) return shell::fail(wrong_type(item, "a boolean", key));
            settings.dangerous_insecure_transport_protocol = item.get<bool>();
        } else if (key == "windows") {
            settings.windows = item;
        }
    }
    if (!value.contains("pubkey")) return shell::fail("missing field `pubkey`");

    if (!settings.dangerous_insecure_transport_protocol) {
        for (const auto& endpoint : settings.endpoints) {
            if (!endpoint.starts_with("https:"))
                return shell::fail("The configured updater endpoint must use a secure protocol like `https`.");
        }
    }
    return settings;
}

}  // namespace quillmet::update
