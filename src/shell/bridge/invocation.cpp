/*
 * Carries a page's call into the program and the answers back. Argument getters check one value
 * each and return it or an error text in a common form. A Responder delivers one outcome at most,
 * on the main thread, while a Channel sends messages as scripts that its PageContext runs. Once
 * that context is closed, scripts for it are dropped and newly registered clean-ups run at once.
 */
#include "shell/bridge/invocation.h"

#include <webkit2/webkit2.h>

#include <limits>

#include "shell/base/json_type.h"
#include "shell/base/quoted_text.h"
#include "shell/bridge/script_text.h"
#include "shell/core/worker_pool.h"
#include "shell/window/webview_window.h"

namespace shell {

void PageContext::close() {
    std::vector<std::function<void()>> clean_ups;
    {
        std::lock_guard lock(clean_up_mutex_);
        // Flipped under the mutex that on_close() also takes, so a clean-up is either in the list
        // swapped out here or finds the page closed and runs by itself. A second close() returns
        // here.
        if (!open_.exchange(false)) return;
        clean_ups.swap(clean_ups_);
    }
    resources_.clear();
    // Run after the mutex is released, so a clean-up may call on_close() itself without waiting on
    // a lock this thread holds.
    for (auto& clean_up : clean_ups) clean_up();
}

// Runs the clean-up later from close(), or right here on the calling thread when the page is
// already closed, so callers need not check first.
void PageContext::on_close(std::function<void()> clean_up) {
    {
        std::lock_guard lock(clean_up_mutex_);
        if (open_) {
            clean_ups_.push_back(std::move(clean_up));
            return;
        }
    }
    clean_up();
}

// A page with its own view is reached through it, another through its window. With neither, as for
// a subframe document, the script is dropped.
void PageContext::eval_if_open(const std::string& script) {
    if (!open()) return;
    if (view_) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    } else if (auto window = window_.lock()) {
        (void)window->eval(script);
    }
}

void Channel::send(const nlohmann::json& message) const {
    const std::string global = "window." + page_->bridge_global();
    // The guard makes the script do nothing in a document that lacks the bridge global.
    std::string script =
        global + "&&" + global + ".core.__channel(" + std::to_string(id_) + "," + to_script_literal(message) + ");";
    // The task shares ownership of the page, so it may outlive this Channel. Whether the page is
    // open is decided when the task runs, not when it is queued.
    run_on_main([page = page_, script = std::move(script)] { page->eval_if_open(script); });
}

Responder::~Responder() {
    // Nobody answered: the call is dropped and the page's promise stays pending.
    if (!done_.exchange(true)) {
        // Moved out because the task can run after this object is gone. Two empty values tell the
        // callback that there was no answer.
        auto deliver = std::move(deliver_);
        run_on_main([deliver = std::move(deliver)] { deliver(std::nullopt, std::nullopt); });
    }
}

void Responder::resolve(const nlohmann::json& value) {
    // With the replace handler, bytes that are not UTF-8 become U+FFFD; by default dump() would
    // throw.
    finish(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt);
}
// For answers whose keys must keep their insertion order, since plain json sorts them.
void Responder::resolve_ordered(const nlohmann::ordered_json& value) {
    finish(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), std::nullopt);
}
// Error texts often quote what the page or a server sent; none reaches the
// page at any length.
void Responder::reject(const std::string& text) {
    finish(std::nullopt, cut_quoted(text, rejection_text_limit));
}

void Responder::finish(std::optional<std::string> value, std::optional<std::string> error) {
    // The first answer wins; a later one, or the destructor, finds the flag set and does nothing.
    if (done_.exchange(true)) return;
    if (on_main_thread()) {
        deliver_(std::move(value), std::move(error));
        return;
    }
    // The callback is copied, not reached through this object, which may be destroyed before the
    // task runs.
    run_on_main([deliver = deliver_, value = std::move(value), error = std::move(error)]() mutable {
        deliver(std::move(value), std::move(error));
    });
}

std::string Invocation::invalid_args(std::string_view name, std::string_view why) const {
    return "invalid args `" + std::string(name) + "` for command `" + cut_quoted(command) + "`: " + std::string(why);
}

