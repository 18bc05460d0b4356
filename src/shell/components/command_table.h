#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/base/error.h"
#include "shell/bridge/invocation.h"

namespace shell {

class App;
class WebviewWindow;

// What the components whose values belong to the calling document (menus,
// tray icons) share: their commands by name, the readers of the options
// those commands take, the ids they hand out and the window a call names.

// A component's commands by name, each a member of `Owner`. The table is
// where a command's name is written; the access table's test reads it.
template <typename Owner>
class CommandTable {
public:
    using Handler = void (Owner::*)(const Invocation&);

    CommandTable(std::initializer_list<std::pair<std::string_view, Handler>> entries) : entries_(entries) {}

    // False when the command is not one of the table's. The call of a
    // document that has gone is taken and dropped: no one is left to answer.
    bool dispatch(Owner& owner, const Invocation& call) const {
        for (const auto& [name, handler] : entries_) {
            if (name != call.command) continue;
            if (call.page && call.page->open()) (owner.*handler)(call);
            return true;
        }
        return false;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : entries_) out.emplace_back(entry.first);
        return out;
    }

private:
    std::vector<std::pair<std::string_view, Handler>> entries_;
};

// The members of a page's options object, every failure worded alike:
// "<noun> option `<key>` must be …". An absent member reads as null.
class PageOptions {
public:
    // Null stands for no options; anything else but an object fails.
    static Result<PageOptions> of(const nlohmann::json& value, std::string noun);

    // The member; null when it is absent.
    const nlohmann::json& member(std::string_view key) const;
    Result<std::optional<std::string>> text(std::string_view key) const;
    Result<bool> flag(std::string_view key, bool fallback) const;
    // A page-side channel to send to, nullopt when the member is absent.
    Result<std::optional<Channel>> channel(std::string_view key, const std::shared_ptr<PageContext>& page) const;

private:
    PageOptions(const nlohmann::json& value, std::string noun) : value_(&value), noun_(std::move(noun)) {}
    Result<void> refuse(std::string_view key, std::string_view expected) const;

    const nlohmann::json* value_;
    std::string noun_;
};

// The first failure among `results`, in their order; success when none failed.
// Lets a command read all its options before it changes anything.
template <typename... Results>
Result<void> first_failure(const Results&... results) {
    Result<void> out;
    auto check = [&out](const auto& result) {
        if (out && !result) out = std::unexpected(result.error());
    };
    (check(results), ...);
    return out;
}

// The value of type T under the resource id `value` carries; null carries none.
// `not_an_id` is the text for a value that is no resource id at all, `what`
// names T in "resource id N is not <what>".
template <typename T>
Result<std::shared_ptr<T>> resource_from(ResourceTable& table, const nlohmann::json& value, std::string_view not_an_id,
                                         std::string_view what) {
    if (value.is_null()) return std::shared_ptr<T>();
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<ResourceTable::Rid>::max())
        return fail(std::string(not_an_id));
    auto found = table.get<T>(value.get<ResourceTable::Rid>());
    if (!found) return fail("resource id " + value.dump() + " is not " + std::string(what));
    return found;
}

// How a component words the ids it hands out: "<prefix>-<n>" when the page
// names none, `empty` for a named id that is empty, and `thing` in "<thing>
// with id `…` already exists".
struct IdWording {
    std::string_view prefix;
    std::string_view empty;
    std::string_view thing;
};

// The page's own id when it names one, never empty nor one `in_use`; else the
// first "<prefix>-<n>" from `next` on that is free.
Result<std::string> claim_id(const std::optional<std::string>& wanted, const IdWording& wording, std::uint64_t& next,
                             const std::function<bool(const std::string&)>& in_use);

// The window `label` names, while it is open; null otherwise.
std::shared_ptr<WebviewWindow> live_window(const App& app, std::string_view label);
// The open window the call's string argument `key` names, the caller's own
// when it names none; fails with "window not found".
Result<std::shared_ptr<WebviewWindow>> window_arg(const Invocation& call, std::string_view key);

}  // namespace shell
