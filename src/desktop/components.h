#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/error.h"
#include "shell/shell.h"

namespace shell {
class App;
}

namespace quillmet::desktop {

// Single instance over the session bus. A second launch hands its arguments
// and working directory to the running copy and the process ends with 0.
// `startup_id` and `activation_token` are what the desktop gave that launch
// to bring a window forward with (each empty when none). Called on the
// handover server's thread.
struct HandedOver {
    std::vector<std::string> argv;
    std::string cwd;
    std::string startup_id;
    std::string activation_token;
};
using HandoverHandler = std::function<void(shell::App&, HandedOver launch)>;
std::unique_ptr<shell::Component> make_single_instance_component(HandoverHandler on_handover);

// Deep links of the configured schemes, taken from the command line.
std::unique_ptr<shell::Component> make_deep_link_component();
// The current link list: absent, or the launch link. Never fails here.
shell::Result<std::optional<std::vector<std::string>>> current_links(shell::App& app);
// A second launch's arguments (program path first) taken in as at start: a
// lone link of a configured scheme becomes the current link list and is
// announced on "deep-link://new-url". False when they held no such link.
bool take_handed_over_link(shell::App& app, const std::vector<std::string>& argv);
// Subscribes `handler` to "deep-link://new-url" from any source.
void on_open_url(shell::App& app, std::function<void(const shell::Event&)> handler);
// The program's listener: one "deep link URLs: " line per decodable event.
void print_new_links(const shell::Event& event);
// The rendering used on that line, also for the launch list.
std::string render_links(const std::vector<std::string>& urls);

// The desktop's colour-scheme preference (the settings portal, else GNOME's
// setting), followed live by the toolkit and the pages.
std::unique_ptr<shell::Component> make_color_scheme_component();

// Outside links: the link-click script and the opener's commands.
std::unique_ptr<shell::Component> make_opener_component(bool intercept_link_clicks);

// Page interfaces on the bridge's global object.
std::string_view deep_link_page_script();
std::string_view opener_page_script();

}  // namespace quillmet::desktop
