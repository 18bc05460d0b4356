// The page scripts in a real WebKit view (on a private Xvfb display), with a
// recording stand-in for the bridge they sit on.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support.h"

// Fontconfig and JavaScriptCore keep process-lifetime caches that a leak
// checker reports at exit; they are not leaks of this code.
extern "C" const char* __lsan_default_suppressions() {
    // The leak checker's runtime finds this function by its exact name, hence the C linkage. Each
    // "leak:" entry drops reports whose stack passes through a matching library.
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace quillmet::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::read_file;
using testing::TempDir;

// The bridge as the scripts assume it: invoke returns a promise, listen
// resolves to an unlisten function. Every call is recorded.
constexpr const char* kBridgeStandIn = R"js(
window.__calls = [];
window.__listeners = {};
window.__QUILLMET__ = {
  core: { invoke: (cmd, args) => {
    window.__calls.push({ cmd, args: args === undefined ? "(none)" : JSON.parse(JSON.stringify(args)) });
    return Promise.resolve("reply of " + cmd);
  } },
  event: { listen: (event, handler, options) => {
    window.__listeners[event] = { handler, options };
    window.__calls.push({ cmd: "listen", args: { event, options } });
    return Promise.resolve(() => window.__calls.push({ cmd: "unlisten", args: { event } }));
  } },
};
)js";

// Loads a page script straight from the source tree, relative to the test directory. A missing
// file is reported by name and yields an empty script, so the test carries on and also fails on
// whatever that script would have provided.
std::string script(const char* name) {
    auto text = read_file(std::string(QM_TEST_SOURCE_DIR) + "/../../src/desktop/" + name);
    EXPECT_TRUE(text.has_value()) << name;
    return text.value_or("");
}

// Gives each test a fresh web view with the scripts injected, while one X server is shared by the
// whole suite. Tests act through run, which executes JavaScript in the page and brings back the
// result as JSON.
class PageScripts : public ::testing::Test {
protected:
    // Optional, so that the directory and the server come into being in SetUpTestSuite and not
    // during static initialisation.
    static inline std::optional<TempDir> display_dir;
    static inline std::optional<Child> xvfb;

