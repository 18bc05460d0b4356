#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/base/error.h"
#include "update/core/json_document.h"
#include "update/core/semver.h"

namespace quillmet::update {

struct PlatformRelease {
    std::string url;
    std::string signature;
};

// An update manifest as an endpoint returns it. `platforms` present means the
// static form; otherwise `url` and `signature` (the dynamic form) are set.
struct Manifest {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // canonical RFC 3339 text
    std::optional<std::map<std::string, PlatformRelease>> platforms;
    std::optional<PlatformRelease> release;
    nlohmann::json raw;
};

shell::Result<Manifest> read_manifest(const JsonDocument& document);

// The package URL and signature for `target_key`.
shell::Result<PlatformRelease> release_for(const Manifest& manifest, const std::string& target_key);

}  // namespace quillmet::update
