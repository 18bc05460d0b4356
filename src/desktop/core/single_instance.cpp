/*
 * Lets one process per identifier hold a session-bus name and receive the arguments of later
 * launches. SingleInstance::start opens a connection, serves the object on a thread of its own and
 * only then requests the name; a process told that the name exists can use hand_over to send its
 * arguments and working directory to the owner. There on_method_call gathers the caller's
 * activation values and runs the callback on the server thread before it answers.
 * InstanceServer::State owns the connection, loop and thread, and its destructor takes them down
 * in order.
 */
#include "desktop/core/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "desktop/core/bus_names.h"
#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/quoted_text.h"

namespace quillmet::desktop {
namespace {

// Makes the daemon refuse at once when the name is taken, instead of queueing this connection to
// inherit it later.
constexpr int kRequestNameDoNotQueue = 4;
// This reply and the next one both mean that our connection holds the name.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// Well inside the caller's own wait for our answer.
constexpr int kBusQuestionTimeoutMs = 500;
constexpr std::size_t kMaxCallerEnvironment = std::size_t{1} << 20;
constexpr std::size_t kMaxActivationValue = 512;

// GDBus writes introspection data with the type before the name; clients of
// this object expect name, type, direction, so the object answers Introspect
// itself, listing the standard interfaces the library serves beside ours.
constexpr const char* kIntrospectionXml =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "                      \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <signal name=\"PropertiesChanged\">\n"
    "      <arg name=\"interface_name\" type=\"s\"/>\n"
    "      <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
    "      <arg name=\"invalidated_properties\" type=\"as\"/>\n"
    "    </signal>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.SingleInstance.DBus\">\n"
    "    <method name=\"ExecuteCallback\">\n"
    "      <arg name=\"argv\" type=\"as\" direction=\"in\"/>\n"
    "      <arg name=\"cwd\" type=\"s\" direction=\"in\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "</node>\n";

// The node is kept for the life of the process, so the interface pointers handed out by
// exported_interface stay valid.
GDBusNodeInfo* exported_node() {
    // Parsed once; the interfaces are referenced by every registration.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospectionXml, nullptr);
    return node;
}

// Returns a pointer borrowed from the shared node, or null when the XML above has no interface of
// that name.
GDBusInterfaceInfo* exported_interface(std::string_view name) {
    GDBusNodeInfo* node = exported_node();
    for (GDBusInterfaceInfo** it = node->interfaces; *it; ++it)
        if (name == (*it)->name) return *it;
    return nullptr;
}

// D-Bus strings must be valid UTF-8, which command-line arguments need not be.
std::string make_valid(const std::string& text) {
    shell::GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid.get();
}

// An empty pointer stands for each kind of failure, whether no address was found or the connection
// was refused.
shell::GObjectPtr<GDBusConnection> connect_session_bus() {
    shell::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!address) return {};
    // A connection of our own: the shared singleton would tie our name to
    // whatever else in the process uses it.
    return shell::GObjectPtr<GDBusConnection>::adopt(
        g_dbus_connection_new_for_address_sync(address.get(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr));
}

// The bus daemon's word on who sent a call: its user and process, in one question.
struct Sender {
    // Either field stays empty when the daemon leaves it out or the question fails, so readers
    // have to treat empty as unknown.
    std::optional<guint32> uid;
    std::optional<guint32> pid;
};

Sender sender_credentials(GDBusConnection* connection, const char* sender) {
    if (!sender) return {};
    shell::GVariantPtr reply(
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionCredentials", g_variant_new("(s)", sender), G_VARIANT_TYPE("(a{sv})"),
                                    G_DBUS_CALL_FLAGS_NONE, kBusQuestionTimeoutMs, nullptr, nullptr));
    if (!reply) return {};
    // The reply is a tuple with one member, the dictionary of credentials.
    shell::GVariantPtr credentials(g_variant_get_child_value(reply.get(), 0));
    Sender out;
    guint32 value = 0;
    // The lookup writes to value only when the key is present with the right type, so the two
    // fields can share the variable.
    if (g_variant_lookup(credentials.get(), "UnixUserID", "u", &value)) out.uid = value;
    if (g_variant_lookup(credentials.get(), "ProcessID", "u", &value)) out.pid = value;
    return out;
}

// The caller waits for our answer, so the process the daemon names is the one
// that called. Only a process of our own user is asked: its values merely
// help the window it brings forward take the focus.
LaunchActivation caller_activation(GDBusConnection* connection, const char* sender) {
    auto [uid, pid] = sender_credentials(connection, sender);
    // An unknown user or process is treated like a stranger, and 0 names no process. The empty
    // activation returned here does not stop the handover.
    if (!uid || *uid != getuid() || !pid || *pid == 0) return {};
    std::string path = "/proc/" + std::to_string(*pid) + "/environ";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string environment;
    char chunk[8192];
    // A read may return less than asked, so this goes on until the end, an error or the limit. The
    // limit is tested before each read, so the text can exceed 1 MiB by up to 8191 bytes.
    while (environment.size() < kMaxCallerEnvironment) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        environment.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return activation_from_environment(environment);
}

// GDBus treats a malformed name as a programming error and not as a failed call, so both derived
// names are checked before the first use.
bool valid_names(std::string_view identifier) {
    return g_dbus_is_name(bus_name(identifier).c_str()) && g_variant_is_object_path(object_path(identifier).c_str());
}

}  // namespace