    static void SetUpTestSuite() {
        display_dir.emplace();
        std::string out = *display_dir / "display";
        // With -displayfd 1 the server picks a free display itself and prints its number to
        // standard output, which goes to the out file. Parallel runs therefore need no agreed
        // display number.
        xvfb.emplace(ChildOptions{
            {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {}, "", out, ""});
        // The number is printed once the server accepts connections, so a non-empty line means
        // both that the display is known and that it can be used.
        auto line = testing::wait_for_line(out, [](const std::string& l) { return !l.empty(); }, 20s);
        ASSERT_TRUE(line.has_value()) << "Xvfb did not start";
        // The server prints the bare number, so "99" becomes ":99". This has to be set before GTK
        // is initialised, because that is when the display is opened.
        g_setenv("DISPLAY", (":" + *line).c_str(), TRUE);
        g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
        // The check variant returns FALSE when the display cannot be opened, where gtk_init would
        // end the whole test process.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    static void TearDownTestSuite() {
        // The server goes before the directory that holds its output file.
        xvfb.reset();
        display_dir.reset();
    }

    // The window holds the reference to the view once the view is added to it, so destroying the
    // window is all that TearDown has to do.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    void SetUp() override {
        // An ephemeral context keeps website data in memory only, so nothing stored by one test
        // reaches the next.
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        for (const std::string& source :
             {std::string(kBridgeStandIn), script("link_click.js"), script("deep_link.js"), script("opener.js")}) {
            // Injection at document start puts these scripts ahead of any in the page. The two
            // null lists mean no URL is filtered out.
            WebKitUserScript* user_script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, user_script);
            // The content manager keeps its own reference to the script, so the one from creation
            // is released here.
            webkit_user_script_unref(user_script);
        }
        // Both properties can only be set at construction, which is why the view is built with
        // g_object_new and not adjusted afterwards.
        view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        // The view now holds references to both objects, so the local ones can go.
        g_object_unref(content);
        g_object_unref(context);
        // An offscreen window realises and draws its child without needing a window manager.
        window = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);

        bool loaded = false;
        gulong handler = g_signal_connect(view, "load-changed",
                                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                                              if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                                          }),
                                          &loaded);
        webkit_web_view_load_html(view, "<!doctype html><body><div id=root></div></body>", "https://app.example/dir/");
        ASSERT_TRUE(spin_until([&] { return loaded; }));
        // The handler's data pointer leads to a local variable of this function, so the handler is
        // removed once the load has finished.
        g_signal_handler_disconnect(view, handler);
    }

    void TearDown() override {
        if (window) gtk_widget_destroy(window);
    }

    // Runs the default main context on this thread until the condition holds, because WebKit
    // delivers its signals and callbacks there. Returns false once the limit has passed, and
    // checks the condition before the deadline, so a result that is already present counts even
    // when late.
    template <typename Done>
    static bool spin_until(Done done, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The iteration does not block. A blocking one could sleep past the deadline if no
            // event arrived.
            g_main_context_iteration(nullptr, FALSE);
            // The condition is checked again so that no sleep follows success. The pause of one
            // millisecond keeps the loop from using a full processor while idle.
            if (!done()) g_usleep(1000);
        }
        return true;
    }

    // Runs an async function body in the page and returns its result as JSON.
    nlohmann::json run(const std::string& body) {
        struct Outcome {
            bool done = false;
            std::string json;
            std::string error;
        } outcome;
        // The text is the body of an async function, so it may use await and return. A length of
        // -1 means NUL-terminated, and the null world name selects the page's own world, where
        // window.__calls and the page APIs live.
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                // A null value means that the script threw or its promise was rejected; the reason
                // is then in error.
                if (value) {
                    char* text = jsc_value_to_json(value, 0);
                    // A value without a JSON form becomes the text "null", so the parse at the end
                    // still gets valid input.
                    out->json = text ? text : "null";
                    g_free(text);
                    g_object_unref(value);
                } else {
                    out->error = error ? error->message : "unknown error";
                    g_clear_error(&error);
                }
                // Set on both paths, so that a throwing script ends the wait at once and not after
                // the 20-second limit.
                out->done = true;
            },
            &outcome);
        EXPECT_TRUE(spin_until([&] { return outcome.done; }));
        EXPECT_EQ(outcome.error, "");
        // An empty text is left when the script failed, which the expectation above has already
        // reported. Parsing it would throw, so the caller gets a JSON null.
        if (outcome.json.empty()) return nullptr;
        return nlohmann::json::parse(outcome.json);
    }
};

// One click and its expected effect. When opened is nullopt, the scripts must make no bridge call
// at all; otherwise it is the absolute URL that has to reach the open command.
struct ClickCase {
    const char* name;
    const char* setup;  // builds the DOM under #root and returns the element clicked
    const char* init;   // MouseEvent init members
    std::optional<std::string> opened;
};

