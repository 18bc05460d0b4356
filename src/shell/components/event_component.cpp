/*
 * Lets a page subscribe to, unsubscribe from and emit events on the application's event bus.
 * Invocations enter through handle(), which picks a static function from a table, and each
 * function reads its arguments and answers the call itself. Subscriptions are tied to the calling
 * page, while emitting is handed to a worker, so that call is answered later from another thread.
 */
#include <map>

#include "shell/components/components.h"
#include "shell/core/app.h"
#include "shell/core/worker_pool.h"

namespace shell {
namespace {

using nlohmann::json;

class EventComponent : public Component {
public:
    std::string_view name() const override { return "event"; }
    bool handle(const Invocation& call) override {
        static const std::map<std::string, void (*)(const Invocation&), std::less<>> commands = {
            {"listen", &listen},
            {"unlisten", &unlisten},
            {"emit", &emit},
            {"emit_to", &emit},
        };
        auto command = commands.find(call.command);
        // An unknown command returns false with the call unanswered; true means a command function
        // has taken charge of it.
        if (command == commands.end()) return false;
        command->second(call);
        return true;
    }

private:
    static Result<std::string> event_name(const Invocation& call) {
        auto name = call.string_arg("event");
        if (!name) return name;
        if (!EventBus::valid_name(*name))
            return fail(call.invalid_args(
                "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
        return name;
    }

    static void listen(const Invocation& call) {
        auto name = event_name(call);
        if (call.reject_if_failed(name)) return;
        auto handler = call.channel_arg("handler");
        if (call.reject_if_failed(handler)) return;
        auto target = EventTarget::from_json(call.args.value("target", json(nullptr)));
        if (!target) return call.reject(call.invalid_args("target", "unknown event target"));
        const auto& channel = *handler;
        // The callback has to report an id that exists only once listen() returns, so both share
        // this cell: it starts at 0 and is filled from the subscription below.
        auto id = std::make_shared<EventBus::Id>(0);
        auto subscription =
            std::make_shared<Subscription>(call.app->events().listen(*name, *target, [channel, id](const Event& event) {
                channel.send({{"event", event.name}, {"id", *id}, {"payload", event.payload}});
            }));
        *id = subscription->id();
        // A listener lives as long as the page that registered it.
        call.page->on_close([subscription] { subscription->reset(); });
        call.resolve(*id);
    }

    static void unlisten(const Invocation& call) {
        auto name = event_name(call);
        if (call.reject_if_failed(name)) return;
        auto id = call.optional_uint_arg("eventId");
        if (call.reject_if_failed(id)) return;
        // An absent `eventId` is not an error: nothing is unsubscribed and the call still
        // resolves.
        if (*id) call.app->events().unlisten(**id);
        call.resolve();
    }

    static void emit(const Invocation& call) {
        auto name = event_name(call);
        if (call.reject_if_failed(name)) return;
        EventTarget target = EventTarget::any();
        // `emit` ignores any `target` argument and keeps any(); `emit_to` must have one that
        // parses.
        if (call.command == "emit_to") {
            auto parsed = EventTarget::from_json(call.args.value("target", json(nullptr)));
            if (!parsed) return call.reject(call.invalid_args("target", "unknown event target"));
            target = *parsed;
        }
        json payload = call.args.value("payload", json(nullptr));
        // Native listeners run on the emitting thread: a worker, not the GUI.
        call.app->workers().spawn([app = call.app, name = *name, payload, target, call] {
            // Resolving after emit() means the page hears back only when emit() has returned.
            app->events().emit(name, payload, target);
            call.resolve();
        });
    }
};

}  // namespace

std::unique_ptr<Component> make_event_component() {
    return std::make_unique<EventComponent>();
}

}  // namespace shell
