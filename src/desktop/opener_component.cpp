/*
 * Serves the page commands that open a URL, open a path or reveal items in their directory.
 * Arguments are checked before any work is queued, and the first failure rejects the call. The
 * work then runs on a worker thread, which sends the reply. Only open_url reads the access scope,
 * and it passes the parsed scope on to the launcher along with the URL.
 */
#include <memory>

#include "desktop/components.h"
#include "desktop/core/launcher.h"
#include "desktop/core/reveal.h"
#include "desktop/core/url_scope.h"
#include "desktop/embedded_files.h"
#include "shell/shell.h"

namespace quillmet::desktop {
namespace {

// The scope the access table hands this component. No entries are bound to
// the opener's commands, so the global lists are the whole scope.
shell::Result<UrlScope> scope_of(const shell::Invocation& call) {
    const auto& scope = call.global_scope;
    // The key is tested first because operator[] on a const JSON object requires it to exist. A
    // missing list becomes null, which parse_url_scope reads as empty; without allow entries every
    // URL is refused.
    auto list = [&](const char* key) {
        return scope.is_object() && scope.contains(key) ? scope[key] : nlohmann::json();
    };
    return parse_url_scope(list("allow"), list("deny"));
}

class OpenerComponent : public shell::Component {
public:
    explicit OpenerComponent(bool intercept_link_clicks) : intercept_(intercept_link_clicks) {}

    std::string_view name() const override { return "opener"; }

    shell::Result<void> initialize(shell::App& app, const nlohmann::json*) override {
        // The click script is added only on request; the commands below work either way.
        if (intercept_) app.add_page_script(std::string(embedded::desktop_link_click_js()));
        return {};
    }

    bool handle(const shell::Invocation& call) override {
        if (call.command == "open_url") {
            open_url_command(call);
        } else if (call.command == "open_path") {
            open_path_command(call);
        } else if (call.command == "reveal_item_in_dir") {
            reveal_command(call);
        } else {
            // False reports that the command is not one of this component's, and no reply has been
            // sent.
            return false;
        }
        return true;
    }

private:
    static void open_url_command(const shell::Invocation& call) {
        auto url = call.string_arg("url");
        if (call.reject_if_failed(url)) return;
        auto with = call.optional_string_arg("with");
        if (call.reject_if_failed(with)) return;
        // A malformed scope rejects the call here, so a broken deny entry is never skipped over.
        auto scope = scope_of(call);
        if (call.reject_if_failed(scope)) return;
        // Everything is captured by value, since these locals are gone once the command function
        // returns and the worker may run later.
        call.app->workers().spawn(
            [call, url = *url, with = *with, scope = *scope] { call.respond(open_url(url, with, scope)); });
    }

    static void open_path_command(const shell::Invocation& call) {
        auto path = call.string_arg("path");
        if (call.reject_if_failed(path)) return;
        auto with = call.optional_string_arg("with");
        if (call.reject_if_failed(with)) return;
        call.app->workers().spawn([call, path = *path, with = *with] { call.respond(open_path(path, with)); });
    }

    static void reveal_command(const shell::Invocation& call) {
        auto paths = call.string_list_arg("paths");
        if (call.reject_if_failed(paths)) return;
        call.app->workers().spawn([call, paths = *paths] { call.respond(reveal_items_in_dir(paths)); });
    }

    // Set at construction and read once, in initialize.
    bool intercept_;
};

}  // namespace

std::unique_ptr<shell::Component> make_opener_component(bool intercept_link_clicks) {
    return std::make_unique<OpenerComponent>(intercept_link_clicks);
}

std::string_view opener_page_script() {
    return embedded::desktop_opener_js();
}

}  // namespace quillmet::desktop
