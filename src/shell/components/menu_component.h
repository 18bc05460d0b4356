#pragma once

#include <memory>

#include "shell/core/component.h"

namespace shell {

// The `menu` component: menus a page builds, pops up and puts in the menu bar.
std::unique_ptr<Component> make_menu_component();

}  // namespace shell
