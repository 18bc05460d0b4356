/*
 * Keeps the latest deep link given to the application and announces each new one. At start-up the
 * link comes from the process's own arguments, later from an argument list passed to
 * take_handed_over_link; both paths store it in the managed state under its mutex and then emit
 * kNewUrlEvent. Page commands read that state or change the scheme registration on worker threads.
 * A handed-over link is taken only once initialize has stored parsed settings.
 */
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/components.h"
#include "desktop/core/deep_link.h"
#include "desktop/core/deep_link_settings.h"
#include "desktop/core/scheme_registration.h"
#include "desktop/embedded_files.h"
#include "shell/shell.h"

namespace quillmet::desktop {
namespace {

// The component's data, kept in managed state so that the startup hook and
// the page commands reach the same list.
struct DeepLinkState {
    // Guards both fields below, which start-up, handovers and worker threads may reach at the same
    // time.
    std::mutex mutex;
    std::optional<std::vector<std::string>> current;
    std::optional<DeepLinkSettings> settings;

    // Returns a copy, so callers can serialize the list without holding the lock.
    std::optional<std::vector<std::string>> copy_current() {
        std::lock_guard lock(mutex);
        return current;
    }
};

// No link yet becomes JSON null, not an empty array.
nlohmann::json links_json(const std::optional<std::vector<std::string>>& links) {
    return links ? nlohmann::json(*links) : nlohmann::json(nullptr);
}

class DeepLinkComponent : public shell::Component {
public:
    std::string_view name() const override { return "deep-link"; }

    shell::Result<void> initialize(shell::App& app, const nlohmann::json* settings) override {
        auto state = std::make_shared<DeepLinkState>();
        app.state().manage(state);
        // Reads the managed object back, so the code below writes to the one that the commands and
        // free functions look up.
        state = app.state().get<DeepLinkState>();
        // Without settings the state stays managed but empty: get_current answers null and
        // take_handed_over_link returns false.
        if (!settings) return {};
        auto parsed = parse_deep_link_settings(*settings);
        if (!parsed) return std::unexpected(parsed.error());

        std::vector<std::string> args;
        // Argument 0 is the program itself. The emptiness check matters because begin() + 1 on an
        // empty list would run past its end.
        if (!app.args().empty()) args.assign(app.args().begin() + 1, app.args().end());
        auto link = take_launch_link(args, *parsed);
        {
            std::lock_guard lock(state->mutex);
            state->settings = std::move(*parsed);
            if (link) state->current = std::vector<std::string>{*link};
        }
        // Announced after the lock is let go: a listener may well ask for the list.
        if (link) app.events().emit(kNewUrlEvent, nlohmann::json::array({*link}));
        return {};
    }

    bool handle(const shell::Invocation& call) override {
        if (call.command == "get_current") {
            // The lambda holds its own copy of the call, because handle returns before the worker
            // resolves it.
            call.app->workers().spawn([call] {
                auto state = call.app->state().get<DeepLinkState>();
                call.resolve(links_json(state ? state->copy_current() : std::nullopt));
            });
            return true;
        }
        if (call.command == "register" || call.command == "unregister" || call.command == "is_registered") {
            auto protocol = call.string_arg("protocol");
            // Returns true even for a bad argument: the command belongs to this component and has
            // already been answered with the rejection.
            if (call.reject_if_failed(protocol)) return true;
            call.app->workers().spawn([call, protocol = *protocol] { registration(call, protocol); });
            return true;
        }
        return false;
    }

private:
    // Runs on a worker thread. handle lets only three commands through, so whatever is neither
    // register nor unregister here is is_registered.
    static void registration(const shell::Invocation& call, const std::string& protocol) {
        auto identity = current_handler_identity(call.app->context().product_name);
        if (call.reject_if_failed(identity)) return;
        if (call.command == "register") return call.respond(register_scheme(protocol, *identity));
        if (call.command == "unregister") return call.respond(unregister_scheme(protocol, *identity));
        call.respond(is_scheme_registered(protocol, *identity));
    }
};

}  // namespace

std::unique_ptr<shell::Component> make_deep_link_component() {
    return std::make_unique<DeepLinkComponent>();
}

shell::Result<std::optional<std::vector<std::string>>> current_links(shell::App& app) {
    auto state = app.state().get<DeepLinkState>();
    // Missing state gives a success holding no list, the same result as when no link has arrived.
    if (!state) return std::optional<std::vector<std::string>>();
    return state->copy_current();
}

// True means that argv held a link, now stored and announced; false leaves the current list as it
// was.
bool take_handed_over_link(shell::App& app, const std::vector<std::string>& argv) {
    auto state = app.state().get<DeepLinkState>();
    if (!state || argv.empty()) return false;
    std::optional<std::string> link;
    {
        std::lock_guard lock(state->mutex);
        if (!state->settings) return false;
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        // The handover carries bytes that were not text as U+FFFD: such a link is not the one given.
        if (args.size() == 1 && args.front().find("\xEF\xBF\xBD") != std::string::npos) return false;
        // Stays under the lock because it reads the shared settings. The new link replaces the
        // list, so current holds one link at most.
        link = take_launch_link(args, *state->settings);
        if (!link) return false;
        state->current = std::vector<std::string>{*link};
    }
    // Emitted after the block has released the mutex, which is not recursive: a listener calling
    // current_links on this thread would otherwise lock it twice.
    app.events().emit(kNewUrlEvent, nlohmann::json::array({*link}));
    return true;
}

void on_open_url(shell::App& app, std::function<void(const shell::Event&)> handler) {
    app.keep(app.events().listen(kNewUrlEvent, shell::EventTarget::any(), std::move(handler)));
}

void print_new_links(const shell::Event& event) {
    auto urls = decode_url_list(event.payload);
    // A payload that does not decode as a URL list prints nothing.
    if (!urls) return;
    // One write per line, so lines from different threads never interleave.
    std::string line = "deep link URLs: " + render_links(*urls) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // A stdout that is not a terminal is usually fully buffered; flushing makes each line visible
    // at once.
    std::fflush(stdout);
}

std::string render_links(const std::vector<std::string>& urls) {
    return render_url_list(urls);
}

std::string_view deep_link_page_script() {
    return embedded::desktop_deep_link_js();
}

}  // namespace quillmet::desktop
