#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/error.h"
#include "shell/bridge/resources.h"

namespace shell {

class App;
class WebviewWindow;
struct Grant;
}  // namespace shell
typedef struct _WebKitWebView WebKitWebView;
namespace shell {

// The page bridge's window global unless the application names another.
inline constexpr std::string_view default_bridge_global = "__BRIDGE__";

// One document shown in a webview. Replies, channel messages and resources are
// bound to it: once the webview commits another document, this one is closed
// and whatever still refers to it reaches nothing.
class PageContext {
public:
    explicit PageContext(std::weak_ptr<WebviewWindow> window) : window_(std::move(window)) {}

    bool open() const { return open_.load(); }
    void close();
    ResourceTable& resources() { return resources_; }
    std::shared_ptr<WebviewWindow> window() const { return window_.lock(); }

    // Evaluates `script` in this document if it is still shown; main thread only.
    void eval_if_open(const std::string& script);

    // Runs `clean_up` when the document goes away (at once if it already has).
    void on_close(std::function<void()> clean_up);

    // The address this document was committed at: what the access decision
    // judges its calls by. Empty until the first commit. Main thread only.
    const std::string& address() const { return address_; }
    void set_address(std::string address) { address_ = std::move(address); }

    // Counts a call of this document that was dropped for its invoke key;
    // true for the first one only. Main thread only.
    bool count_key_mismatch() { return key_mismatches_++ == 0; }
    std::uint64_t key_mismatches() const { return key_mismatches_; }

    // The key this document's calls carry, handed to it when it committed.
    const std::string& key() const { return key_; }
    void set_key(std::string key) { key_ = std::move(key); }

    // The view this document is shown in when it is not its window's own
    // (a popup's); it is closed before that view goes. Main thread only.
    void set_view(WebKitWebView* view) { view_ = view; }

    // The window global this document's bridge lives under, which channel
    // messages are sent through. Set before the document makes any call.
    const std::string& bridge_global() const { return bridge_global_; }
    void set_bridge_global(std::string global) { bridge_global_ = std::move(global); }

private:
    std::weak_ptr<WebviewWindow> window_;
    WebKitWebView* view_ = nullptr;
    std::string address_;
    std::string key_;
    std::string bridge_global_{default_bridge_global};
    std::uint64_t key_mismatches_ = 0;
    std::atomic<bool> open_{true};
    ResourceTable resources_;
    std::mutex clean_up_mutex_;
    std::vector<std::function<void()>> clean_ups_;
};

// A page-side callback that native code can send messages to, in order.
class Channel {
public:
    Channel(std::shared_ptr<PageContext> page, std::uint32_t id) : page_(std::move(page)), id_(id) {}
    // Callable from any thread; dropped when the page has gone away.
    void send(const nlohmann::json& message) const;
    std::uint32_t id() const { return id_; }

private:
    std::shared_ptr<PageContext> page_;
    std::uint32_t id_;
};

// The id a page-side channel is sent as ({"__channel__": n}); nullopt for any
// other value.
std::optional<std::uint32_t> channel_id(const nlohmann::json& value);

// Rejection texts longer than this are cut, whatever they quote.
inline constexpr std::size_t rejection_text_limit = 1024;

// Answers one page-bridge call exactly once, on the main thread, from any thread.
class Responder {
public:
    // `value` is the answer as JSON text; both empty means the call was dropped.
    using Deliver = std::function<void(std::optional<std::string> value, std::optional<std::string> error)>;
    explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
    ~Responder();

    void resolve(const nlohmann::json& value);
    // For answers whose members keep the order they were written in.
    void resolve_ordered(const nlohmann::ordered_json& value);
    void reject(const std::string& text);

private:
    void finish(std::optional<std::string> value, std::optional<std::string> error);
    std::atomic<bool> done_{false};
    Deliver deliver_;
};

// A page-bridge call as a component or the program's handler sees it.
struct Invocation {
    std::string full_name;  // as the page sent it
    std::string command;    // for component commands, without "plugin:<component>|"
    nlohmann::json args;    // always an object
    std::string window_label;
    std::string webview_label;
    std::string page_url;
    nlohmann::json global_scope;  // the component's global scope: {"allow": [...], "deny": [...]}
    App* app = nullptr;
    std::shared_ptr<PageContext> page;
    std::shared_ptr<Responder> responder;

    void resolve(const nlohmann::json& value = nullptr) const { responder->resolve(value); }
    void resolve_ordered(const nlohmann::ordered_json& value) const { responder->resolve_ordered(value); }
    void reject(const std::string& text) const { responder->reject(text); }
    // Rejects the call with the failure `result` holds, if it holds one, and
    // says whether it did:  if (call.reject_if_failed(name)) return;
    template <typename T>
    bool reject_if_failed(const Result<T>& result) const {
        if (result) return false;
        reject(result.error().message);
        return true;
    }
    template <typename T>
    void respond(const Result<T>& result) const {
        if (!result) {
            reject(result.error().message);
        } else if constexpr (std::is_void_v<T>) {
            resolve(nullptr);
        } else {
            resolve(nlohmann::json(*result));
        }
    }

    // The bridge's invalid-arguments text for argument `name`.
    std::string invalid_args(std::string_view name, std::string_view why) const;

    // Typed argument access; a missing optional argument or null gives nullopt.
    Result<std::string> string_arg(std::string_view name) const;
    Result<std::optional<std::string>> optional_string_arg(std::string_view name) const;
    Result<std::optional<std::uint64_t>> optional_uint_arg(std::string_view name) const;
    Result<std::uint32_t> rid_arg(std::string_view name) const;
    Result<double> number_arg(std::string_view name) const;
    Result<std::optional<bool>> optional_bool_arg(std::string_view name) const;
    Result<Channel> channel_arg(std::string_view name) const;
    Result<std::vector<std::string>> string_list_arg(std::string_view name) const;
};

}  // namespace shell
