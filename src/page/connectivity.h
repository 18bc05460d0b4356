#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/component.h"

namespace quillmet::page {

inline constexpr std::chrono::milliseconds kProbeTimeout{1500};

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

private:
    int fd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::optional<bool> answer_;
};

// Begins the attempt when the application's components are initialised (so
// after the single-instance check: a second launch makes no connection) and
// keeps it as managed state for the startup hook.
std::unique_ptr<shell::Component> make_connectivity_component(std::string address);

}  // namespace quillmet::page
