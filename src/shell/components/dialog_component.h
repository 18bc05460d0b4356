#pragma once

#include <memory>
#include <string>

#include "shell/core/component.h"

namespace shell {

// The `dialog` component: native message dialogs and file choosers for pages.
std::unique_ptr<Component> make_dialog_component();

// Its page interface on the bridge's global object, named `bridge_global`.
std::string dialog_page_script(const std::string& bridge_global);

}  // namespace shell
