/*
 * Exercises the page layer through its public functions, mostly with tables of inputs and expected
 * results. The zoom, menu, window key, page setup and offline page tests call plain functions and
 * compare what comes back. The connectivity tests run a probe against real loopback sockets: one
 * that listens, one that refuses, and one whose queue is full. The native command tests use a
 * fixture that must own GLib's default main context before a command is called, as the reply is
 * read straight after the call.
 */
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <thread>
#include <vector>

#include <optional>
#include <string>

#include "../support/refusing_port.h"
#include "page/app_menu.h"
#include "page/connectivity.h"
#include "page/context_menu.h"
#include "page/native_commands.h"
#include "page/offline_page.h"
#include "page/web_app_page_setup.h"
#include "page/window_keys.h"
#include "shell/core/app.h"

namespace {

using namespace quillmet::page;

// The level is a whole percentage that moves by 10 and stays within 30 to 300; the factor is that
// level divided by 100. Ten steps up from 100 give 200, or a factor of 2.0.
TEST(ZoomArithmetic, StepsClampAtBothBounds) {
    std::uint32_t level = 100;
    for (int i = 0; i < 10; ++i) level = zoomed_in(level);
    EXPECT_EQ(level, 200u);
    EXPECT_DOUBLE_EQ(zoom_factor(level), 2.0);
    for (int i = 0; i < 10; ++i) level = zoomed_in(level);
    EXPECT_EQ(level, 300u);
    EXPECT_EQ(zoomed_in(300), 300u);

    level = 100;
    for (int i = 0; i < 7; ++i) level = zoomed_out(level);
    EXPECT_EQ(level, 30u);
    EXPECT_EQ(zoomed_out(level), 30u);
    EXPECT_DOUBLE_EQ(zoom_factor(30), 0.3);
    // Values below the step never wrap around.
    EXPECT_EQ(zoomed_out(5), 30u);
    // In unsigned arithmetic 0 - 10 would be 4294967286, which a check for less than 30 made after
    // the subtraction would let through.
    EXPECT_EQ(zoomed_out(0), 30u);
    // Adding 10 here would overflow to 4, which is below 300, so the bound has to be checked
    // without relying on the sum.
    EXPECT_EQ(zoomed_in(UINT32_MAX - 5), 300u);
}

// Pins ids and labels as well as their order; an empty optional in the table stands for a
// separator, at indexes 2 and 5.
TEST(ContextMenu, HasFiveItemsAndTwoSeparatorsInOrder) {
    auto menu = build_context_menu();
    ASSERT_TRUE(menu);
    const auto& entries = menu->entries();
    // Must stop the test on a mismatch, because the loop indexes entries by the length of the
    // expected table.
    ASSERT_EQ(entries.size(), 7u);
    const std::vector<std::optional<std::pair<std::string, std::string>>> expected = {
        std::pair{"back", "Back"},
        std::pair{"refresh", "Refresh"},
        std::nullopt,
        std::pair{"zoom_in", "Zoom In"},
        std::pair{"zoom_out", "Zoom Out"},
        std::nullopt,
        std::pair{"zoom_reset", "Reset Zoom"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (!expected[i]) {
            EXPECT_TRUE(std::holds_alternative<shell::Separator>(entries[i])) << i;
            continue;
        }
        const auto* item = std::get_if<shell::MenuItem>(&entries[i]);
        ASSERT_NE(item, nullptr) << i;
        EXPECT_EQ(item->id, expected[i]->first);
        EXPECT_EQ(item->label, expected[i]->second);
        EXPECT_TRUE(item->enabled);
    }
}

TEST(AppMenu, DefaultMenusThenSettings) {
    auto menu = build_app_menu("Quillmet", "1.0.8");
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->app_name(), "Quillmet");
    EXPECT_EQ(menu->app_version(), "1.0.8");
    using enum shell::StandardItem;
    struct Expected {
        const char* title;
        std::vector<std::string> labels;  // "—" for a separator
    } expected[] = {
        {"Edit", {"Undo", "Redo", "—", "Cu&t", "&Copy", "&Paste", "Select &All"}},
        {"Window", {"&Minimize", "Ma&ximize", "C&lose Window", "&Quit"}},
        {"Help", {"&About"}},
        {"Settings", {"Check for Updates\xE2\x80\xA6", "Reset Permissions"}},
    };
    // Ids are taken from MenuItem entries only, across all submenus, so the final comparison also
    // shows that no submenu but Settings holds a custom item.
    std::vector<std::string> ids;
    ASSERT_EQ(menu->entries().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto* submenu = std::get_if<shell::Submenu>(&menu->entries()[i]);
        ASSERT_NE(submenu, nullptr);
        EXPECT_EQ(submenu->label, expected[i].title);
        EXPECT_TRUE(submenu->enabled);
        std::vector<std::string> labels;
        for (const auto& entry : submenu->entries) {
            if (std::holds_alternative<shell::Separator>(entry)) labels.push_back("—");
            if (const auto* item = std::get_if<shell::StandardItem>(&entry))
                labels.push_back(shell::standard_item_label(*item));
            if (const auto* item = std::get_if<shell::MenuItem>(&entry)) {
                labels.push_back(item->label);
                ids.push_back(item->id);
                EXPECT_TRUE(item->enabled);
            }
        }
        EXPECT_EQ(labels, expected[i].labels) << expected[i].title;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"check_updates", "reset_permissions"}));
}