namespace {
// Arguments that are not an object count as having no keys. The pointer refers into `args` and is
// valid only while that stays unchanged.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(name));
    return it == args.end() ? nullptr : &*it;
}
}  // namespace

Result<std::string> Invocation::string_arg(std::string_view name) const {
    const auto* value = find_arg(args, name);
    if (!value) return fail(invalid_args(name, "command " + command + " missing required key " + std::string(name)));
    if (!value->is_string())
        return fail(invalid_args(name, "invalid type: " + json_type_text(*value) + ", expected a string"));
    return value->get<std::string>();
}

Result<std::optional<std::string>> Invocation::optional_string_arg(std::string_view name) const {
    const auto* value = find_arg(args, name);
    // A missing key and an explicit null both mean "not given"; only another type is an error.
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string())
        return fail(invalid_args(name, "invalid type: " + json_type_text(*value) + ", expected a string"));
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<std::uint64_t>> Invocation::optional_uint_arg(std::string_view name) const {
    const auto* value = find_arg(args, name);
    if (!value || value->is_null()) return std::optional<std::uint64_t>();
    // Parsed JSON stores 5 as unsigned, but a value built from a C++ int is signed, so a signed
    // number is accepted when it is not negative. -1 and 5.0 fail.
    if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0))
        return fail(invalid_args(name, "invalid type: " + json_type_text(*value) + ", expected u64"));
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

Result<std::uint32_t> Invocation::rid_arg(std::string_view name) const {
    const auto* value = find_arg(args, name);
    if (!value) return fail(invalid_args(name, "command " + command + " missing required key " + std::string(name)));
    // The range is checked in 64 bits before narrowing: 4294967295 passes, while 4294967296 fails
    // instead of wrapping to 0.
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return fail(invalid_args(name, "invalid type: " + json_type_text(*value) + ", expected u32"));
    return value->get<std::uint32_t>();
}

Result<double> Invocation::number_arg(std::string_view name) const {
    const auto* value = find_arg(args, name);
    if (!value) return fail(invalid_args(name, "command " + command + " missing required key " + std::string(name)));
    // Integers count too, so 5 is returned as 5.0.
    if (!value->is_number())
        return fail(invalid_args(name, "invalid type: " + json_type_text(*value) + ", expected f64"));
    return value->get<double>();
}

Result<std::optional<bool>> Invocation::optional_bool_arg(std::string_view name) const {
    const auto* value = find_arg(args, name);
    if (!value || value->is_null()) return std::optional<bool>();
    if (!value->is_boolean())
        return fail(invalid_args(name, "invalid type: " + json_type_text(*value) + ", expected a boolean"));
    return std::optional<bool>(value->get<bool>());
}

Result<std::vector<std::string>> Invocation::string_list_arg(std::string_view name) const {
    const auto* value = find_arg(args, name);
    if (!value) return fail(invalid_args(name, "command " + command + " missing required key " + std::string(name)));
    std::vector<std::string> out;
    if (value->is_array()) {
        for (const auto& item : *value) {
            // Stopping early leaves `out` shorter than the array, which the size check below
            // detects: ["a", 1, "b"] gives 1 against 3. An empty array passes as an empty list.
            if (!item.is_string()) break;
            out.push_back(item.get<std::string>());
        }
        if (out.size() == value->size()) return out;
    }
    return fail(invalid_args(name, "invalid type: expected a sequence of strings"));
}

// Accepts an object such as {"__channel__": 7} whose id fits in 32 bits, and returns nothing for
// other values.
std::optional<std::uint32_t> channel_id(const nlohmann::json& value) {
    const nlohmann::json* id = value.is_object() ? find_arg(value, "__channel__") : nullptr;
    if (!id || !id->is_number_unsigned() || id->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return id->get<std::uint32_t>();
}

Result<Channel> Invocation::channel_arg(std::string_view name) const {
    const auto* value = find_arg(args, name);
    if (!value) return fail(invalid_args(name, "command " + command + " missing required key " + std::string(name)));
    auto id = channel_id(*value);
    if (!id) return fail(invalid_args(name, "invalid type: " + json_type_text(*value) + ", expected a channel"));
    // Channel::send() dereferences the page, so no Channel is made without one.
    if (!page) return fail(invalid_args(name, "no page to send to"));
    return Channel(page, *id);
}

}  // namespace shell
