#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/base/error.h"

namespace quillmet::update {

// The updater component's JSON settings. Keys other than these are ignored.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool dangerous_insecure_transport_protocol = false;
    nlohmann::json windows;  // options for another operating system, kept unread
};

shell::Result<UpdaterSettings> read_settings(const nlohmann::json& value);

}  // namespace quillmet::update
