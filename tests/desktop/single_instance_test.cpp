/*
 * Checks that one process per session owns an application's bus name and that later launches pass
 * it their arguments, working directory and desktop activation values. The bus tests run on a
 * PrivateBus, whose address reaches this process and its children through the environment. Some
 * launches happen in this process through SingleInstance::start; others run the helper program,
 * which reports by exit status and printed lines. Received carries what the serving thread
 * delivers back to the test thread, under one mutex. NameSquatter and a stopped helper stand in
 * for owners that take no handover, and the last test runs with no usable bus.
 */
#include "desktop/core/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "desktop/core/bus_names.h"
#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "support.h"

#include <gio/gio.h>

namespace quillmet::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::PrivateBus;
using testing::run_command;
using testing::TempDir;

constexpr const char* kIdentifier = "com.quillmet.desktopapp";

// Collects handovers as the first instance's callback sees them.
struct Received {
    // Guards the three vectors, which the serving thread fills while the test thread reads them.
    // Hold it while using references into them too, since a later push may move the elements.
    std::mutex mutex;
    std::condition_variable changed;
    // calls, activations and threads grow together under one lock, so the entries at the same
    // index, and the three back() elements, belong to the same handover.
    std::vector<std::pair<std::vector<std::string>, std::string>> calls;
    std::vector<LaunchActivation> activations;
    std::vector<std::thread::id> threads;

    // The returned function keeps a pointer to this object, so a Received must outlive the server
    // it is given to. The tests declare it before the start outcome, which is therefore destroyed
    // first.
    HandoverCallback callback() {
        return [this](std::vector<std::string> argv, std::string cwd, LaunchActivation activation) {
            std::lock_guard lock(mutex);
            calls.emplace_back(std::move(argv), std::move(cwd));
            activations.push_back(std::move(activation));
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        };
    }

    // The count is a running total since construction, not the number of new calls. A handover
    // that came in before the wait began still satisfies it; false means the limit passed first.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return calls.size() >= count; });
    }

    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// The same builder makes the command line of the launch and the argv expected on the other side,
