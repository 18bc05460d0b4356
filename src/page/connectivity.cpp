/*
 * Finds out whether a server can be reached over TCP, in two ways. ConnectivityProbe starts a
 * non-blocking connect in its constructor; a pending attempt is settled in reachable(), called
 * either directly, where it may wait, or from the main-loop sources that when_answered() sets up.
 * reach_address() leaves the whole connection to GIO and reports through a callback. The component
 * at the end ties the probe's start to application initialisation and shares it through the app
 * state.
 */
#include "page/connectivity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gio/gio.h>
#include <glib-unix.h>

#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/url.h"
#include "shell/shell.h"

namespace quillmet::page {
namespace {

// Ends the process with status 101 without running destructors or atexit handlers. The explicit
// length is needed because a string_view need not be null-terminated.
[[noreturn]] void bad_constant(std::string_view address) {
    std::fprintf(stderr, "invalid probe address `%.*s`\n", static_cast<int>(address.size()), address.data());
    std::_Exit(101);
}

// Splits at the last colon, so "a.b.c.d:443" gives the host "a.b.c.d" and port 443. The host must
// be a numeric IPv4 address: inet_pton resolves no names.
sockaddr_in parse_address(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) bad_constant(text);
    std::string host(text.substr(0, colon));
    std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // from_chars stops at the first non-digit and still reports success, so "443x" is refused only
    // because end falls short of the text's end.
    if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
        inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        bad_constant(text);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

}  // namespace

// The deadline is fixed before the attempt starts, so time spent elsewhere before the answer is
// wanted counts against it. Afterwards either answer_ is set and fd_ is -1, or the attempt is
// pending and fd_ is open.
ConnectivityProbe::ConnectivityProbe(std::string_view address, std::chrono::milliseconds timeout)
    : deadline_(std::chrono::steady_clock::now() + timeout) {
    sockaddr_in target = parse_address(address);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        answer_ = false;
        return;
    }
    // EINPROGRESS means the kernel carries on with the attempt; that is the one outcome that
    // leaves answer_ empty.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        answer_ = true;
    } else if (errno != EINPROGRESS) {
        answer_ = false;
    }
    if (answer_) {
        close(fd_);
        fd_ = -1;
    }
}

// The sources hold a raw pointer to this object, so they must be removed with it. A callback still
// waiting is dropped without being called.
ConnectivityProbe::~ConnectivityProbe() {
    if (ready_source_) g_source_remove(ready_source_);
    if (deadline_source_) g_source_remove(deadline_source_);
    if (fd_ >= 0) close(fd_);
}

void ConnectivityProbe::when_answered(std::function<void(bool)> done) {
    if (answer_) {
        done(*answer_);
        return;
    }
    done_ = std::move(done);
    // Two one-shot sources race: the socket becoming ready and the deadline. Whichever fires first
    // calls answer_now(), which removes the other.
    ready_source_ = g_unix_fd_add(
        fd_, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
        [](gint, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<ConnectivityProbe*>(data);
            // Returning G_SOURCE_REMOVE already removes this source; the id is cleared first so
            // that answer_now() does not remove it a second time.
            self->ready_source_ = 0;
            self->answer_now();
            return G_SOURCE_REMOVE;
        },
        this);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // Only the time left is waited: with a 1500 ms timeout and 400 ms gone, 1100 ms. Without the
    // floor of 0, a passed deadline would turn into a huge unsigned delay.
    deadline_source_ = g_timeout_add(
        static_cast<guint>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)),
        [](gpointer data) -> gboolean {
            auto* self = static_cast<ConnectivityProbe*>(data);
            self->deadline_source_ = 0;
            self->answer_now();
            return G_SOURCE_REMOVE;
        },
        this);
}

void ConnectivityProbe::answer_now() {
    if (ready_source_) g_source_remove(ready_source_);
    if (deadline_source_) g_source_remove(deadline_source_);
    ready_source_ = deadline_source_ = 0;
    // Ready or out of time: reachable() no longer waits.
    bool answer = reachable();
    // done_ is emptied before the call, so the callback runs once. No member is touched
    // afterwards, so the callback may destroy the probe.
    if (auto done = std::exchange(done_, nullptr)) done(answer);
}

void reach_address(const std::string& url, std::chrono::seconds timeout, GCancellable* cancellable,
                   std::function<void(bool)> done) {
    auto parsed = shell::Url::parse(url);
    auto port = parsed ? parsed->effective_port() : std::nullopt;
    if (!parsed || !port) {
        done(false);
        return;
    }
    // The client goes with the attempt: the callback holds the last reference.
    auto* client = g_socket_client_new();
    g_socket_client_set_timeout(client, static_cast<guint>(timeout.count()));
    // By the address's own scheme, so that the proxy for it is found and used.
    g_socket_client_connect_to_uri_async(
        client, url.c_str(), static_cast<guint16>(*port), cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back ownership of the heap-allocated callback, so it is freed on each path,
            // including cancellation, where it is not called.
            std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
            auto client = shell::GObjectPtr<GSocketClient>::adopt(G_SOCKET_CLIENT(source));
            shell::GErrorPtr error;
            auto connection = shell::GObjectPtr<GSocketConnection>::adopt(
                g_socket_client_connect_to_uri_finish(client.get(), result, shell::out_ptr(error)));
            if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            bool reached = static_cast<bool>(connection);
            if (connection) g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
            (*done)(reached);
        },
        new std::function<void(bool)>(std::move(done)));
}

bool ConnectivityProbe::reachable() {
    if (answer_) return *answer_;
    // A connect that ends makes the socket ready whether it succeeded or failed, so SO_ERROR has
    // to tell the two apart. A timeout leaves ready at 0 and counts as not connected.
    pollfd waiting{fd_, POLLOUT, 0};
    int ready;
    do {
        // Worked out anew after each interrupted poll, so signals cannot stretch the wait past the
        // deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        ready = poll(&waiting, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    bool connected = false;
    if (ready == 1) {
        int status = 0;
        socklen_t length = sizeof status;
        // A reset can only follow a connection that was made (a refusal is
        // ECONNREFUSED): the far end may have closed it since the attempt.
        connected =
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &status, &length) == 0 && (status == 0 || status == ECONNRESET);
    }
    close(fd_);
    fd_ = -1;
    answer_ = connected;
    return connected;
}

namespace {

class ConnectivityComponent : public shell::Component {
public:
    explicit ConnectivityComponent(std::string address) : address_(std::move(address)) {}
    std::string_view name() const override { return "connectivity"; }
    shell::Result<void> initialize(shell::App& app, const nlohmann::json*) override {
        // Constructing the probe is what starts the connection attempt.
        app.state().manage(std::make_shared<ConnectivityProbe>(address_));
        return {};
    }

private:
    std::string address_;
};

}  // namespace

std::unique_ptr<shell::Component> make_connectivity_component(std::string address) {
    return std::make_unique<ConnectivityComponent>(std::move(address));
}

}  // namespace quillmet::page
