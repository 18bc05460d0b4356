#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>
#include <utility>

namespace shell {

// A signal handler whose lifetime is tied to this object: destroying it (or
// the instance going away first) disconnects the handler.
class ScopedConnection {
public:
    ScopedConnection() = default;
    ScopedConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {
        g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    ScopedConnection(ScopedConnection&& other) noexcept { *this = std::move(other); }
    ScopedConnection& operator=(ScopedConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            if (other.instance_) {
                g_object_remove_weak_pointer(G_OBJECT(other.instance_), &other.instance_);
                instance_ = std::exchange(other.instance_, nullptr);
                id_ = std::exchange(other.id_, 0);
                g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
            }
        }
        return *this;
    }
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    ~ScopedConnection() { disconnect(); }

    void disconnect() {
        if (instance_) {
            g_signal_handler_disconnect(instance_, id_);
            g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
            instance_ = nullptr;
        }
    }

    // Leaves the handler connected for the rest of the instance's life. For a
    // handler the instance alone bounds: it reaches only what it holds itself
    // or what goes with the instance (a dialog's own buttons, a popup's view).
    void release() {
        if (instance_) g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
        instance_ = nullptr;
    }

private:
    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

namespace detail {
template <typename Fn>
struct SignalThunk;

template <typename R, typename... Args>
struct SignalThunk<R(Args...)> {
    static R call(gpointer instance, Args... args, gpointer data) {
        (void)instance;
        return (*static_cast<std::function<R(Args...)>*>(data))(args...);
    }
    static void destroy(gpointer data, GClosure*) { delete static_cast<std::function<R(Args...)>*>(data); }
};
}  // namespace detail

// Connects `handler` to `signal` of `instance`. Signature is the signal's
// arguments after the instance, e.g. connect<void(WebKitLoadEvent)>(view,
// "load-changed", ...).
template <typename Fn>
[[nodiscard]] ScopedConnection connect(gpointer instance, const char* signal, std::function<Fn> handler,
                                       GConnectFlags flags = GConnectFlags(0)) {
    auto* data = new std::function<Fn>(std::move(handler));
    gulong id = g_signal_connect_data(instance, signal, G_CALLBACK(&detail::SignalThunk<Fn>::call), data,
                                      &detail::SignalThunk<Fn>::destroy, flags);
    return {instance, id};
}

// The same, run after the instance's own class handler.
template <typename Fn>
[[nodiscard]] ScopedConnection connect_after(gpointer instance, const char* signal, std::function<Fn> handler) {
    return connect<Fn>(instance, signal, std::move(handler), G_CONNECT_AFTER);
}

}  // namespace shell