// Held through a unique_ptr, so its address stays the same when an InstanceServer is moved. The
// thread and both object registrations keep that address.
struct InstanceServer::State {
    shell::GObjectPtr<GDBusConnection> connection;
    std::string name;
    std::string path;
    // Set before the thread starts and called on that thread, so whatever it shares with other
    // threads needs its own synchronisation.
    HandoverCallback callback;
    shell::GMainContextPtr context;
    shell::GMainLoopPtr loop;
    std::thread thread;
    // Set by the first release(), so that later calls do nothing.
    bool released = false;

    // Must not run from within the callback, since the server thread would then join itself.
    // Elsewhere the join waits for a callback in progress, and the unregistering at the end of
    // serve still finds an open connection.
    ~State() {
        if (thread.joinable()) {
            g_main_loop_quit(loop.get());
            thread.join();
        }
        // Closing also gives up the name if release() was not called, because the daemon frees the
        // names of a connection that goes away.
        if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    }

    // Exports the object from the server thread, so that GDBus dispatches
    // its calls to that thread's context. False when the export failed.
    bool start_serving() {
        context.reset(g_main_context_new());
        loop.reset(g_main_loop_new(context.get(), FALSE));
        // serve borrows this promise from the stack. It must not use it after setting the value,
        // because this function may return as soon as the value is there.
        std::promise<bool> exported;
        auto ready = exported.get_future();
        thread = std::thread([this, &exported] { serve(exported); });
        // On false the loop was not run and the thread is already on its way out, so it is joined
        // without a quit. That leaves it unjoinable, and the destructor skips it.
        if (ready.get()) return true;
        thread.join();
        return false;
    }

