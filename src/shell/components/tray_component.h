#pragma once

#include <memory>

#include "shell/core/component.h"

namespace shell {

// The `tray` component: icons in the desktop's status area, owned by the
// document that made them.
std::unique_ptr<Component> make_tray_component();

}  // namespace shell
