/*
 * Delivers named events to the listeners whose registered target matches the one an event was sent
 * to. Entries live in a registry held by shared pointer and guarded by its mutex, while
 * subscriptions keep only a weak pointer to it. Emitting copies the matching listeners under the
 * lock, then calls them in registration order.
 */
#include "shell/core/event_bus.h"

#include <algorithm>

namespace shell {

// Null means everyone, and a bare string other than "any" or "Any" is a webview label: "main"
// gives {webview, "main"}. An object needs a string `kind`; an unknown one gives nullopt.
std::optional<EventTarget> EventTarget::from_json(const nlohmann::json& value) {
    if (value.is_null()) return EventTarget::any();
    if (value.is_string()) {
        if (value == "any" || value == "Any") return EventTarget::any();
        return EventTarget{Kind::webview, value.get<std::string>()};
    }
    if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string()) return std::nullopt;
    std::string kind = value["kind"];
    std::string label = value.value("label", std::string());
    if (kind == "Any" || kind == "any") return EventTarget::any();
    if (kind == "Window" || kind == "window") return EventTarget{Kind::window, label};
    if (kind == "Webview" || kind == "webview" || kind == "WebviewWindow") return EventTarget{Kind::webview, label};
    if (kind == "AnyLabel" || kind == "anyLabel") return EventTarget{Kind::any_label, label};
    return std::nullopt;
}

bool EventTarget::accepts(const EventTarget& sent_to) const {
    if (kind == Kind::any || sent_to.kind == Kind::any) return true;
    // With any_label on either side the kinds are not compared: a window listener for "main" hears
    // an event sent to any_label "main", but not one sent to webview "main".
    if (kind == Kind::any_label || sent_to.kind == Kind::any_label) return label == sent_to.label;
    return kind == sent_to.kind && label == sent_to.label;
}

bool EventBus::valid_name(const std::string& name) {
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

Subscription EventBus::listen(std::string name, EventTarget target, Listener listener) {
    Id id;
    {
        std::lock_guard lock(registry_->mutex);
        id = registry_->next_id++;
        registry_->entries.push_back(
            {id, std::move(name), std::move(target), std::make_shared<Listener>(std::move(listener))});
    }
    // The weak pointer turns a removal after the bus has gone into a no-op.
    return {id, [registry = std::weak_ptr<Registry>(registry_), id] {
                if (auto alive = registry.lock()) alive->remove(id);
            }};
}

void EventBus::unlisten(Id id) {
    registry_->remove(id);
}

void EventBus::Registry::remove(Id id) {
    std::lock_guard lock(mutex);
    std::erase_if(entries, [id](const Entry& e) { return e.id == id; });
}

void EventBus::emit(const std::string& name, const nlohmann::json& payload, const EventTarget& target) {
    std::vector<std::shared_ptr<Listener>> matching;
    {
        std::lock_guard lock(registry_->mutex);
        for (const auto& entry : registry_->entries)
            if (entry.name == name && entry.target.accepts(target)) matching.push_back(entry.listener);
    }
    // Called outside the lock so that a listener may listen, unlisten or emit.
    Event event{name, payload};
    // A listener removed after the copy was taken may still run once; the shared pointer keeps it
    // alive for that.
    for (const auto& listener : matching) (*listener)(event);
}

}  // namespace shell