    void serve(std::promise<bool>& exported) {
        // A registration takes the context that is the thread's default at that moment, so this
        // has to come first. Both ways out pop it again.
        g_main_context_push_thread_default(context.get());
        // The null entries are the property getter and setter, which have no work because neither
        // exported interface declares a property.
        static const GDBusInterfaceVTable vtable{&State::on_method_call, nullptr, nullptr, {}};
        guint handover_id = g_dbus_connection_register_object(connection.get(), path.c_str(),
                                                              exported_interface(kSingleInstanceInterface), &vtable,
                                                              this, nullptr, nullptr);
        // Stays 0 if the first registration failed, so the one test below covers both failures.
        guint introspect_id =
            handover_id ? g_dbus_connection_register_object(connection.get(), path.c_str(),
                                                            exported_interface("org.freedesktop.DBus.Introspectable"),
                                                            &vtable, this, nullptr, nullptr)
                        : 0;
        if (!introspect_id) {
            if (handover_id) g_dbus_connection_unregister_object(connection.get(), handover_id);
            g_main_context_pop_thread_default(context.get());
            exported.set_value(false);
            return;
        }
        // Report readiness from inside the running loop, so a quit sent right
        // after start cannot arrive before the loop runs.
        {
            shell::GSourcePtr idle(g_idle_source_new());
            // Runs in the loop's first round and removes itself, so the promise is set exactly
            // once.
            g_source_set_callback(
                idle.get(),
                [](gpointer data) -> gboolean {
                    static_cast<std::promise<bool>*>(data)->set_value(true);
                    return G_SOURCE_REMOVE;
                },
                &exported, nullptr);
            // The context takes its own reference, so the source outlives the pointer that goes
            // out of scope here.
            g_source_attach(idle.get(), context.get());
        }
        g_main_loop_run(loop.get());
        // Reached only after the destructor's quit; the objects go while their context is still
        // this thread's default.
        g_dbus_connection_unregister_object(connection.get(), introspect_id);
        g_dbus_connection_unregister_object(connection.get(), handover_id);
        g_main_context_pop_thread_default(context.get());
    }

    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface_name,
                               const gchar* method_name, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer user_data) {
        auto* self = static_cast<State*>(user_data);
        std::string_view interface(interface_name);
        std::string_view method(method_name);
        // Both registrations share this handler, so the interface name has to be tested along with
        // the method.
        if (interface == "org.freedesktop.DBus.Introspectable" && method == "Introspect") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", kIntrospectionXml));
            return;
        }
        if (interface != kSingleInstanceInterface || method != kHandoverMethod) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "No such method \"%s\"", method_name);
            return;
        }
        // g_variant_get below requires a matching type, so the check has to come before it.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "Expected arguments of type (ass)");
            return;
        }
        std::vector<std::string> argv;
        GVariantIter* raw_iter = nullptr;
        const gchar* cwd = nullptr;
        // "as" yields a new iterator that must be freed, hence the owning pointer after it, while
        // "&s" borrows the text from parameters. The strings that outlast this call are copied
        // into argv.
        g_variant_get(parameters, "(as&s)", &raw_iter, &cwd);
        shell::GVariantIterPtr iter(raw_iter);
        const gchar* arg = nullptr;
        while (g_variant_iter_next(iter.get(), "&s", &arg)) argv.emplace_back(arg);
        // The credentials question blocks this thread for up to 500 ms. Its reply arrives through
        // GDBus's own worker thread, so it does not need the loop that is waiting here. Without a
        // callback nobody would use the values, and the question is skipped.
        LaunchActivation activation =
            self->callback ? caller_activation(self->connection.get(), g_dbus_method_invocation_get_sender(invocation))
                           : LaunchActivation{};
        // An exception must not travel up through the C frames of GLib that called this handler.
        try {
            if (self->callback) self->callback(std::move(argv), cwd, std::move(activation));
        } catch (...) {  // NOLINT(bugprone-empty-catch)
            // The caller still gets its answer; the callback's failure is its own.
        }
        // Sends an empty reply, which hand_over takes as answered. It follows the callback, so the
        // callback's running time counts against the caller's kHandoverReplyTimeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

InstanceServer::InstanceServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceServer::InstanceServer(InstanceServer&&) noexcept = default;
// Assigning over a live server destroys its old State, which stops that thread and closes that
// connection.
InstanceServer& InstanceServer::operator=(InstanceServer&&) noexcept = default;
InstanceServer::~InstanceServer() = default;

