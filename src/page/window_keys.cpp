#include "page/window_keys.h"

#include "page/window_recovery.h"

namespace quillmet::page {
namespace {

struct WindowKeys {
    std::weak_ptr<shell::WebviewWindow> main;
    std::weak_ptr<WindowRecovery> recovery;
};

using KeyAction = void (*)(const WindowKeys&);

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

// One line a key, in GTK's accelerator syntax.
constexpr std::pair<const char*, KeyAction> kKeys[] = {
    {"F5", &reload},
    {"<Control>r", &reload},
    {"<Alt>Left", &back},
};

}  // namespace

shell::Result<void> bind_window_keys(std::shared_ptr<shell::WebviewWindow> main,
                                     std::shared_ptr<WindowRecovery> recovery) {
    WindowKeys keys{main, recovery};
    for (auto [accelerator, action] : kKeys) {
        if (auto bound = main->bind_key(accelerator, [keys, action] { action(keys); }); !bound) return bound;
    }
    return {};
}

}  // namespace quillmet::page
