#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/event_bus.h"

namespace {

using shell::EventBus;
using shell::EventTarget;
using Kind = EventTarget::Kind;

TEST(EventBus, TargetsDecideWhichListenersHearAnEvent) {
    struct Case {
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
    int calls = 0;
    EventBus::Id id = 0;
    id = bus.listen("x", EventTarget::any(), [&](const shell::Event&) {
        ++calls;
        bus.unlisten(id);
    });
    bus.emit("x", nullptr);
    bus.emit("x", nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(EventBus::valid_name("deep-link://new-url"));
    EXPECT_FALSE(EventBus::valid_name("has space"));
    EXPECT_FALSE(EventBus::valid_name(""));
}

}  // namespace
