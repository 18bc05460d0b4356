/*
 * Reads the options objects that pages pass, hands out ids and finds the window a call names.
 * `PageOptions` does not copy the object: it keeps a pointer to the JSON given to `of`, which has
 * to outlive it. Failures come back as `Result` errors for the caller to turn into a rejection.
 */
#include "shell/components/command_table.h"

#include "shell/core/app.h"
#include "shell/window/webview_window.h"

namespace shell {

using nlohmann::json;

Result<PageOptions> PageOptions::of(const json& value, std::string noun) {
    // Static because the returned options keep a pointer to it; a local object would be gone once
    // `of` returned.
    static const json none = json::object();
    if (value.is_null()) return PageOptions(none, std::move(noun));
    if (!value.is_object()) return fail(noun + " options must be an object");
    return PageOptions(value, std::move(noun));
}

const json& PageOptions::member(std::string_view key) const {
    // Shared by all absent keys, so a missing member and an explicit null look the same to the
    // readers below.
    static const json absent;
    auto it = value_->find(std::string(key));
    return it == value_->end() ? absent : *it;
}

// The `Result<void>` only carries the text: callers take its `error()` and wrap it for their own
// value type.
Result<void> PageOptions::refuse(std::string_view key, std::string_view expected) const {
    return fail(noun_ + " option `" + std::string(key) + "` must be " + std::string(expected));
}

Result<std::optional<std::string>> PageOptions::text(std::string_view key) const {
    const json& value = member(key);
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return std::unexpected(refuse(key, "a string").error());
    return std::optional<std::string>(value.get<std::string>());
}

Result<bool> PageOptions::flag(std::string_view key, bool fallback) const {
    const json& value = member(key);
    if (value.is_null()) return fallback;
    if (!value.is_boolean()) return std::unexpected(refuse(key, "a boolean").error());
    return value.get<bool>();
}

Result<std::optional<Channel>> PageOptions::channel(std::string_view key,
                                                    const std::shared_ptr<PageContext>& page) const {
    const json& value = member(key);
    if (value.is_null()) return std::optional<Channel>();
    auto id = channel_id(value);
    // A channel is bound to a page, so without one even a well-formed channel value is refused.
    if (!id || !page) return std::unexpected(refuse(key, "a channel").error());
    return std::optional<Channel>(Channel(page, *id));
}

Result<std::string> claim_id(const std::optional<std::string>& wanted, const IdWording& wording, std::uint64_t& next,
                             const std::function<bool(const std::string&)>& in_use) {
    if (wanted) {
        if (wanted->empty()) return fail(std::string(wording.empty));
        if (in_use(*wanted)) return fail(std::string(wording.thing) + " with id `" + *wanted + "` already exists");
        return *wanted;
    }
    std::string id;
    // `next` moves past taken ids too: with prefix `menu` and `next` at 3, a taken `menu-3` leads
    // to `menu-4` and leaves `next` at 5.
    do id = std::string(wording.prefix) + "-" + std::to_string(next++);
    while (in_use(id));
    return id;
}

std::shared_ptr<WebviewWindow> live_window(const App& app, std::string_view label) {
    auto window = app.window(label);
    return window && window->alive() ? window : nullptr;
}

Result<std::shared_ptr<WebviewWindow>> window_arg(const Invocation& call, std::string_view key) {
    auto label = call.optional_string_arg(key);
    if (!label) return std::unexpected(label.error());
    // Only a missing or null label falls back to the caller's window; an empty string is looked up
    // as it stands.
    auto window = live_window(*call.app, label->value_or(call.window_label));
    if (!window) return fail("window not found");
    return window;
}

}  // namespace shell