// Of the values tried in a release build, only the exact text 1 turns the tools on: true and a 1
// with a leading space do not. A debug build has them on even when the variable says 0. A null
// variable means it is unset.
TEST(WindowKeys, DeveloperToolsOnlyInDebugBuildsOrWhenAskedFor) {
    struct Case {
        const char* variable;
        bool debug_build;
        bool enabled;
    } cases[] = {
        {nullptr, false, false}, {"", false, false}, {"0", false, false},   {"true", false, false},
        {" 1", false, false},    {"1", false, true}, {nullptr, true, true}, {"0", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(developer_tools_enabled(c.variable, c.debug_build), c.enabled)
            << (c.variable ? c.variable : "(unset)") << " debug=" << c.debug_build;
}

TEST(WebAppPageSetup, IdentifierScriptIsExact) {
    WebAppPageSetup hook("app.example.com", "1.0.8", "0123abcd");
    EXPECT_EQ(hook.identifier_script(),
              "window.quillmet_platform_identifier = 'quillmet_version=1.0.8;code=0123abcd';");
}

// The host must be equal to the configured one. A subdomain, the parent domain and a longer host
// that merely begins with the name are each refused, which a prefix or suffix comparison would get
// wrong.
TEST(WebAppPageSetup, OnlyTheWebApplicationHostQualifies) {
    WebAppPageSetup hook("app.example.com", "1.0.8", "0123abcd");
    struct Case {
        const char* url;
        bool applies;
    } cases[] = {
        {"https://app.example.com/", true},
        {"https://app.example.com:8443/path?q=1", true},  // port and scheme are not examined
        {"http://app.example.com/", true},
        {"https://APP.Example.COM/", true},  // parsing lower-cases the host
        {"https://sub.app.example.com/", false},
        {"https://example.com/", false},
        {"https://app.example.com.evil.test/", false},
        {"offline://localhost/", false},
        {"about:blank", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hook.applies_to(c.url), c.applies) << c.url;
}

TEST(OfflinePage, EveryRequestGetsTheSamePage) {
    auto a = serve_offline_page("offline://localhost/");
    auto b = serve_offline_page("offline://other/x?y=1");
    EXPECT_EQ(a.status, 200);
    ASSERT_EQ(a.headers.size(), 1u);
    EXPECT_EQ(a.headers[0].first, "content-type");
    EXPECT_EQ(a.headers[0].second, "text/html; charset=utf-8");
    EXPECT_EQ(a.body, b.body);
    EXPECT_NE(a.body.find("<title>No Connection \xE2\x80\x94 Quillmet</title>"), std::string::npos);
    EXPECT_NE(a.body.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_EQ(a.body.find("<script"), std::string::npos);
}

// A TCP socket listening on loopback. It never accepts: the kernel completes handshakes on its own
// while the backlog has room, which is enough for a connection to count as made. The descriptor is
// owned by the object and closed by it.
class Listener {
public:
    explicit Listener(int backlog = 4) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at 0 by the zero initialisation, so the kernel picks a free one;
        // getsockname below reads it back.
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, backlog);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        address_ = address;
        port_ = ntohs(address.sin_port);
    }
    const sockaddr_in& socket_address() const { return address_; }
    ~Listener() { close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Ends listening before the object goes away. Setting the descriptor to -1 keeps the
    // destructor from closing the same number again, which by then might belong to another socket.
    void stop() {
        close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    int port_;
    sockaddr_in address_{};
};

using Refuser = quillmet::testing::RefusingPort;

TEST(ConnectivityProbe, PassesOnlyWhenTheConnectionIsMade) {
    Listener listener;
    EXPECT_TRUE(ConnectivityProbe(listener.address()).reachable());
    Refuser refuser;
    auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(ConnectivityProbe(refuser.address()).reachable());
    // Refused at once, not after the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
}

// A listener whose backlog is full: further attempts get no answer at all.
class BlackHole {
public:
    BlackHole() : listener_(0) {
        const sockaddr_in& address = listener_.socket_address();
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because a blocking connect would hang here once the queue is full.
            int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            fillers_.push_back(filler);
        }
        // connect returns before the handshakes finish, so this waits 100 ms for them to fill the
        // queue.
        usleep(100 * 1000);
    }
    ~BlackHole() {
        for (int filler : fillers_) close(filler);
    }
    std::string address() const { return listener_.address(); }

private:
    Listener listener_;
    std::vector<int> fillers_;
};

// The probe starts connecting in its constructor, and reachable only collects the result, which
// stays the same when asked again.
TEST(ConnectivityProbe, AnAttemptBegunEarlyIsAnsweredFromItsStart) {
    Listener listener;
    ConnectivityProbe reached(listener.address());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the handshake completes
    listener.stop();                                             // made, then reset by the listener's end: it was made
    EXPECT_TRUE(reached.reachable());
    EXPECT_TRUE(reached.reachable());

    // The time limit counts from the attempt, not from the question: asked
    // after the limit has passed, the answer comes at once.
    BlackHole hole;
    ConnectivityProbe unanswered(hole.address(), std::chrono::milliseconds(1000));
    // 100 ms past the limit of 1000 ms. Were the limit counted from the question, reachable would
    // wait about another second and break the 500 ms bound below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(unanswered.reachable());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_FALSE(unanswered.reachable());
}

// Each constructor runs in a child process that must exit with code 101 and print the message to
// stderr. The second address has the right shape, but its port is above the maximum of 65535.
TEST(ConnectivityProbeDeath, UnparsableAddressIsFatal) {
    EXPECT_EXIT(ConnectivityProbe{"not-an-address"}, testing::ExitedWithCode(101), "invalid probe address");
    EXPECT_EXIT(ConnectivityProbe{"1.2.3.4:99999"}, testing::ExitedWithCode(101), "invalid probe address");
}

// Replies are delivered on the thread owning the default main context; the
// test thread owns it, so answers arrive synchronously.
class NativeCommands : public testing::Test {
protected:
    // Acquiring fails if another thread owns the context, and a fatal failure here keeps the test
    // body from running.
    void SetUp() override { ASSERT_TRUE(g_main_context_acquire(g_main_context_default())); }
    void TearDown() override { g_main_context_release(g_main_context_default()); }

    struct Answer {
        std::optional<nlohmann::json> value;
        std::optional<std::string> error;
        bool answered = false;
    };

    // Runs one command and returns whether it was recognised together with its answer. The answer
    // is shared with the callback, so a responder kept beyond this call still writes to live
    // memory.
    std::pair<bool, Answer> call(const std::string& name, nlohmann::json args) {
        auto answer = std::make_shared<Answer>();
        shell::Invocation invocation;
        invocation.full_name = name;
        invocation.command = name;
        invocation.args = std::move(args);
        invocation.responder = std::make_shared<shell::Responder>(
            [answer](std::optional<std::string> value, std::optional<std::string> error) {
                if (value) answer->value = nlohmann::json::parse(*value);
                answer->error = std::move(error);
                answer->answered = answer->value || answer->error;
            });
        bool handled = handle_native_command(invocation);
        invocation.responder.reset();
        return {handled, *answer};
    }
};

TEST_F(NativeCommands, GreetAnswersWithTheName) {
    // nlohmann::json reads a list of pairs with string first members as an object, so these braces
    // mean {"name":"abc"}.
    auto [handled, answer] = call("greet", {{"name", "abc"}});
    EXPECT_TRUE(handled);
    ASSERT_TRUE(answer.value);
    EXPECT_EQ(*answer.value, "Hello, abc! You've been greeted from C++!");
}

// A command with bad arguments still counts as handled and answers with an error. A null name is
// reported as a wrong type, unlike an absent key.
TEST_F(NativeCommands, GreetRejectsMissingOrWrongName) {
    struct Case {
        nlohmann::json args;
        std::string suffix;
    } cases[] = {
        {nlohmann::json::object(), "command greet missing required key name"},
        {{{"name", 5}}, "invalid type: integer `5`, expected a string"},
        {{{"name", nullptr}}, "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        auto [handled, answer] = call("greet", c.args);
        EXPECT_TRUE(handled);
        ASSERT_TRUE(answer.error) << c.args.dump();
        EXPECT_EQ(*answer.error, "invalid args `name` for command `greet`: " + c.suffix);
    }
}

TEST_F(NativeCommands, OtherNamesAreNotHandled) {
    for (const char* name : {"Greet", "GREET", "show_context_menu ", "greet\n", "", "plugin:greet"}) {
        auto [handled, answer] = call(name, nlohmann::json::object());
        EXPECT_FALSE(handled) << name;
        EXPECT_FALSE(answer.value) << name;
    }
}

}  // namespace
