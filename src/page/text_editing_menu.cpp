#include "page/text_editing_menu.h"

#include <mutex>

#include "page/context_menu.h"
#include "shell/base/url.h"
#include "shell/shell.h"

namespace quillmet::page {

std::function<bool(const shell::EngineContextMenu&)> text_editing_menu_handler(
    shell::App& app, std::weak_ptr<shell::WebviewWindow> window, std::string web_app_host) {
    return [&app, weak = std::move(window), host = std::move(web_app_host)](const shell::EngineContextMenu& request) {
        auto window = weak.lock();
        if (!window || !window->alive()) return false;
        // Judged by the document on screen, as the right-click hook was installed.
        auto page = window->page();
        auto address = shell::Url::parse(page ? page->address() : window->url());
        if (!address || !address->has_host() || address->host() != host) return false;
        auto state = app.state().get<ContextMenuState>();
        if (!state) return false;
        auto lock = std::make_shared<std::unique_lock<std::mutex>>(state->mutex, std::try_to_lock);
        // A menu of ours is open already: no second one, and not the engine's.
        if (!lock->owns_lock()) return true;
        if (!state->menu) return false;
        std::vector<shell::MenuEntry> entries = request.text_editing;
        if (!entries.empty()) entries.emplace_back(shell::Separator{});
        for (const auto& entry : state->menu->entries()) entries.push_back(entry);
        auto menu = shell::Menu::create(std::move(entries));
        if (!menu) return false;
        // The press that opened the engine's menu, which the window kept, opens this one.
        auto shown = menu->popup(*window, [lock] {
            if (lock->owns_lock()) lock->unlock();
        });
        if (!shown && lock->owns_lock()) lock->unlock();
        return true;
    };
}

}  // namespace quillmet::page
