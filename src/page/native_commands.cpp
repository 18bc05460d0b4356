#include "page/native_commands.h"

#include "page/context_menu.h"

namespace quillmet::page {
namespace {

void show_context_menu(const shell::Invocation& call) {
    auto state = call.app->state().get<ContextMenuState>();
    auto window = call.app->window(call.window_label);
    if (!state || !window) {
        call.resolve();
        return;
    }
    // The menu's event processing runs on this same thread, so a second call
    // while it is open must not wait for the lock: it is answered at once.
    auto lock = std::make_shared<std::unique_lock<std::mutex>>(state->mutex, std::try_to_lock);
    if (!lock->owns_lock() || !state->menu) {
        call.resolve();
        return;
    }
    auto responder = call.responder;
    auto shown = state->menu->popup(*window, [lock, responder] {
        lock->unlock();
        responder->resolve(nullptr);
    });
    if (!shown) {
        if (lock->owns_lock()) lock->unlock();
        call.reject(shown.error().message);
    }
}

}  // namespace

bool handle_native_command(const shell::Invocation& call) {
    if (call.command == "show_context_menu") {
        show_context_menu(call);
        return true;
    }
    if (call.command == "greet") {
        auto name = call.string_arg("name");
        if (!call.reject_if_failed(name)) call.resolve("Hello, " + *name + "! You've been greeted from C++!");
        return true;
    }
    return false;
}

}  // namespace quillmet::page
