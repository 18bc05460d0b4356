#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "desktop/components.h"
#include "desktop/core/single_instance.h"
#include "shell/shell.h"

namespace quillmet::desktop {
namespace {

// The exit status of a launch that found the name taken but got no answer:
// that of every other start-up that cannot go on.
constexpr int kNotAnsweringStatus = 101;

// Managed state of the first instance: what keeps the name owned and the
// handover object served for the life of the process.
struct InstanceConnection {
    std::optional<InstanceServer> server;
};

class SingleInstanceComponent : public shell::Component {
public:
    explicit SingleInstanceComponent(HandoverHandler on_handover)
        : on_handover_(std::make_shared<HandoverHandler>(std::move(on_handover))) {}

    std::string_view name() const override { return "single-instance"; }

    shell::Result<void> initialize(shell::App& app, const nlohmann::json*) override {
        const std::string& identifier = app.context().identifier;
        // A name whose owner leaves between our request and our call is free
        // again: ask once more before giving up on it.
        for (int attempt = 0;; ++attempt) {
            // The server thread calls back for as long as the process lives, and so does the App.
            auto outcome = SingleInstance::start(
                identifier, [&app, handler = on_handover_](std::vector<std::string> argv, std::string cwd,
                                                           LaunchActivation activation) {
                    if (*handler)
                        (*handler)(app, HandedOver{std::move(argv), std::move(cwd), std::move(activation.startup_id),
                                                   std::move(activation.activation_token)});
                });
            switch (outcome.kind) {
                case StartOutcome::Kind::first_instance:
                    connection_ = std::make_shared<InstanceConnection>();
                    connection_->server = std::move(outcome.server);
                    app.state().manage(connection_);
                    return {};
                case StartOutcome::Kind::unprotected:
                    return {};
                case StartOutcome::Kind::name_exists:
                    break;
            }
            auto handed = hand_over(identifier, app.args());
            if (handed.kind == HandoverOutcome::Kind::owner_gone && attempt == 0) continue;
            int status = 0;
            if (handed.kind != HandoverOutcome::Kind::answered) {
                // Whoever holds the name took nothing: say so, and never open a
                // second window on the same data directory.
                std::fprintf(stderr, "%s is already running but not answering (%s); no second window is opened\n",
                             app.context().product_name.c_str(), handed.reason.c_str());
                status = kNotAnsweringStatus;
            }
            app.run_exit_clean_up();
            std::fflush(nullptr);
            std::_Exit(status);
        }
    }

    void on_exit(shell::App&) override {
        if (connection_ && connection_->server) connection_->server->release();
    }

private:
    std::shared_ptr<HandoverHandler> on_handover_;
    std::shared_ptr<InstanceConnection> connection_;
};

}  // namespace

std::unique_ptr<shell::Component> make_single_instance_component(HandoverHandler on_handover) {
    return std::make_unique<SingleInstanceComponent>(std::move(on_handover));
}

}  // namespace quillmet::desktop
