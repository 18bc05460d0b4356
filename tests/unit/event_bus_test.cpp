/*
 * Checks which listeners an event on the bus reaches, and for how long. The tests register
 * callbacks with listen, keep or give up the returned handle, emit, and compare what the callbacks
 * recorded. The records are read straight after emit, so the tests rely on callbacks having run by
 * the time it returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/core/event_bus.h"

namespace {

using shell::EventBus;
using shell::EventTarget;
using Kind = EventTarget::Kind;

TEST(EventBus, TargetsDecideWhichListenersHearAnEvent) {
    struct Case {
        // "AnyLabel" compares the label alone, while "Window" must match both kind and label;
        // "any" on either side matches in the cases here.
        EventTarget listener;
        nlohmann::json sent_to;
        bool heard;
    } cases[] = {
        {EventTarget::any(), "any", true},
        {EventTarget::any(), {{"kind", "Window"}, {"label", "main"}}, true},
        {{Kind::window, "main"}, "any", true},
        {{Kind::window, "main"}, {{"kind", "Window"}, {"label", "main"}}, true},
        {{Kind::window, "main"}, {{"kind", "Window"}, {"label", "other"}}, false},
        {{Kind::window, "main"}, {{"kind", "Webview"}, {"label", "main"}}, false},
        {{Kind::window, "main"}, {{"kind", "AnyLabel"}, {"label", "main"}}, true},
        {{Kind::webview, "main"}, {{"kind", "AnyLabel"}, {"label", "main"}}, true},
        {{Kind::webview, "main"}, {{"kind", "AnyLabel"}, {"label", "other"}}, false},
    };
    for (const auto& c : cases) {
        EventBus bus;
        std::vector<nlohmann::json> heard;
        // The handle needs a name: without one the listener would be gone before emit.
        auto subscription =
            bus.listen("app://ping", c.listener, [&](const shell::Event& e) { heard.push_back(e.payload); });
        auto target = EventTarget::from_json(c.sent_to);
        ASSERT_TRUE(target) << c.sent_to.dump();
        bus.emit("app://ping", 7, *target);
        bus.emit("app://other", 8, *target);
        EXPECT_EQ(heard, c.heard ? std::vector<nlohmann::json>{7} : std::vector<nlohmann::json>{}) << c.sent_to.dump();
    }
    EXPECT_FALSE(EventTarget::from_json({{"kind", "Planet"}}));
    EXPECT_FALSE(EventTarget::from_json(5));
}

TEST(EventBus, ListenersMayUnlistenWhileBeingCalled) {
    EventBus bus;
    int by_id = 0, by_handle = 0;
    // The callbacks refer to handles that are assigned only when listen returns, so nothing may be
    // emitted until both calls are done.
    shell::Subscription first, second;
    first = bus.listen("x", EventTarget::any(), [&](const shell::Event&) {
        ++by_id;
        bus.unlisten(first.id());
    });
    second = bus.listen("x", EventTarget::any(), [&](const shell::Event&) {
        ++by_handle;
        second.reset();
    });
    EXPECT_NE(first.id(), second.id());
    // This emit removes both listeners from inside their own calls; the next one must reach
    // neither.
    bus.emit("x", nullptr);
    bus.emit("x", nullptr);
    EXPECT_EQ(by_id, 1);
    EXPECT_EQ(by_handle, 1);
    EXPECT_FALSE(second);
    EXPECT_TRUE(EventBus::valid_name("deep-link://new-url"));
    EXPECT_FALSE(EventBus::valid_name("has space"));
    EXPECT_FALSE(EventBus::valid_name(""));
}

// The handle is the registration: dropping it, replacing it or moving it on
// decides how long the listener hears events.
TEST(EventBus, AListenerLastsAsLongAsItsHandle) {
    EventBus bus;
    std::vector<int> heard;
    auto hear = [&](int tag) { return [&heard, tag](const shell::Event&) { heard.push_back(tag); }; };
    {
        auto dropped = bus.listen("x", EventTarget::any(), hear(1));
    }
    (void)bus.listen("x", EventTarget::any(), hear(2));  // a handle never kept removes at once
    auto kept = bus.listen("x", EventTarget::any(), hear(3));
    auto replaced = bus.listen("x", EventTarget::any(), hear(4));
    // The assignment ends the registration of 4 and takes over that of 5.
    replaced = bus.listen("x", EventTarget::any(), hear(5));
    shell::Subscription moved = std::move(kept);
    EXPECT_FALSE(kept);
    EXPECT_EQ(kept.id(), 0u);
    kept.reset();  // an emptied handle removes nothing
    bus.emit("x", nullptr);
    // 3 lives on in the moved handle; 1, 2 and 4 lost theirs.
    EXPECT_EQ(heard, (std::vector<int>{3, 5}));

    moved.reset();
    heard.clear();
    bus.emit("x", nullptr);
    EXPECT_EQ(heard, (std::vector<int>{5}));
}

TEST(EventBus, AHandleMayOutliveItsBus) {
    shell::Subscription subscription;
    {
        EventBus bus;
        subscription = bus.listen("x", EventTarget::any(), [](const shell::Event&) {});
    }
    // The bus is gone by now, so this reset must not reach into it.
    subscription.reset();
    EXPECT_FALSE(subscription);
}

}  // namespace
