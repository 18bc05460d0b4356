// The owners every shell file uses for signal handlers and GObject
// references: who disconnects, when a handler's state goes, and what happens
// when the instance goes first.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"

namespace {

using shell::GObjectPtr;
using shell::ScopedConnection;

// An action to emit "activate" on, and a count of the criticals and warnings
// GObject logs meanwhile (a disconnect of a handler that is gone logs one).
class SignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        handler_ = g_log_set_handler("GLib-GObject", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                     &SignalTest::count, &complaints_);
    }
    void TearDown() override {
        g_log_remove_handler("GLib-GObject", handler_);
        EXPECT_EQ(complaints_, 0);
    }
    static void count(const gchar*, GLogLevelFlags, const gchar*, gpointer data) { ++*static_cast<int*>(data); }

    static GObjectPtr<GSimpleAction> new_action() {
        return GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("act", nullptr));
    }
    static void activate(GSimpleAction* action) { g_action_activate(G_ACTION(action), nullptr); }

    int complaints_ = 0;
    guint handler_ = 0;
};

// Stands for a handler's state: tells when the last copy of it goes.
struct Tracked {
    explicit Tracked(bool& gone) : gone(gone) {}
    ~Tracked() { gone = true; }
    bool& gone;
};

TEST_F(SignalTest, DroppingTheConnectionDisconnectsAndFreesTheHandler) {
    auto action = new_action();
    int calls = 0;
    bool state_gone = false;
    {
        ScopedConnection connection = shell::connect<void(GVariant*)>(
            action.get(), "activate", [&calls, state = std::make_shared<Tracked>(state_gone)](GVariant*) { ++calls; });
        activate(action.get());
        activate(action.get());
        EXPECT_EQ(calls, 2);
        EXPECT_FALSE(state_gone);
    }
    EXPECT_TRUE(state_gone);
    activate(action.get());
    EXPECT_EQ(calls, 2);
}

TEST_F(SignalTest, AnInstanceThatGoesFirstLeavesAnInertConnection) {
    auto action = new_action();
    bool state_gone = false;
    ScopedConnection connection = shell::connect<void(GVariant*)>(
        action.get(), "activate", [state = std::make_shared<Tracked>(state_gone)](GVariant*) {});
    action.reset();
    EXPECT_TRUE(state_gone);
    // Neither an explicit disconnect nor the destructor may touch the freed instance.
    connection.disconnect();
    connection.disconnect();
}

TEST_F(SignalTest, MovedConnectionsKeepOneHandlerAndAssignmentDropsTheOldOne) {
    auto action = new_action();
    std::vector<std::string> calls;
    ScopedConnection first =
        shell::connect<void(GVariant*)>(action.get(), "activate", [&calls](GVariant*) { calls.push_back("first"); });
    ScopedConnection moved = std::move(first);
    first.disconnect();  // moved from: holds nothing
    activate(action.get());
    EXPECT_EQ(calls, std::vector<std::string>{"first"});

    moved =
        shell::connect<void(GVariant*)>(action.get(), "activate", [&calls](GVariant*) { calls.push_back("second"); });
    activate(action.get());
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

    // Held in a container that grows: the elements move, the handlers stay.
    std::vector<ScopedConnection> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(shell::connect<void(GVariant*)>(action.get(), "activate", [](GVariant*) {}));
    action.reset();  // every one of them sees the instance go
    many.clear();
}

TEST_F(SignalTest, DisconnectingFromInsideTheHandlerIsSafe) {
    auto action = new_action();
    int calls = 0;
    auto connection = std::make_unique<ScopedConnection>();
    *connection = shell::connect<void(GVariant*)>(action.get(), "activate", [&calls, &connection](GVariant*) {
        ++calls;
        connection.reset();
    });
    activate(action.get());
    activate(action.get());
    EXPECT_EQ(calls, 1);
}

TEST_F(SignalTest, AReleasedHandlerStaysUntilTheInstanceGoes) {
    auto action = new_action();
    int calls = 0;
    bool state_gone = false;
    shell::connect<void(GVariant*)>(action.get(), "activate",
                                    [&calls, state = std::make_shared<Tracked>(state_gone)](GVariant*) { ++calls; })
        .release();
    activate(action.get());
    activate(action.get());
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(state_gone);
    action.reset();
    EXPECT_TRUE(state_gone);
}

TEST_F(SignalTest, ConnectAfterRunsAfterOrdinaryHandlersAndReturnsReachTheEmitter) {
    auto action = new_action();
    std::vector<std::string> order;
    ScopedConnection late = shell::connect_after<void(GVariant*)>(action.get(), "activate",
                                                                  [&order](GVariant*) { order.push_back("after"); });
    ScopedConnection early =
        shell::connect<void(GVariant*)>(action.get(), "activate", [&order](GVariant*) { order.push_back("normal"); });
    activate(action.get());
    EXPECT_EQ(order, (std::vector<std::string>{"normal", "after"}));

    // A signal with a value: the first non-negative answer is the emitter's.
    auto application = GObjectPtr<GApplication>::adopt(g_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS));
    ScopedConnection answer = shell::connect<gint(GVariantDict*)>(
        application.get(), "handle-local-options", [](GVariantDict* options) { return options ? 7 : 3; });
    std::unique_ptr<GVariantDict, shell::FreeWith<g_variant_dict_unref>> options(g_variant_dict_new(nullptr));
    gint result = -1;
    g_signal_emit_by_name(application.get(), "handle-local-options", options.get(), &result);
    EXPECT_EQ(result, 7);
}

TEST(GObjectWeakPtr, GivesTheObjectOnlyWhileItLives) {
    auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("act", nullptr));
    shell::GObjectWeakPtr<GSimpleAction> weak(action.get());
    {
        auto strong = weak.lock();
        EXPECT_EQ(strong.get(), action.get());
        action.reset();
        // The strong reference taken keeps it alive.
        EXPECT_TRUE(G_IS_SIMPLE_ACTION(strong.get()));
    }
    EXPECT_FALSE(weak.lock());
    shell::GObjectWeakPtr<GSimpleAction> empty(nullptr);
    EXPECT_FALSE(empty.lock());
}

}  // namespace
