/*
 * Answers a page's questions about the application and the shell, and accepts listener
 * registrations without keeping them. A command it knows is answered before `handle` returns; for
 * an unknown one it returns false and leaves the call unanswered.
 */
#include "shell/components/components.h"
#include "shell/core/app.h"
#include "shell/core/bundle_type.h"

namespace shell {
namespace {

using nlohmann::json;

class AppComponent : public Component {
public:
    std::string_view name() const override { return "app"; }
    bool handle(const Invocation& call) override {
        const auto& context = call.app->context();
        if (call.command == "version") {
            call.resolve(context.version);
        } else if (call.command == "name") {
            call.resolve(context.product_name);
        } else if (call.command == "identifier") {
            call.resolve(context.identifier);
        } else if (call.command == "shell_version") {
            call.resolve(std::string(kShellVersion));
        } else if (call.command == "bundle_type") {
            auto kind = bundle_type();
            // `bundle_type()` may hold nothing, which the page receives as null rather than as an
            // error.
            call.resolve(kind ? json(*kind) : json(nullptr));
        } else if (call.command == "register_listener") {
            // This platform raises no application-level events (those are
            // mobile back-button and the like), so a listener only needs to
            // be accepted and forgotten with its page.
            auto event = call.string_arg("event");
            auto handler = call.channel_arg("handler");
            // The `||` stops at the first failure, so the call is rejected once, with the event's
            // error ahead of the handler's. True still goes back, because the command was
            // recognised.
            if (call.reject_if_failed(event) || call.reject_if_failed(handler)) return true;
            call.resolve();
        } else if (call.command == "remove_listener") {
            auto event = call.string_arg("event");
            if (call.reject_if_failed(event)) return true;
            call.resolve();
        } else {
            return false;
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<Component> make_app_component() {
    return std::make_unique<AppComponent>();
}

}  // namespace shell