// because the helper's program path, mode and identifier are handed over along with the extra
// arguments.
std::vector<std::string> helper_argv(std::string mode, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{QM_INSTANCE_HELPER, std::move(mode), kIdentifier};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Runs one later launch to its end and returns its exit status. A launch still running after ten
// seconds gives -1, and the Child destructor then kills it.
int run_handover(const std::vector<std::string>& extra, const std::string& cwd = "",
                 std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    Child child(ChildOptions{helper_argv("handover", extra), std::move(env), cwd, "", ""});
    return child.wait_exit(10s).value_or(-1);
}

// The bus is a member, so it is up before a test body starts and is stopped after the body's
// locals, including any server, have been destroyed.
class SingleInstanceOnBus : public ::testing::Test {
protected:
    PrivateBus bus;
};

// One first instance serves all the cases in turn, while each case is a separate process with its
// own directory and environment.
TEST_F(SingleInstanceOnBus, SecondLaunchHandsOverArgvAndCwd) {
    Received received;
    auto outcome = SingleInstance::start(kIdentifier, received.callback());
    ASSERT_EQ(outcome.kind, StartOutcome::Kind::first_instance);
    ASSERT_TRUE(outcome.server.has_value());

    TempDir workdir;
    // The byte E9 on its own is not valid UTF-8, and a D-Bus string must be. Such a directory is
    // expected to arrive as an empty string, unlike an argument, where the bad byte is replaced.
    std::string not_utf8 = workdir / "caf\xe9";
    std::filesystem::create_directory(not_utf8);
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string cwd;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::vector<std::string> expected_extra;
        std::string expected_cwd;
        // The default means that neither a startup id nor an activation token is expected.
        LaunchActivation expected_activation = {};
    };
    // An empty cwd leaves the launch in the test's own directory. The byte FF in an argument must
    // come out as EF BF BD, the UTF-8 form of U+FFFD. The literals around it are split because a
    // hex escape would otherwise take the following b as another digit.
    const Case cases[] = {
        {"no arguments", {}, workdir.path(), {}, {}, workdir.path()},
        {"a deep link", {"quillmet://open?x=1"}, workdir.path(), {}, {"quillmet://open?x=1"}, workdir.path()},
        {"several, in order", {"--flag", "", "b c"}, "/", {}, {"--flag", "", "b c"}, "/"},
        {"not UTF-8 is carried with replacement characters",
         {"a\xff"
          "b"},
         "/",
         {},
         {"a\xEF\xBF\xBD"
          "b"},
         "/"},
        {"deleted working directory", {}, "", {{"QM_REMOVE_CWD", "1"}}, {}, ""},
        {"working directory not UTF-8", {}, not_utf8, {}, {}, ""},
        // The desktop's values reach the running instance from the launch's own environment.
        {"a startup-notification id",
         {},
         "/",
         {{"DESKTOP_STARTUP_ID", "qm26-launcher-1_TIME4242"}},
         {},
         "/",
         {"qm26-launcher-1_TIME4242", ""}},
        {"an activation token",
         {},
         "/",
         {{"XDG_ACTIVATION_TOKEN", "0f3c-token"}, {"DESKTOP_STARTUP_ID", std::nullopt}},
         {},
         "/",
         {"", "0f3c-token"}},
    };
    // Received is shared by the cases, so the wait has to ask for the total so far: one call after
    // the first case, two after the second.
    std::size_t expected_calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever the test runner was started with is not the launch's.
        auto env = c.env;
        // A name the case does not mention gets an entry without a value, which makes Child remove
        // it. The first case thus gains two removals, while the activation token case already
        // lists both names and gains none.
        for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
            if (std::ranges::none_of(env, [&](const auto& entry) { return entry.first == name; }))
                env.emplace_back(name, std::nullopt);
        EXPECT_EQ(run_handover(c.extra, c.cwd, env), 0);
        // Must be fatal, since back() on an empty vector is undefined and a missing call would
        // leave the previous case's entry there.
        ASSERT_TRUE(received.wait_for(++expected_calls));
        std::lock_guard lock(received.mutex);
        // These are references into the vector, valid here because the lock above is held to the
        // end of the iteration. Launches run one after another, so the last entry is this case's.
        const auto& [argv, cwd] = received.calls.back();
        auto expected = helper_argv("handover", c.expected_extra);
        EXPECT_EQ(argv, expected);
        EXPECT_EQ(cwd, c.expected_cwd);
        EXPECT_EQ(received.activations.back(), c.expected_activation);
        // This thread never ran a main loop: the calls are served on a thread of their own.
        EXPECT_NE(received.threads.back(), std::this_thread::get_id());
    }
}

// Needs no bus: the parser is given a block of NAME=value entries, each normally ended by a NUL
// byte.
TEST(LaunchActivationTest, TakesTheDesktopsValuesFromAnEnvironmentBlock) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string environment;
        LaunchActivation expected;
    };
    // The s suffix keeps the embedded NUL bytes; a plain literal turned into a string would stop
    // at the first one. A value that breaks a rule is dropped whole, not shortened: 512 characters
    // are accepted and 513 give an empty field. Names must match in full, and a bad entry does not
    // hide a good one after it.
    const Case cases[] = {
        {"none", "PATH=/usr/bin\0HOME=/root\0"s, {}},
        {"both", "DESKTOP_STARTUP_ID=id_TIME12\0XDG_ACTIVATION_TOKEN=tok\0"s, {"id_TIME12", "tok"}},
        {"last entry without its terminator", "A=b\0XDG_ACTIVATION_TOKEN=tok"s, {"", "tok"}},
        {"only a name's prefix", "XDG_ACTIVATION_TOKEN_X=a\0DESKTOP_STARTUP_ID_=b\0"s, {}},
        {"a value with a control character", "DESKTOP_STARTUP_ID=a\nb\0"s, {}},
        {"a value with a blank", "DESKTOP_STARTUP_ID=a b\0"s, {}},
        {"an empty value", "DESKTOP_STARTUP_ID=\0"s, {}},
        {"a value past the bound", "XDG_ACTIVATION_TOKEN="s + std::string(513, 'a') + "\0"s, {}},
        {"a value at the bound", "XDG_ACTIVATION_TOKEN="s + std::string(512, 'a'), {"", std::string(512, 'a')}},
        {"an entry without '='", "DESKTOP_STARTUP_ID\0XDG_ACTIVATION_TOKEN=t\0"s, {"", "t"}},
        {"empty block", ""s, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(activation_from_environment(c.environment), c.expected);
    }
}

