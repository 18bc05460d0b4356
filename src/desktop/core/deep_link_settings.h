#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/base/error.h"

namespace quillmet::desktop {

struct DeepLinkProtocol {
    std::vector<std::string> schemes;
};

struct DeepLinkSettings {
    std::vector<DeepLinkProtocol> protocols;
    // The whole settings value as configured, kept for whoever asks.
    nlohmann::json raw;
};

// Reads {"desktop": {"schemes": [...]}} or {"desktop": [{"schemes": [...]}, ...]}.
shell::Result<DeepLinkSettings> parse_deep_link_settings(const nlohmann::json& value);

}  // namespace quillmet::desktop
