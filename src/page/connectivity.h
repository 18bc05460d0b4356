#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

typedef struct _GCancellable GCancellable;

namespace quillmet::page {

inline constexpr std::chrono::milliseconds kProbeTimeout{1500};
// How long the start waits for a connection to the origin once the probe failed.
inline constexpr std::chrono::seconds kStartReachTimeout{10};

// One TCP connection attempt to `address` ("a.b.c.d:port"), begun when the
// object is made and answered by reachable(); nothing is sent and the socket
// is closed once the attempt has ended. Begun early, the attempt runs while
// the window and WebKit start, and its round trip costs the start nothing.
class ConnectivityProbe {
public:
    explicit ConnectivityProbe(std::string_view address, std::chrono::milliseconds timeout = kProbeTimeout);
    ~ConnectivityProbe();
    ConnectivityProbe(const ConnectivityProbe&) = delete;
    ConnectivityProbe& operator=(const ConnectivityProbe&) = delete;

    // True when the connection was made; waits at most until `timeout` after
    // the attempt began. The same answer on every later call.
    bool reachable();
    // The same answer without waiting: `done` is called from the main loop
    // once the attempt has ended (at once when it already has).
    void when_answered(std::function<void(bool reachable)> done);

private:
    void answer_now();

    int fd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::optional<bool> answer_;
    std::function<void(bool)> done_;
    unsigned ready_source_ = 0;
    unsigned deadline_source_ = 0;
};

// One connection to the host and port of `url` (an http or https address),
// directly or through the proxy the environment or the desktop names for it,
// as the web view would make; nothing is sent. `done` is called from the main
// loop with whether it was made within `timeout`, unless `cancellable` is
// cancelled first.
void reach_address(const std::string& url, std::chrono::seconds timeout, GCancellable* cancellable,
                   std::function<void(bool reached)> done);

// Begins the attempt when the application's components are initialised (so
// after the single-instance check: a second launch makes no connection) and
// keeps it as managed state for the startup hook.
std::unique_ptr<shell::Component> make_connectivity_component(std::string address);

}  // namespace quillmet::page
