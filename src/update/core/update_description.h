#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "update/core/http.h"

namespace quillmet::update {

// What a check returns when a newer version is offered; everything download
// and install need travels with it.
struct UpdateDescription {
    std::string current_version;      // canonical SemVer text
    std::string version;              // canonical SemVer text, no leading "v"
    std::optional<std::string> date;  // RFC 3339
    std::optional<std::string> notes;
    std::string target;
    std::string download_url;
    std::string signature;
    nlohmann::json raw_json;
    std::string install_path;
    Headers headers;
    std::optional<std::string> proxy;
    std::optional<std::chrono::milliseconds> timeout;
    std::string pubkey;
    std::string ca_bundle_pem;
    // The caller chose which versions to offer (a comparator of its own), so
    // a signed version below the running one is not refused.
    bool downgrades_allowed = false;
};

}  // namespace quillmet::update
