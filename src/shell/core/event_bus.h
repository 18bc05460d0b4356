#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/subscription.h"

namespace shell {

// Where an event is sent: every listener, or those of one window or webview.
struct EventTarget {
    // any_label: a window or a webview of that label.
    enum class Kind { any, window, webview, any_label };
    Kind kind = Kind::any;
    std::string label;

    static EventTarget any() { return {}; }
    // Parses the page's form: "any", {"kind":"Window","label":"main"}, etc.
    static std::optional<EventTarget> from_json(const nlohmann::json& value);
    // A listener registered for `*this` receives an event sent to `sent_to`.
    bool accepts(const EventTarget& sent_to) const;
};

struct Event {
    std::string name;
    nlohmann::json payload;
};

// The application's event bus. Native listeners run on the emitting thread;
// page listeners are reached through the sink the bridge installs, which
// delivers on the main thread.
class EventBus {
public:
    using Listener = std::function<void(const Event&)>;
    using Id = std::uint64_t;

    // The listener stays until the returned handle goes (or `unlisten` with
    // its id); the handle may outlive the bus.
    Subscription listen(std::string name, EventTarget target, Listener listener);
    void unlisten(Id id);
    void emit(const std::string& name, const nlohmann::json& payload, const EventTarget& target = EventTarget::any());

    static bool valid_name(const std::string& name);

private:
    struct Entry {
        Id id;
        std::string name;
        EventTarget target;
        std::shared_ptr<Listener> listener;
    };
    struct Registry {
        std::mutex mutex;
        std::vector<Entry> entries;
        Id next_id = 1;

        void remove(Id id);
    };
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace shell