// Gives up only the name: the object stays exported and the thread runs until destruction, while
// another process can already become first instance. Does nothing on a moved-from server.
void InstanceServer::release() {
    if (!state_ || state_->released) return;
    // Set before the call, whose reply is ignored, so a failed release is not repeated.
    state_->released = true;
    shell::GVariantPtr reply(g_dbus_connection_call_sync(
        state_->connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", state_->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(kHandoverReplyTimeout.count()), nullptr, nullptr));
}

StartOutcome SingleInstance::start(std::string_view identifier, HandoverCallback callback) {
    // The common result of each setup step that fails; callers cannot tell from it which one it
    // was.
    StartOutcome unprotected{StartOutcome::Kind::unprotected, std::nullopt};
    if (!valid_names(identifier)) return unprotected;
    auto connection = connect_session_bus();
    if (!connection) return unprotected;

    auto state = std::make_unique<InstanceServer::State>();
    state->connection = std::move(connection);
    state->name = bus_name(identifier);
    state->path = object_path(identifier);
    state->callback = std::move(callback);
    // The object is served before the name is requested, so the first call
    // that finds the name also finds the object.
    if (!state->start_serving()) return unprotected;

    shell::GVariantPtr reply(g_dbus_connection_call_sync(
        state->connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", state->name.c_str(), guint32(kRequestNameDoNotQueue)), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    // From here on, returning without handing state over destroys it, which stops the server
    // thread and closes the connection.
    if (!reply) return unprotected;
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner)
        return {StartOutcome::Kind::first_instance, InstanceServer(std::move(state))};
    // Another connection holds the name. This object was served for a moment but is taken down on
    // return, and the caller is left to decide on a handover.
    if (answer == 3) return {StartOutcome::Kind::name_exists, std::nullopt};
    return unprotected;
}

LaunchActivation activation_from_environment(std::string_view environment) {
    // Accepts 1 to 512 bytes of printable ASCII without spaces. Bytes from 0x80 up fail one of the
    // two comparisons whether char is signed or not.
    auto usable = [](std::string_view value) {
        if (value.empty() || value.size() > kMaxActivationValue) return false;
        for (char c : value)
            if (c <= ' ' || c > '~') return false;
        return true;
    };
    LaunchActivation found;
    while (!environment.empty()) {
        std::size_t end = environment.find('\0');
        std::string_view entry = environment.substr(0, end);
        // The last entry needs no terminator: in "A=1\0XDG_ACTIVATION_TOKEN=t" the first round
        // removes 4 bytes, and the second finds no NUL and takes the rest. This also suits a text
        // cut off at the size limit.
        environment.remove_prefix(end == std::string_view::npos ? environment.size() : end + 1);
        std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, equals);
        std::string_view value = entry.substr(equals + 1);
        // An unusable value is passed over, so it does not erase a usable one found earlier; among
        // usable duplicates the last wins.
        if (!usable(value)) continue;
        if (name == "DESKTOP_STARTUP_ID") found.startup_id = value;
        if (name == "XDG_ACTIVATION_TOKEN") found.activation_token = value;
    }
    return found;
}

std::string handover_cwd() {
    std::string buffer(256, '\0');
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        // Only ERANGE, a buffer that is too small, is worth another try. The size doubles from 256
        // bytes, and the last attempt is made with 2 MiB.
        if (errno != ERANGE || buffer.size() > (1U << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
    // Cuts the buffer at getcwd's terminator, so the padding does not become part of the path.
    buffer.resize(buffer.find('\0'));
    // Unlike the arguments, the directory is not repaired: a path with replaced bytes would name
    // some other place, so the receiver gets an empty one.
    if (!g_utf8_validate(buffer.data(), static_cast<gssize>(buffer.size()), nullptr)) return {};
    return buffer;
}

HandoverOutcome hand_over(std::string_view identifier, const std::vector<std::string>& argv) {
    using Kind = HandoverOutcome::Kind;
    if (!valid_names(identifier)) return {Kind::not_answering, "the identifier gives no valid bus name"};
    auto connection = connect_session_bus();
    if (!connection) return {Kind::not_answering, "cannot connect to the session bus"};

    // g_variant_new consumes the builder when the call is put together, so it needs no clearing
    // afterwards.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const auto& arg : argv) g_variant_builder_add(&args, "s", make_valid(arg).c_str());
    std::string cwd = handover_cwd();
    std::string name = bus_name(identifier);
    std::string path = object_path(identifier);
    std::string interface(kSingleInstanceInterface);
    std::string method(kHandoverMethod);
    shell::GErrorPtr error;
    // Without auto-start the daemon does not launch a service for the name, so only an instance
    // that is already running can answer.
    shell::GVariantPtr reply(g_dbus_connection_call_sync(
        connection.get(), name.c_str(), path.c_str(), interface.c_str(), method.c_str(),
        g_variant_new("(ass)", &args, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(kHandoverReplyTimeout.count()), nullptr, shell::out_ptr(error)));
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    // Any reply will do, as its content is not read.
    if (reply) return {Kind::answered, {}};

    HandoverOutcome outcome{Kind::not_answering, error ? error->message : "no reply"};
    // Both errors mean that nobody holds the name. A timeout or an error reply from the owner
    // stays not_answering, so the caller can tell an owner that is gone from one that is stuck.
    if (error && (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                  g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)))
        outcome.kind = Kind::owner_gone;
    // An error reply's text is the peer's own: quoted, but never at length.
    outcome.reason = shell::cut_quoted(outcome.reason);
    // Line feeds and other control bytes become spaces. The bytes of multi-byte UTF-8 characters
    // are all 0x80 or above, so the cast leaves them alone even where char is signed.
    for (char& c : outcome.reason)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // it goes on one line
    return outcome;
}

}  // namespace quillmet::desktop
