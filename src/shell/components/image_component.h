#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "shell/core/component.h"
#include "shell/services/image.h"

namespace shell {

// The `image` component: page images as resources of the calling document.
std::unique_ptr<Component> make_image_component();

// The image whose resource id argument `name` carries; nullopt when the
// argument is absent or null.
Result<std::optional<std::shared_ptr<Image>>> image_arg(const Invocation& call, std::string_view name);

// A byte string argument: a sequence of integers 0–255.
Result<std::vector<std::uint8_t>> bytes_arg(const Invocation& call, std::string_view name);

}  // namespace shell
