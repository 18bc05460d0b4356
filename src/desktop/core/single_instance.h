#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmet::desktop {

// How long a second launch waits for the running instance to answer its
// handover; a first instance that stopped answering must not hold it longer.
inline constexpr std::chrono::milliseconds kHandoverReplyTimeout{2000};

// What the desktop gave a second launch so that the window it brings forward
// may take the focus: the X11 startup-notification id and the Wayland
// activation token from its environment, each empty when it had none.
struct LaunchActivation {
    std::string startup_id;
    std::string activation_token;
    bool operator==(const LaunchActivation&) const = default;
};

// Runs on the handover server's own thread, never on the main thread.
using HandoverCallback =
    std::function<void(std::vector<std::string> argv, std::string cwd, LaunchActivation activation)>;

// Keeps the first instance's bus connection, its well-known name and the
// exported handover object alive, serving calls on a thread of its own.
class InstanceServer {
public:
    InstanceServer(InstanceServer&&) noexcept;
    InstanceServer& operator=(InstanceServer&&) noexcept;
    ~InstanceServer();

    // Releases the bus name over the held connection and waits for the
    // daemon's answer (its result is ignored). Later calls do nothing.
    void release();

    struct State;

private:
    friend class SingleInstance;
    explicit InstanceServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

struct StartOutcome {
    enum class Kind {
        first_instance,  // this process owns the name; `server` is set
        name_exists,     // another process owns the name: hand over and exit
        unprotected,     // no usable session bus; run as an independent instance
    };
    Kind kind = Kind::unprotected;
    std::optional<InstanceServer> server;
};

class SingleInstance {
public:
    static StartOutcome start(std::string_view identifier, HandoverCallback callback);
};

struct HandoverOutcome {
    enum class Kind {
        answered,       // the running instance took the arguments
        owner_gone,     // the name had no owner by the time of the call
        not_answering,  // no answer in time, an error reply, or no bus to send on
    };
    Kind kind = Kind::not_answering;
    std::string reason;  // for not_answering: what the bus said, cut short
};

// Sends this launch's arguments (argument 0 included) and working directory to
// the running instance over a plain connection, waiting at most
// kHandoverReplyTimeout.
HandoverOutcome hand_over(std::string_view identifier, const std::vector<std::string>& argv);

// The activation values in a process's environment block (NUL-separated
// NAME=value entries, as /proc/<pid>/environ holds them). A value that is not
// short printable ASCII is dropped: it goes to the display server as it is.
LaunchActivation activation_from_environment(std::string_view environment);

// The working directory as sent in a handover: empty when it cannot be read or
// is not valid UTF-8.
std::string handover_cwd();

}  // namespace quillmet::desktop
