#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "shell/base/error.h"
#include "shell/bridge/invocation.h"

namespace shell {

class App;

// A component: a named set of page-bridge commands ("plugin:<name>|<command>"),
// initialised with its JSON settings in registration order when the
// application is built.
class Component {
public:
    virtual ~Component() = default;

    virtual std::string_view name() const = 0;
    // `settings` is null when the configuration has no entry for the component.
    virtual Result<void> initialize(App& app, const nlohmann::json* settings) {
        (void)app;
        (void)settings;
        return {};
    }
    // Called on the main thread; false when the command is not one of the
    // component's. A command that blocks hands itself to the worker pool.
    virtual bool handle(const Invocation& call) {
        (void)call;
        return false;
    }
    // The application's exit event, on the main thread, before the process ends.
    virtual void on_exit(App& app) { (void)app; }
    // The commands it serves, as its command table names them; empty for a
    // component without one.
    virtual std::vector<std::string> commands() const { return {}; }
};

}  // namespace shell
