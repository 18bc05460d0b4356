/*
 * Turns a parsed update manifest into a Manifest and picks the release for one platform from it.
 * Repeated fields are refused first, from the list the JSON parser collected, then version, notes
 * and date are read, and last either the `platforms` map or the root's own `url` and `signature`.
 * Exactly one of `platforms` and `release` is set on success, and release_for relies on that. The
 * first problem found ends the reading with an error that names the field.
 */
#include "update/core/manifest.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "shell/base/json_type.h"
#include "shell/base/quoted_text.h"
#include "shell/base/url.h"
#include "update/core/json_text.h"
#include "update/core/rfc3339.h"

namespace quillmet::update {
namespace {

// Root fields that may not be repeated. Other root keys may be, and the parser's last value
// stands.
constexpr std::array<std::string_view, 7> kTopFields{"version",   "name", "notes",    "pub_date",
                                                     "platforms", "url",  "signature"};

// The field must exist, since at() throws otherwise; callers test for it first. A null value is an
// error here, not an absent field.
shell::Result<std::string> string_field(const nlohmann::json& object, std::string_view field) {
    const auto& value = object.at(std::string(field));
    if (!value.is_string()) return shell::fail(wrong_type(value, "a string", field));
    return value.get<std::string>();
}

// Returns the parsed URL written out again, which may differ in spelling from the manifest's text.
shell::Result<std::string> url_field(const nlohmann::json& object) {
    auto text = string_field(object, "url");
    if (!text) return text;
    auto url = shell::Url::parse(*text);
    if (!url) return shell::fail("invalid value for `url`: " + shell::cut_quoted(url.error().message));
    return url->str();
}

shell::Result<PlatformRelease> read_platform(const std::string& full_key, const nlohmann::json& entry) {
    // The key comes from the manifest and may be long, so messages carry a shortened form.
    const std::string key = shell::cut_quoted(full_key);
    if (!entry.is_object())
        return shell::fail("invalid type: " + shell::json_type_text(entry) + ", expected a platform object for `" +
                           key + "`");
    // Unlike at the root, null does not count as absent here: it passes this test and then fails
    // in string_field as a wrong type.
    if (!entry.contains("url")) return shell::fail("missing field `url` in platform `" + key + "`");
    if (!entry.contains("signature")) return shell::fail("missing field `signature` in platform `" + key + "`");
    auto url = url_field(entry);
    if (!url) return std::unexpected(url.error());
    auto signature = string_field(entry, "signature");
    if (!signature) return std::unexpected(signature.error());
    return PlatformRelease{std::move(*url), std::move(*signature)};
}

// Optional fields given as null count as absent.
bool present(const nlohmann::json& object, const char* field) {
    auto it = object.find(field);
    return it != object.end() && !it->is_null();
}

}  // namespace

// A single malformed platform entry fails the whole manifest, even when it is for a platform the
// caller does not want.
shell::Result<Manifest> read_manifest(const JsonDocument& document) {
    const auto& json = document.value;
    if (!json.is_object())
        return shell::fail("invalid type: " + shell::json_type_text(json) + ", expected an update manifest object");

    // Path length tells the level: ["url"] is a root field, ["platforms", "linux", "url"] a field
    // of one platform. Repeats at other places are passed over.
    for (const auto& path : document.repeated_keys) {
        // A repeated `name` is reported as `version`, the field it stands for.
        if (path.size() == 1 && std::ranges::find(kTopFields, path[0]) != kTopFields.end())
            return shell::fail("duplicate field `" + (path[0] == "name" ? std::string("version") : path[0]) + "`");
        if (path.size() == 3 && path[0] == "platforms" && (path[2] == "url" || path[2] == "signature"))
            return shell::fail("duplicate field `" + path[2] + "` in platform `" + shell::cut_quoted(path[1]) + "`");
    }
    // `name` is another spelling of `version`; both at once is a repeat.
    if (json.contains("version") && json.contains("name")) return shell::fail("duplicate field `version`");

    Manifest manifest;
    // Keeps the whole document, including fields that are not read here.
    manifest.raw = json;

    // Both spellings at once were refused above, so the order of the two tests decides nothing. A
    // null `version` is found here and then fails as a wrong type.
    const char* version_key = json.contains("version") ? "version" : json.contains("name") ? "name" : nullptr;
    if (!version_key) return shell::fail("missing field `version`");
    auto version_text = string_field(json, version_key);
    if (!version_text) return std::unexpected(version_text.error());
    // A view into `version_text`, which must outlive it. Each leading "v" is dropped, so "v1.2.3"
    // and "vv1.2.3" both parse as 1.2.3.
    std::string_view bare = *version_text;
    while (bare.starts_with('v')) bare.remove_prefix(1);
    auto version = SemVer::parse(bare);
    if (!version) return shell::fail("invalid value for `version`: " + version.error().message);
    manifest.version = std::move(*version);

    if (present(json, "notes")) {
        auto notes = string_field(json, "notes");
        if (!notes) return std::unexpected(notes.error());
        manifest.notes = std::move(*notes);
    }
    // The date is stored in normalized form; one that cannot be normalized fails the manifest even
    // though the field is optional.
    if (present(json, "pub_date")) {
        auto text = string_field(json, "pub_date");
        if (!text) return std::unexpected(text.error());
        auto date = normalize_rfc3339(*text);
        if (!date) return shell::fail("invalid value for `pub_date`: " + date.error().message);
        manifest.pub_date = std::move(*date);
    }

    // When a map is given, `url` and `signature` at the root are not read. A null `platforms`
    // falls through to the root form, while an empty map is accepted and release_for then finds
    // nothing in it.
    if (present(json, "platforms")) {
        const auto& platforms = json.at("platforms");
        if (!platforms.is_object()) return shell::fail(wrong_type(platforms, "a map", "platforms"));
        std::map<std::string, PlatformRelease> entries;
        for (const auto& [key, entry] : platforms.items()) {
            auto release = read_platform(key, entry);
            if (!release) return std::unexpected(release.error());
            entries.emplace(key, std::move(*release));
        }
        manifest.platforms = std::move(entries);
    } else {
        // Tested before url_field and string_field, which need the field to exist; null counts as
        // missing here.
        if (!present(json, "url")) return shell::fail("the `url` field was not set on the updater response");
        if (!present(json, "signature"))
            return shell::fail("the `signature` field was not set on the updater response");
        auto url = url_field(json);
        if (!url) return std::unexpected(url.error());
        auto signature = string_field(json, "signature");
        if (!signature) return std::unexpected(signature.error());
        manifest.release = PlatformRelease{std::move(*url), std::move(*signature)};
    }
    return manifest;
}

// A root release is returned for any target key, without comparing it to anything. In the map the
// key must match exactly.
shell::Result<PlatformRelease> release_for(const Manifest& manifest, const std::string& target_key) {
    if (manifest.release) return *manifest.release;
    if (manifest.platforms) {
        if (auto it = manifest.platforms->find(target_key); it != manifest.platforms->end()) return it->second;
    }
    return shell::fail("the platform `" + target_key + "` was not found on the response `platforms` object");
}

}  // namespace quillmet::update
