#pragma once

// The webview shell as the product uses it: the application and its builder,
// components, windows, menus, and the services a product configures. The
// toolkit-free base (shell/base/) is included directly where it is needed.

#include "shell/components/dialog_component.h"
#include "shell/core/app.h"
#include "shell/core/component.h"
#include "shell/core/event_bus.h"
#include "shell/core/toolkit_theme.h"
#include "shell/core/worker_pool.h"
#include "shell/menus/engine_context_menu.h"
#include "shell/menus/menu.h"
#include "shell/services/dialogs.h"
#include "shell/services/downloads.h"
#include "shell/services/permissions.h"
#include "shell/window/find_bar.h"
#include "shell/window/info_bar.h"
#include "shell/window/webview_window.h"
#include "shell/window/window_actions.h"
