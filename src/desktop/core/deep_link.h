#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/deep_link_settings.h"

namespace quillmet::desktop {

inline constexpr const char* kNewUrlEvent = "deep-link://new-url";

// A link longer than this is no link: it would reach every listener and page whole.
inline constexpr std::size_t kMaxLinkBytes = std::size_t{64} * 1024;

// The launch link: present only when exactly one argument remains after the
// program path and it is an absolute URL of a configured scheme. Returns its
// normalised serialisation. Arguments that are not valid UTF-8, or longer than
// kMaxLinkBytes, are no link.
std::optional<std::string> take_launch_link(const std::vector<std::string>& argv_without_program_name,
                                            const DeepLinkSettings& settings);

// A "deep-link://new-url" payload: a JSON array of absolute URLs, returned in
// their normalised form; anything else is nullopt.
std::optional<std::vector<std::string>> decode_url_list(const nlohmann::json& payload);

// One line, each URL JSON-quoted so that none can break the line or blur into
// its neighbour: ["quillmet://a", "quillmet://b"].
std::string render_url_list(const std::vector<std::string>& urls);

}  // namespace quillmet::desktop