// The six lines of the handover interface, found in the raw introspection data.
TEST_F(SingleInstanceOnBus, IntrospectionShowsTheInterfaceExactly) {
    // No callback is needed, because introspection and ping do not hand anything over.
    auto outcome = SingleInstance::start(kIdentifier, nullptr);
    ASSERT_EQ(outcome.kind, StartOutcome::Kind::first_instance);
    auto result = run_command({"gdbus", "introspect", "--session", "--dest", bus_name(kIdentifier), "--object-path",
                               object_path(kIdentifier), "--xml"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto start = result.out.find("<interface name=\"org.SingleInstance.DBus\">");
    ASSERT_NE(start, std::string::npos) << result.out;
    // If the tag stood on the very first line, rfind would return npos, and adding 1 wraps that to
    // 0, which is still the right start.
    auto line_start = result.out.rfind('\n', start) + 1;
    // The depth is measured rather than assumed. With the interface tag indented by two spaces,
    // the method line is expected at four and the arg lines at six.
    std::string indent(start - line_start, ' ');
    // Makes sure that what precedes the tag is nothing but spaces, so that the measured width can
    // be used as the indent.
    ASSERT_EQ(result.out.substr(line_start, indent.size()), indent);
    std::string expected =
        indent + "<interface name=\"org.SingleInstance.DBus\">\n" + indent + "  <method name=\"ExecuteCallback\">\n" +
        indent + "    <arg name=\"argv\" type=\"as\" direction=\"in\"/>\n" + indent +
        "    <arg name=\"cwd\" type=\"s\" direction=\"in\"/>\n" + indent + "  </method>\n" + indent + "</interface>\n";
    // The comparison runs from the opening tag through the closing one, so an additional method,
    // argument or annotation inside the interface breaks it.
    EXPECT_EQ(result.out.substr(line_start, expected.size()), expected) << result.out;
    // The standard interfaces are there beside it, and still answer.
    EXPECT_NE(result.out.find("<interface name=\"org.freedesktop.DBus.Introspectable\">"), std::string::npos);
    auto ping = run_command({"gdbus", "call", "--session", "--dest", bus_name(kIdentifier), "--object-path",
                             object_path(kIdentifier), "--method", "org.freedesktop.DBus.Peer.Ping"});
    EXPECT_EQ(ping.status, 0) << ping.err;
}

// Rejected calls must be answered with an error and must not stop the server, which is shown by
// sending a good call to the same instance at the end.
TEST_F(SingleInstanceOnBus, MalformedCallsGetErrorRepliesAndServingGoesOn) {
    Received received;
    auto outcome = SingleInstance::start(kIdentifier, received.callback());
    ASSERT_EQ(outcome.kind, StartOutcome::Kind::first_instance);
    // gdbus checks types against the introspection data, so wrong types go
    // through dbus-send, which sends whatever it is given.
    const std::vector<std::string> gdbus{
        "gdbus",   "call", "--session", "--dest", bus_name(kIdentifier), "--object-path", object_path(kIdentifier),
        "--method"};
    // Without --print-reply the tool would not wait for an answer, and there would be no error to
    // look at.
    const std::vector<std::string> dbus_send{"dbus-send", "--session", "--print-reply",
                                             "--dest=" + bus_name(kIdentifier), object_path(kIdentifier)};
    // The tail is the method followed by its arguments, in the notation of the chosen tool. The
    // error is a fragment to be found in that tool's error output.
    struct Case {
        std::vector<std::string> tail;
        bool through_gdbus;
        const char* error;
    };
    // Covers too few and too many arguments, an unknown method, swapped types, and an array of
    // integers where strings are due.
    const Case cases[] = {
        {{"org.SingleInstance.DBus.ExecuteCallback", "['a']"}, true, "InvalidArgs"},
        {{"org.SingleInstance.DBus.ExecuteCallback", "['a']", "'b'", "'c'"}, true, "InvalidArgs"},
        {{"org.SingleInstance.DBus.Other"}, true, "UnknownMethod"},
        {{"org.SingleInstance.DBus.ExecuteCallback", "string:x"}, false, "InvalidArgs"},
        {{"org.SingleInstance.DBus.ExecuteCallback", "string:a", "array:string:b"}, false, "InvalidArgs"},
        {{"org.SingleInstance.DBus.ExecuteCallback", "array:int32:1", "string:/"}, false, "InvalidArgs"},
        {{"org.SingleInstance.DBus.ExecuteCallback"}, false, "InvalidArgs"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = c.through_gdbus ? gdbus : dbus_send;
        argv.insert(argv.end(), c.tail.begin(), c.tail.end());
        std::string joined;
        for (const auto& part : c.tail) joined += part + " ";
        SCOPED_TRACE(joined);
        auto result = run_command(argv);
        EXPECT_NE(result.status, 0);
        // A timed-out command also has a nonzero status (-1), so it is the error name that proves
        // a reply came back.
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
    // With the count still at zero, the wait below can be met by the well-formed call alone, and
    // calls[0] is that call.
    EXPECT_EQ(received.count(), 0u);
    // A well-formed call from a real client still reaches the callback.
    auto good = run_command({"gdbus", "call", "--session", "--dest", bus_name(kIdentifier), "--object-path",
                             object_path(kIdentifier), "--method", "org.SingleInstance.DBus.ExecuteCallback",
                             "['prog', 'quillmet://x']", "'/tmp'"});
    EXPECT_EQ(good.status, 0) << good.err;
    // This is how gdbus prints an empty reply, which fits a method without output arguments.
    EXPECT_EQ(good.out, "()\n");
    ASSERT_TRUE(received.wait_for(1));
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.calls[0].first, (std::vector<std::string>{"prog", "quillmet://x"}));
    EXPECT_EQ(received.calls[0].second, "/tmp");
}

TEST_F(SingleInstanceOnBus, CallbackThatThrowsStillAnswers) {
    // Atomic because the callback runs on the serving thread while this thread reads the value.
    std::atomic<int> calls = 0;
    auto outcome = SingleInstance::start(kIdentifier, [&](std::vector<std::string>, std::string, LaunchActivation) {
        ++calls;
        throw std::runtime_error("callback failure");
    });
    ASSERT_EQ(outcome.kind, StartOutcome::Kind::first_instance);
    // The second round is the point of the loop: it succeeds only if the first exception left the
    // server working.
    for (int i = 1; i <= 2; ++i) {
        auto result = run_command({"gdbus", "call", "--session", "--dest", bus_name(kIdentifier), "--object-path",
                                   object_path(kIdentifier), "--method", "org.SingleInstance.DBus.ExecuteCallback",
                                   "['p']", "''"});
        EXPECT_EQ(result.status, 0) << result.err;
        // There is no wait here, so the check relies on the callback having run before the reply
        // is sent.
        EXPECT_EQ(calls.load(), i);
    }
}

TEST_F(SingleInstanceOnBus, SimultaneousStartsYieldOneFirstInstance) {
    TempDir out;
    constexpr int kLaunches = 4;
    // The children stay alive until the test ends. If the winner went away early, its name would
    // become free and a slower launch could also report first.
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kLaunches; ++i)
        children.push_back(
            std::make_unique<Child>(ChildOptions{helper_argv("serve"), {}, "", out / std::to_string(i), ""}));
    int first = 0, exists = 0;
    for (int i = 0; i < kLaunches; ++i) {
        // Accepting the unprotected answer as well ends the wait at once when a launch could not
        // use the bus; the sums below then fail.
        auto line = testing::wait_for_line(out / std::to_string(i), [](const std::string& l) {
            return l == "first" || l == "exists" || l == "unprotected";
        });
        ASSERT_TRUE(line.has_value()) << "launch " << i << " reported nothing";
        first += *line == "first";
        exists += *line == "exists";
    }
    // With four launches this means one first and three exists.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(exists, kLaunches - 1);
}

// A bus name belongs to a connection, not to a process. Two starts within one process must
// therefore not pass as the same owner, which is what this checks.
TEST_F(SingleInstanceOnBus, SecondStartInTheSameSessionFindsTheName) {
    auto first = SingleInstance::start(kIdentifier, nullptr);
    ASSERT_EQ(first.kind, StartOutcome::Kind::first_instance);
    auto second = SingleInstance::start(kIdentifier, nullptr);
    EXPECT_EQ(second.kind, StartOutcome::Kind::name_exists);
    EXPECT_FALSE(second.server.has_value());
    // A different identifier is a different application.
    auto other = SingleInstance::start("com.quillmet.other-app", nullptr);
    EXPECT_EQ(other.kind, StartOutcome::Kind::first_instance);
}

TEST_F(SingleInstanceOnBus, ReleaseFreesTheName) {
    auto first = SingleInstance::start(kIdentifier, nullptr);
    ASSERT_EQ(first.kind, StartOutcome::Kind::first_instance);
    // The bus is asked about the name right after this returns, without a retry, so release has to
    // have given the name up by then.
    first.server->release();
    auto owner =
        run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                     "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", bus_name(kIdentifier)});
    EXPECT_EQ(owner.out, "(false,)\n") << owner.err;
    // As after a restart: the next start becomes the first instance.
    auto next = SingleInstance::start(kIdentifier, nullptr);
    EXPECT_EQ(next.kind, StartOutcome::Kind::first_instance);
    first.server->release();  // a second release is harmless
}

