#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/base/error.h"
#include "shell/base/gobject_ptr.h"
#include "shell/core/app.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

// The steps that make the web context and the windows, in the order the
// application runs them. Each takes what it needs and knows nothing of the
// application's other state.
namespace shell {

// The name under which the bridge's world posts page calls to the shell.
inline constexpr const char* bridge_message_handler = "bridge";

// A web context whose site data and cookies persist under `data_dir`, kept
// for the life of the process.
Result<WebKitWebContext*> create_web_context(const std::string& data_dir, const std::string& cache_dir);

// The certificate a test rig's server presents, accepted for its hosts.
void trust_rig_certificate(WebKitWebContext* context, const std::string& pem, const std::vector<std::string>& hosts);

void register_schemes(WebKitWebContext* context, const std::vector<std::pair<std::string, SchemeHandler>>& schemes);

// The bridge and the page interfaces, run at document start of every page of
// a window made with `config`; `extra_scripts` after the application's own.
GObjectPtr<WebKitUserContentManager> make_page_scripts(const AppContext& app, const WindowConfig& config,
                                                       const std::vector<std::string>& extra_scripts);

// The webview in its top-level window, not shown yet, with its first document begun.
std::shared_ptr<WebviewWindow> create_window(WebKitWebContext* context, WebKitUserContentManager* content,
                                             const AppContext& app, const WindowConfig& config);

// A new document in `window`, whose bridge lives under `bridge_global`.
void begin_page(WebviewWindow& window, const std::string& bridge_global);

// Shown before the load starts: the window manager maps and sizes the window
// while WebKit starts its web process. `menu` is the application's, if any.
void show_and_load(WebviewWindow& window, const WindowConfig& config, const Menu* menu, const std::string& web_origin);

}  // namespace shell
