/*
 * Ties keyboard shortcuts to actions on the main window. Two tables pair an accelerator with a
 * plain function, and bind_window_keys gives each key a callback holding its own copy of
 * WindowKeys. The actions look up the window when the key is pressed, so a window that has gone is
 * simply skipped.
 */
#include "page/window_keys.h"

#include <cstdlib>
#include <cstring>

#include <gtk/gtk.h>

#include "page/window_recovery.h"
#include "shell/shell.h"

namespace quillmet::page {
namespace {

// The window and its recovery are held weakly, so a bound key keeps neither alive; app is a bare
// pointer and must outlive the bindings.
struct WindowKeys {
    shell::App* app;
    std::weak_ptr<shell::WebviewWindow> main;
    std::weak_ptr<WindowRecovery> recovery;
};

using KeyAction = void (*)(const WindowKeys&);

// The recovery object chooses between a retry and a plain reload; the window is reloaded directly
// only when that object has gone.
void reload(const WindowKeys& keys) {
    // On our own pages a reload is the retry of the page that failed.
    if (auto recovery = keys.recovery.lock())
        recovery->reload();
    else if (auto main = keys.main.lock())
        (void)main->reload();
}

void back(const WindowKeys& keys) {
    if (auto main = keys.main.lock()) (void)main->go_back();
}

void forward(const WindowKeys& keys) {
    if (auto main = keys.main.lock()) (void)main->go_forward();
}

void find(const WindowKeys& keys) {
    if (auto main = keys.main.lock()) shell::open_find_bar(*main);
}

void print(const WindowKeys& keys) {
    if (auto main = keys.main.lock()) (void)shell::print_page(*main);
}

void close_window(const WindowKeys& keys) {
    // As Window → Close Window and the window manager's close: through the page.
    if (auto main = keys.main.lock(); main && main->alive()) gtk_window_close(main->gtk_window());
}

void quit(const WindowKeys& keys) {
    keys.app->quit();
}

void fullscreen(const WindowKeys& keys) {
    if (auto main = keys.main.lock()) (void)shell::toggle_fullscreen(*main);
}

void inspector(const WindowKeys& keys) {
    if (auto main = keys.main.lock()) (void)shell::toggle_inspector(*main);
}

// One line a key, in GTK's accelerator syntax.
constexpr std::pair<const char*, KeyAction> kKeys[] = {
    {"F5", &reload},       {"<Control>r", &reload}, {"<Alt>Left", &back},          {"<Alt>Right", &forward},
    {"<Control>f", &find}, {"<Control>p", &print},  {"<Control>w", &close_window}, {"<Control>q", &quit},
    {"F11", &fullscreen},
};

// Only where developer tools are enabled.
constexpr std::pair<const char*, KeyAction> kDeveloperKeys[] = {
    {"<Control><Shift>i", &inspector},
};

}  // namespace

// A null variable counts as unset, and only the exact text "1" turns the tools on: "true" or "01"
// does not.
bool developer_tools_enabled(const char* variable, bool debug_build) {
    return debug_build || (variable && std::strcmp(variable, "1") == 0);
}

bool developer_tools_enabled() {
#ifdef NDEBUG
    constexpr bool debug_build = false;
#else
    constexpr bool debug_build = true;
#endif
    return developer_tools_enabled(std::getenv(kDeveloperToolsVariable), debug_build);
}

shell::Result<void> bind_window_keys(shell::App& app, std::shared_ptr<shell::WebviewWindow> main,
                                     const std::shared_ptr<WindowRecovery>& recovery) {
    WindowKeys keys{&app, main, recovery};
    // Generic because the tables are arrays of different lengths, and so of different types.
    auto bind = [&](const auto& table) -> shell::Result<void> {
        for (auto [accelerator, action] : table) {
            // The first key that fails ends the binding with its error; keys bound before it stay
            // bound.
            if (auto bound = main->bind_key(accelerator, [keys, action] { action(keys); }); !bound) return bound;
        }
        return {};
    };
    if (auto bound = bind(kKeys); !bound) return bound;
    shell::hide_menu_bar_in_fullscreen(*main);
    // Decided once, at binding: a later change of the variable neither adds nor removes the
    // inspector key.
    if (developer_tools_enabled()) return bind(kDeveloperKeys);
    return {};
}

}  // namespace quillmet::page