// A process that owns the name on a plain connection and serves nothing there.
class NameSquatter {
public:
    // Opens a connection of its own instead of using GLib's shared one, so that it can be closed
    // without affecting other users. The address is the one the fixture put in the environment, so
    // the fixture's bus must exist first.
    NameSquatter() {
        shell::GErrorPtr error;
        connection_ = shell::GObjectPtr<GDBusConnection>::adopt(
            g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, shell::out_ptr(error)));
        if (!connection_) {
            // A fatal assertion cannot be used in a constructor, so the failure is recorded and
            // connection_ stays null, which the destructor checks.
            ADD_FAILURE() << error->message;
            return;
        }
        // In the D-Bus RequestName call, flag 4 asks not to be queued behind an existing owner,
        // and answer 1 means the caller is now the primary owner. A failed call leaves the answer
        // at 0 and fails the check too.
        shell::GVariantPtr reply(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", bus_name(kIdentifier).c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr));
        guint32 answer = 0;
        if (reply) g_variant_get(reply.get(), "(u)", &answer);
        EXPECT_EQ(answer, 1u) << "the squatter did not get the name";
    }
    // Gives the name back before it goes, so that the next owner need not wait for the bus.
    ~NameSquatter() {
        if (!connection_) return;
        shell::GVariantPtr reply(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", bus_name(kIdentifier).c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr));
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }

private:
    shell::GObjectPtr<GDBusConnection> connection_;
};

// The status is the helper's exit code, or -1 if it had to be killed. The lines are its standard
// output, and the time includes starting the process.
struct HandoverResult {
    int status;
    std::vector<std::string> lines;
    std::chrono::steady_clock::duration took;
};

HandoverResult timed_handover(const TempDir& dir) {
    // The clock value gives each handover its own output file, so several can share one directory.
    std::string out = dir / ("handover-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    auto started = std::chrono::steady_clock::now();
    Child child(ChildOptions{helper_argv("handover", {"quillmet://x"}), {}, "", out, ""});
    // The limit lies ten seconds beyond the reply timeout, so a helper that waits the timeout out
    // can still report and exit by itself.
    int status = child.wait_exit(kHandoverReplyTimeout + 10s).value_or(-1);
    return {status, testing::lines_of(out), std::chrono::steady_clock::now() - started};
}

// Whoever holds the name but takes nothing must not look like a handover that worked.
TEST_F(SingleInstanceOnBus, AHolderOfTheNameThatTakesNothingIsReported) {
    // Each block below ends the life of its name holder before the next begins, so the cases do
    // not disturb one another.
    TempDir out;
    {
        SCOPED_TRACE("nobody owns the name");
        auto result = timed_handover(out);
        // The helper exits with 4 and prints gone when the name has no owner; 5 and silent stand
        // for an owner that did not take the handover. The second line carries the detail.
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(result.lines.at(0), "gone") << result.lines.at(1);
    }
    {
        SCOPED_TRACE("a peer that took the name first and serves no handover object");
        NameSquatter squatter;
        auto result = timed_handover(out);
        EXPECT_EQ(result.status, 5);
        ASSERT_EQ(result.lines.size(), 2u);
        EXPECT_EQ(result.lines[0], "silent");
        // The connection is alive, so the call is answered with an error instead of running into
        // the timeout. The fragment matches both UnknownMethod and UnknownObject.
        EXPECT_NE(result.lines[1].find("org.freedesktop.DBus.Error.Unknown"), std::string::npos) << result.lines[1];
    }
    {
        SCOPED_TRACE("a stopped first instance");
        Child first(ChildOptions{helper_argv("serve"), {}, "", out / "first", ""});
        // Stopping the process before it reports first could freeze it without the name, and the
        // case would turn into the one where nobody owns it.
        ASSERT_TRUE(testing::wait_for_line(out / "first", [](const std::string& l) { return l == "first"; }));
        // A stopped process keeps its socket open, so the bus still counts it as the owner and
        // delivers the call, but nothing answers.
        first.kill_now(SIGSTOP);
        auto result = timed_handover(out);
        first.kill_now(SIGKILL);
        EXPECT_EQ(result.status, 5);
        ASSERT_EQ(result.lines.size(), 2u);
        EXPECT_EQ(result.lines[0], "silent");
        EXPECT_NE(result.lines[1].find("Timeout"), std::string::npos) << result.lines[1];
        // Bounded by the reply limit, not by the stopped process.
        EXPECT_GE(result.took, kHandoverReplyTimeout);
        // Eight seconds of slack cover process start and exit, and stay under the ten after which
        // timed_handover gives up.
        EXPECT_LT(result.took, kHandoverReplyTimeout + 8s);
    }
}

// Does not use the fixture, because here the bus must be out of reach. Starting without one is not
// an error: the helper prints unprotected and exits with 0.
TEST(SingleInstanceWithoutBus, RunsUnprotected) {
    TempDir empty;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
    };
    // Removing the address is not enough, since D-Bus libraries can fall back to a socket in
    // XDG_RUNTIME_DIR or to a bus found through the X display. The second case therefore points
    // the directory at one without a bus socket and removes DISPLAY.
    const Case cases[] = {
        {"address of a socket that does not exist", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (empty / "no-bus")}}},
        {"no address at all",
         {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", empty.path()}, {"DISPLAY", std::nullopt}}},
        {"garbage address", {{"DBUS_SESSION_BUS_ADDRESS", "not an address"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is reused, which works because Child truncates its output files when it opens
        // them.
        std::string out = empty / "out";
        Child start(ChildOptions{helper_argv("start"), c.env, "", out, ""});
        // Comparing the optional itself makes a timeout fail as well, since an empty optional does
        // not equal 0.
        EXPECT_EQ(start.wait_exit(10s), 0);
        EXPECT_EQ(testing::lines_of(out), std::vector<std::string>{"unprotected"});
        // Nothing to hand over to, and it says so.
        Child handover(ChildOptions{helper_argv("handover", {"quillmet://x"}), c.env, "", "", ""});
        EXPECT_EQ(handover.wait_exit(10s), 5);
    }
}

}  // namespace
}  // namespace quillmet::desktop