TEST_F(PageScripts, LinkClicksThatLeaveTheWindow) {
    const ClickCase cases[] = {
        {"https with target _blank",
         "root.innerHTML = '<a id=t href=\"https://x.example/p?q=1\" target=_blank>x</a>'; return t;", "{}",
         "https://x.example/p?q=1"},
        {"https without target or modifier stays",
         "root.innerHTML = '<a id=t href=\"https://x.example/\">x</a>'; return t;", "{}", std::nullopt},
        {"target other than _blank stays",
         "root.innerHTML = '<a id=t href=\"https://x.example/\" target=other>x</a>'; return t;", "{}", std::nullopt},
        {"Ctrl+click", "root.innerHTML = '<a id=t href=\"https://x.example/\">x</a>'; return t;", "{ctrlKey: true}",
         "https://x.example/"},
        {"Shift+click on mailto", "root.innerHTML = '<a id=t href=\"mailto:a@b.example\">x</a>'; return t;",
         "{shiftKey: true}", "mailto:a@b.example"},
        {"Ctrl+click on tel", "root.innerHTML = '<a id=t href=\"tel:+12345\">x</a>'; return t;", "{ctrlKey: true}",
         "tel:+12345"},
        {"http with _blank", "root.innerHTML = '<a id=t href=\"http://x.example\" target=_blank>x</a>'; return t;",
         "{}", "http://x.example/"},
        {"Alt+click", "root.innerHTML = '<a id=t href=\"https://x.example/\" target=_blank>x</a>'; return t;",
         "{altKey: true}", std::nullopt},
        {"Meta+click", "root.innerHTML = '<a id=t href=\"https://x.example/\" target=_blank>x</a>'; return t;",
         "{metaKey: true}", std::nullopt},
        {"middle button", "root.innerHTML = '<a id=t href=\"https://x.example/\" target=_blank>x</a>'; return t;",
         "{button: 1}", std::nullopt},
        {"file: with _blank", "root.innerHTML = '<a id=t href=\"file:///etc/passwd\" target=_blank>x</a>'; return t;",
         "{}", std::nullopt},
        {"ftp: with _blank", "root.innerHTML = '<a id=t href=\"ftp://x.example/\" target=_blank>x</a>'; return t;",
         "{}", std::nullopt},
        {"already prevented by the page",
         "root.innerHTML = '<a id=a href=\"https://x.example/\" target=_blank><b id=t>x</b></a>';"
         "a.addEventListener('click', (e) => e.preventDefault()); return t;",
         "{}", std::nullopt},
        {"element inside the anchor",
         "root.innerHTML = '<a href=\"https://x.example/in\" target=_blank><span><img id=t></span></a>'; return t;",
         "{}", "https://x.example/in"},
        {"anchor inside a shadow root",
         "root.innerHTML = '<div id=host></div>'; const s = host.attachShadow({mode: 'open'});"
         "s.innerHTML = '<a href=\"https://x.example/shadow\" target=_blank><span id=t>x</span></a>';"
         "return s.getElementById('t');",
         "{}", "https://x.example/shadow"},
        {"anchor without href", "root.innerHTML = '<a id=t target=_blank>x</a>'; return t;", "{}", std::nullopt},
        {"relative href is sent absolute",
         "root.innerHTML = '<a id=t href=\"../other?x=1\" target=_blank>x</a>'; return t;", "{}",
         "https://app.example/other?x=1"},
        {"no anchor at all", "root.innerHTML = '<span id=t>x</span>'; return t;", "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The view is shared by all rows, so the call list is emptied first. The setup runs inside
        // an arrow function, which turns its "return t" into the click target. The event is
        // composed so that it can leave a shadow root, and the row's init members are applied
        // last, so {button: 1} overrides the default button 0.
        auto result = run(std::string("window.__calls.length = 0;"
                                      "const root = document.getElementById('root');"
                                      "const target = (() => {") +
                          c.setup +
                          "})();"
                          "let prevented = null;"
                          // Registered after the link-click listener, so it sees its verdict;
                          // it then keeps the test page where it is.
                          "const after = (e) => { prevented = e.defaultPrevented; e.preventDefault(); };"
                          "window.addEventListener('click', after);"
                          "target.dispatchEvent(new MouseEvent('click', Object.assign("
                          "{bubbles: true, cancelable: true, composed: true, button: 0}, " +
                          c.init +
                          ")));"
                          "window.removeEventListener('click', after);"
                          "return {prevented, calls: window.__calls, href: location.href};");
        ASSERT_TRUE(result.is_object()) << result.dump();
        // A row that navigated away would leave the following rows running on another page.
        EXPECT_EQ(result["href"], "https://app.example/dir/");
        if (c.opened) {
            // Exactly one call is expected, and its arguments hold nothing but the URL.
            EXPECT_EQ(result["calls"],
                      nlohmann::json::array({{{"cmd", "plugin:opener|open_url"}, {"args", {{"url", *c.opened}}}}}));
            EXPECT_EQ(result["prevented"], true);
        } else {
            // The prevented flag is not compared here: in the row where the page itself calls
            // preventDefault it is true without the script having acted.
            EXPECT_EQ(result["calls"], nlohmann::json::array());
        }
    }
}

TEST_F(PageScripts, PageApisInvokeTheirCommands) {
    struct Case {
        const char* call;
        nlohmann::json invoked;
    };
    const Case cases[] = {
        {"__QUILLMET__.deepLink.getCurrent()",
         {{"cmd", "plugin:deep-link|get_current"}, {"args", nlohmann::json::object()}}},
        {"__QUILLMET__.deepLink.isRegistered('quillmet')",
         {{"cmd", "plugin:deep-link|is_registered"}, {"args", {{"protocol", "quillmet"}}}}},
        {"__QUILLMET__.deepLink.register('quillmet')",
         {{"cmd", "plugin:deep-link|register"}, {"args", {{"protocol", "quillmet"}}}}},
        {"__QUILLMET__.deepLink.unregister('quillmet')",
         {{"cmd", "plugin:deep-link|unregister"}, {"args", {{"protocol", "quillmet"}}}}},
        {"__QUILLMET__.opener.openUrl('https://x.example/')",
         {{"cmd", "plugin:opener|open_url"}, {"args", {{"url", "https://x.example/"}}}}},
        {"__QUILLMET__.opener.openUrl('https://x.example/', 'firefox')",
         {{"cmd", "plugin:opener|open_url"}, {"args", {{"url", "https://x.example/"}, {"with", "firefox"}}}}},
        {"__QUILLMET__.opener.openPath('/tmp/a', 'gimp')",
         {{"cmd", "plugin:opener|open_path"}, {"args", {{"path", "/tmp/a"}, {"with", "gimp"}}}}},
        {"__QUILLMET__.opener.revealItemInDir('/tmp/a')",
         {{"cmd", "plugin:opener|reveal_item_in_dir"}, {"args", {{"paths", {"/tmp/a"}}}}}},
        {"__QUILLMET__.opener.revealItemInDir(['/tmp/a', '/tmp/b'])",
         {{"cmd", "plugin:opener|reveal_item_in_dir"}, {"args", {{"paths", {"/tmp/a", "/tmp/b"}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // The call text is spliced in after await, so reply is the resolved value and not the
        // promise.
        auto result = run(std::string("window.__calls.length = 0; const reply = await ") + c.call +
                          "; return {reply, calls: window.__calls};");
        EXPECT_EQ(result["calls"], nlohmann::json::array({c.invoked}));
        // The command's result is what the page gets.
        EXPECT_EQ(result["reply"], "reply of " + c.invoked["cmd"].get<std::string>());
    }
}

TEST_F(PageScripts, OnOpenUrlDeliversPayloadsAndUnsubscribes) {
    // No real event is sent. The test fetches the handler that the script gave to listen and calls
    // it by hand with two event objects, of one and two URLs.
    auto result =
        run("window.__calls.length = 0;"
            "const seen = [];"
            "const unlisten = await __QUILLMET__.deepLink.onOpenUrl((urls) => seen.push(urls));"
            "const listener = window.__listeners['deep-link://new-url'];"
            "listener.handler({ event: 'deep-link://new-url', payload: ['quillmet://a'] });"
            "listener.handler({ event: 'deep-link://new-url', payload: ['quillmet://b', 'quillmet://c'] });"
            "unlisten();"
            "return {seen, options: listener.options, calls: window.__calls};");
    // The callback gets each event's payload only, as one array per event; the two deliveries are
    // not merged.
    EXPECT_EQ(result["seen"], nlohmann::json::parse(R"([["quillmet://a"], ["quillmet://b", "quillmet://c"]])"));
    EXPECT_EQ(result["options"], nlohmann::json::parse(R"({"target": "any"})"));
    // The second entry appears only if the function that onOpenUrl resolves to leads to the
    // unlisten function of the bridge.
    EXPECT_EQ(result["calls"], nlohmann::json::parse(R"([
        {"cmd": "listen", "args": {"event": "deep-link://new-url", "options": {"target": "any"}}},
        {"cmd": "unlisten", "args": {"event": "deep-link://new-url"}}])"));
}

}  // namespace
}  // namespace quillmet::desktop
