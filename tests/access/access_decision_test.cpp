/*
 * Pins down how a call from a page is judged: passed to a component, passed to the program,
 * rejected with a text, or dropped. Tests of the decision use decide, which fills in fixed origins
 * and, by default, a matching key, and many compare the short text that describe makes of the
 * result. The first ones run tables of callers and command names against the program's real access
 * table; later ones build small tables for rules it leaves unused. The rest check the helpers
 * beside the decision: name splitting, rejection texts and the lines about mismatched keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "app/access_table/access_table.h"
#include "shell/base/access.h"
#include "shell/base/quoted_text.h"
#include "shell/base/z85.h"

namespace {

using shell::Decision;
namespace decision = shell::decision;

constexpr std::string_view process_key = "rJ8#x{v2)Qm!Lp0a*Zk7";

// A page is local if it is on the asset scheme with this host, on the web origin with scheme, host
// and port equal, or on a listed custom scheme, with or without a host.
shell::CallerOrigins origins() {
    shell::CallerOrigins out;
    out.asset_scheme = "asset";
    out.asset_host = "localhost";
    out.web_origin = *shell::Url::parse("https://app.example.com/");
    out.custom_schemes = {"offline"};
    return out;
}

// Built once and shared by the tests. The initializer runs inside the first test that asks for it,
// so a build failure is recorded there, and later tests work on the empty fallback table.
const shell::AccessTable& program_table() {
    static const shell::AccessTable table = [] {
        auto built = quillmet::app::build_access_table();
        EXPECT_TRUE(built.has_value()) << built.error().message;
        return built.value_or(shell::AccessTable{});
    }();
    return table;
}

// The matching default key keeps the key check out of tests that are about something else.
Decision decide(const shell::AccessTable& table, std::string_view command, std::string_view page,
                std::string_view window = "main", std::string_view webview = "main",
                std::string_view key = process_key) {
    return shell::decide_call(table, origins(), process_key, {command, window, webview, key}, page);
}

// A compact, comparable form of a decision.
std::string describe(const Decision& d) {
    if (auto* c = std::get_if<decision::ToComponent>(&d))
        return "component " + c->component + " / " + c->command + " with " + std::to_string(c->grants.size()) +
               " grant(s)";
    if (auto* p = std::get_if<decision::ToProgram>(&d)) return "program " + p->command;
    if (auto* r = std::get_if<decision::Rejected>(&d)) return "rejected: " + r->message;
    return "dropped";
}

struct CallerCase {
    std::string page;
    bool local;
};

// Port 443 is the https default and host names ignore case, so the third address has the same
// origin as the first. Port 8443, plain http, a subdomain and a longer host that merely begins
// with the right name each make another origin. Text that doesn't parse counts as not local.
const CallerCase callers[] = {
    {"https://app.example.com/", true},
    {"https://app.example.com/notes/7?tab=2#top", true},
    {"https://APP.Example.COM:443/x", true},
    {"https://app.example.com:8443/", false},
    {"http://app.example.com/", false},
    {"https://other.example.org/", false},
    {"https://evil.app.example.com/", false},
    {"https://app.example.com.evil.org/", false},
    {"offline://page/", true},
    {"offline:", true},
    {"asset://localhost/index.html", true},
    {"asset://elsewhere/index.html", false},
    {"about:blank", false},
    {"data:text/html,<p>hi</p>", false},
    {"not a url", false},
    {"", false},
};

struct NameCase {
    std::string command;
    std::string window;
    std::string when_local;
    std::string when_remote;
};

// Names with the plugin: prefix need a grant that fits page and window. main2 and Main are refused
// where main passes, so a window name must match whole and in case. Unprefixed names reach the
// program from local and remote callers alike, even no_such_command, because this table leaves
// program commands unchecked.
const NameCase names[] = {
    {"plugin:updater|check", "main", "component updater / check with 2 grant(s)",
     "rejected: Command plugin:updater|check not allowed by ACL"},
    {"plugin:dialog|message", "main", "component dialog / message with 2 grant(s)",
     "rejected: Command plugin:dialog|message not allowed by ACL"},
    {"plugin:webview|set_webview_zoom", "main", "component webview / set_webview_zoom with 1 grant(s)",
     "rejected: Command plugin:webview|set_webview_zoom not allowed by ACL"},
    {"plugin:deep-link|get_current", "main", "component deep-link / get_current with 1 grant(s)",
     "rejected: Command plugin:deep-link|get_current not allowed by ACL"},
    {"plugin:window|set_title", "main", "rejected: Command plugin:window|set_title not allowed by ACL",
     "rejected: Command plugin:window|set_title not allowed by ACL"},
    {"plugin:deep-link|register", "main", "rejected: Command plugin:deep-link|register not allowed by ACL",
     "rejected: Command plugin:deep-link|register not allowed by ACL"},
    {"plugin:updater", "main", "rejected: Command plugin:updater not allowed by ACL",
     "rejected: Command plugin:updater not allowed by ACL"},
    {"plugin:nosuch|thing", "main", "rejected: Command plugin:nosuch|thing not allowed by ACL",
     "rejected: Command plugin:nosuch|thing not allowed by ACL"},
    {"greet", "main", "program greet", "program greet"},
    {"show_context_menu", "main", "program show_context_menu", "program show_context_menu"},
    {"no_such_command", "main", "program no_such_command", "program no_such_command"},
    {std::string(shell::channel_fetch_command), "main", "program " + std::string(shell::channel_fetch_command),
     "program " + std::string(shell::channel_fetch_command)},
    {"plugin:updater|check", "main2", "rejected: Command plugin:updater|check not allowed by ACL",
     "rejected: Command plugin:updater|check not allowed by ACL"},
    {"plugin:updater|check", "Main", "rejected: Command plugin:updater|check not allowed by ACL",
     "rejected: Command plugin:updater|check not allowed by ACL"},
    {"show_context_menu", "other", "program show_context_menu", "program show_context_menu"},
};

// Crosses 16 callers with 15 names, 240 decisions, so a row added to either table is tested
// against all rows of the other.
TEST(AccessDecision, CallersTimesNamesOnTheProgramTable) {
    for (const auto& caller : callers) {
        for (const auto& name : names) {
            SCOPED_TRACE("page \"" + caller.page + "\" calls " + name.command + " in window " + name.window);
            EXPECT_EQ(describe(decide(program_table(), name.command, caller.page, name.window)),
                      caller.local ? name.when_local : name.when_remote);
        }
    }
}

TEST(AccessDecision, ClassifiesParsedAddressesLikeTheirText) {
    for (const auto& caller : callers) {
        auto url = shell::Url::parse(caller.page);
        // is_local_caller takes a parsed address, so text that doesn't parse has no counterpart
        // here; the test above covers it as text.
        if (!url) continue;
        SCOPED_TRACE(caller.page);
        EXPECT_EQ(shell::is_local_caller(*url, origins()), caller.local);
    }
}

TEST(AccessDecision, ComponentGetsCommandGrantsAndGlobalScope) {
    auto d = decide(program_table(), "plugin:opener|open_url", "https://app.example.com/");
    auto* to = std::get_if<decision::ToComponent>(&d);
    // A fatal assertion, because the lines below dereference the pointer. It points into d, which
    // must therefore outlive it.
    ASSERT_NE(to, nullptr) << describe(d);
    EXPECT_EQ(to->component, "opener");
    EXPECT_EQ(to->command, "open_url");
    ASSERT_EQ(to->grants.size(), 1u);
    EXPECT_EQ(to->grants[0].context, shell::ExecutionContext::local);
    ASSERT_EQ(to->grants[0].windows.size(), 1u);
    EXPECT_EQ(to->grants[0].windows[0].pattern(), "main");
    EXPECT_EQ(to->global_scope.allow, nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},
                                                                {"url":"http://*"},{"url":"https://*"}])"));
    EXPECT_EQ(to->global_scope.deny, nlohmann::json::array());

    // Components without a global scope get empty lists, not another's.
    auto other = decide(program_table(), "plugin:updater|check", "offline:");
    auto* updater = std::get_if<decision::ToComponent>(&other);
    ASSERT_NE(updater, nullptr) << describe(other);
    EXPECT_EQ(updater->global_scope, shell::ScopeLists{});
}

// The key is judged before the access rules: with the right key greet would pass and
// plugin:window|set_title would be rejected, yet both must come out as dropped here. The loops
// make 5 x 4 x 2 = 40 combinations, each with two expectations.
TEST(AccessDecision, WrongInvokeKeyDropsEveryCall) {
    // Near misses catch a comparison that stops early: the last of 20 characters changed, one
    // character too many, and the first ten alone.
    const std::string almost = std::string(process_key.substr(0, 19)) + "?";
    const std::vector<std::string> keys = {"", almost, std::string(process_key) + "x",
                                           std::string(process_key.substr(0, 10)), shell::make_invoke_key()};
    const std::vector<std::string> commands = {"plugin:updater|check", "greet", "plugin:window|set_title",
                                               std::string(shell::channel_fetch_command)};
    for (const auto& key : keys) {
        for (const auto& command : commands) {
            for (std::string page : {"https://app.example.com/", "https://other.example.org/"}) {
                SCOPED_TRACE(key + " " + command + " " + page);
                EXPECT_EQ(describe(decide(program_table(), command, page, "main", "main", key)), "dropped");
                // No open document holds the call's key: dropped whatever it is.
                EXPECT_EQ(describe(shell::decide_call(program_table(), origins(), std::nullopt,
                                                      {command, "main", "main", key}, page)),
                          "dropped");
            }
        }
    }
}

TEST(AccessDecision, MismatchLineNamesNeitherKey) {
    std::string line(shell::invoke_key_mismatch_line);
    EXPECT_NE(line.find("invoke key"), std::string::npos);
    EXPECT_EQ(line.find(process_key), std::string::npos);
}

TEST(AccessDecision, RejectionTexts) {
    EXPECT_EQ(shell::not_allowed_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(shell::not_found_text("close"), "Command close not found");
    EXPECT_EQ(shell::not_found_text("greet_me"), "Command greet_me not found");
}

// A page chooses the name's length: the texts quote at most the limit, cut
// between characters, and say that they cut.
TEST(AccessDecision, RejectionTextsQuoteLongNamesShort) {
    // These are the UTF-8 bytes of U+2026. The limit counts bytes of the name only; the three
    // ellipsis bytes come on top, so a cut quote can be limit + 3 bytes long.
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::size_t limit = shell::quoted_text_limit;
    // After limit - 1 letters, the two-byte character sits at offsets limit - 1 and limit, so the
    // cut falls inside it and moves back to limit - 1. After limit - 2 letters it ends exactly at
    // the limit and stays, and only the b is lost. The four-byte character is dropped whole by the
    // same rule.
    struct Case {
        std::string name;
        std::string quoted;
    } cases[] = {
        {std::string(limit, 'a'), std::string(limit, 'a')},
        {std::string(limit + 1, 'a'), std::string(limit, 'a') + ellipsis},
        {std::string(50'000'000, 'a'), std::string(limit, 'a') + ellipsis},
        // A two-byte character across the limit goes whole.
        {std::string(limit - 1, 'a') + "\xC3\xA9" + "b", std::string(limit - 1, 'a') + ellipsis},
        {std::string(limit - 2, 'a') + "\xC3\xA9" + "b", std::string(limit - 2, 'a') + "\xC3\xA9" + ellipsis},
        {std::string(limit - 1, 'a') + "\xF0\x9F\x98\x80", std::string(limit - 1, 'a') + ellipsis},
    };
    for (const auto& c : cases) {
        // Traces the length because one of the names is 50 million characters long.
        SCOPED_TRACE(c.name.size());
        EXPECT_EQ(shell::not_allowed_text(c.name), "Command " + c.quoted + " not allowed by ACL");
        EXPECT_EQ(shell::not_found_text(c.name), "Command " + c.quoted + " not found");
    }
    // The decision itself refuses with the cut text.
    std::string name = "plugin:" + std::string(100'000, 'x') + "|y";
    auto refused = decide(program_table(), name, "https://app.example.com/");
    // The prefix plugin: takes 7 bytes of the limit, which leaves limit - 7 for the run of x; the
    // rest of the name is past the cut.
    EXPECT_EQ(describe(refused),
              "rejected: Command plugin:" + std::string(limit - 7, 'x') + ellipsis + " not allowed by ACL");
}

TEST(AccessDecision, MismatchSummaryCountsTheRest) {
    EXPECT_EQ(shell::invoke_key_mismatch_summary(1),
              "page bridge: dropped 1 more call whose invoke key did not match, from a document that has now gone");
    EXPECT_EQ(shell::invoke_key_mismatch_summary(19999),
              "page bridge: dropped 19999 more calls whose invoke key did not match, from a document that has now "
              "gone");
}

// Only the exact lowercase prefix plugin: marks a component. The first | then ends the component
// name, so plugin:a|b|c is component a with command b|c, and without a | the command is empty. Any
// other name comes back whole as the command.
TEST(AccessDecision, SplitsComponentNames) {
    struct Case {
        std::string full;
        bool component;
        std::string component_name;
        std::string command;
    };
    const Case cases[] = {
        {"plugin:updater|check", true, "updater", "check"},
        {"plugin:deep-link|get_current", true, "deep-link", "get_current"},
        {"plugin:updater", true, "updater", ""},
        {"plugin:updater|", true, "updater", ""},
        {"plugin:|check", true, "", "check"},
        {"plugin:a|b|c", true, "a", "b|c"},
        {"greet", false, "", "greet"},
        {"Plugin:updater|check", false, "", "Plugin:updater|check"},
        {"plugin", false, "", "plugin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.full);
        auto name = shell::split_command_name(c.full);
        EXPECT_EQ(name.is_component, c.component);
        EXPECT_EQ(name.component, c.component_name);
        EXPECT_EQ(name.command, c.command);
    }
}

// A table exercising what the program's own table leaves unused: webview
// patterns, remote grants, denials and a declared program command list.
shell::Grant grant(shell::ExecutionContext context, std::vector<std::string> windows, std::vector<std::string> webviews,
                   std::vector<std::string> remote = {}) {
    shell::Grant g;
    g.context = context;
    for (const auto& p : windows) g.windows.push_back(*shell::Glob::parse(p));
    for (const auto& p : webviews) g.webviews.push_back(*shell::Glob::parse(p));
    for (const auto& p : remote) g.remote_urls.push_back(*shell::Glob::parse(p));
    return g;
}

TEST(AccessDecision, GrantSelectionOnAFixtureTable) {
    using enum shell::ExecutionContext;
    shell::AccessTable table;
    // A grant applies if either its window or its webview pattern matches: main with main-2 passes
    // by the webview, settings with x by the window, and main with main by neither, since main-*
    // needs the hyphen.
    table.allowed["plugin:box|by_webview"] = {grant(local, {"settings"}, {"main-*"})};
    // The pattern names no port, and the same host on port 444 is refused. A local page is refused
    // too: a remote grant doesn't cover it.
    table.allowed["plugin:box|partner"] = {grant(remote, {"main"}, {}, {"https://partner.example.org/*"})};
    // Two grants for one command, one for each kind of caller. A call gets just the one that fits,
    // hence 1 grant(s) in both cases.
    table.allowed["plugin:box|mixed"] = {grant(local, {"main"}, {}),
                                         grant(remote, {"main"}, {}, {"https://partner.example.org/*"})};
    table.allowed["plugin:box|denied"] = {grant(local, {"main"}, {})};
    // A denial wins over a grant for the same command: ma* matches main, so the allowed entry
    // above has no effect.
    table.denied["plugin:box|denied"] = {grant(local, {"ma*"}, {})};

    struct Case {
        std::string command;
        std::string page;
        std::string window;
        std::string webview;
        std::string expected;
    };
    const std::string local_page = "https://app.example.com/";
    const std::string partner = "https://partner.example.org/embed";
    const Case cases[] = {
        {"plugin:box|by_webview", local_page, "main", "main-2", "component box / by_webview with 1 grant(s)"},
        {"plugin:box|by_webview", local_page, "settings", "x", "component box / by_webview with 1 grant(s)"},
        {"plugin:box|by_webview", local_page, "main", "main",
         "rejected: Command plugin:box|by_webview not allowed by ACL"},
        {"plugin:box|partner", partner, "main", "main", "component box / partner with 1 grant(s)"},
        {"plugin:box|partner", "https://partner.example.org:444/embed", "main", "main",
         "rejected: Command plugin:box|partner not allowed by ACL"},
        {"plugin:box|partner", local_page, "main", "main", "rejected: Command plugin:box|partner not allowed by ACL"},
        {"plugin:box|partner", "https://other.example.org/", "main", "main",
         "rejected: Command plugin:box|partner not allowed by ACL"},
        {"plugin:box|mixed", local_page, "main", "main", "component box / mixed with 1 grant(s)"},
        {"plugin:box|mixed", partner, "main", "main", "component box / mixed with 1 grant(s)"},
        {"plugin:box|denied", local_page, "main", "main", "rejected: Command plugin:box|denied not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.page + " in " + c.window + "/" + c.webview);
        EXPECT_EQ(describe(decide(table, c.command, c.page, c.window, c.webview)), c.expected);
    }

    // The remote grant is the one handed on for a partner page.
    auto d = decide(table, "plugin:box|mixed", partner);
    ASSERT_TRUE(std::holds_alternative<decision::ToComponent>(d));
    // Both mixed calls are described with one grant, so only the context tells which was picked.
    EXPECT_EQ(std::get<decision::ToComponent>(d).grants[0].context, remote);
}

TEST(AccessDecision, DeclaredProgramCommandsAreChecked) {
    shell::AccessTable table;
    // With this flag set, program commands need a grant as component commands do: greet passes
    // from the local page alone, and show_context_menu is refused even there for want of an entry.
    // The channel fetch command is exempt and passes from a remote page without a grant.
    table.app_commands_declared = true;
    table.allowed["greet"] = {grant(shell::ExecutionContext::local, {"main"}, {})};
    const std::string fetch(shell::channel_fetch_command);
    struct Case {
        std::string command;
        std::string page;
        std::string expected;
    };
    const Case cases[] = {
        {"greet", "https://app.example.com/", "program greet"},
        {"greet", "https://other.example.org/", "rejected: Command greet not allowed by ACL"},
        {"show_context_menu", "https://app.example.com/", "rejected: Command show_context_menu not allowed by ACL"},
        {fetch, "https://other.example.org/", "program " + fetch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.page);
        EXPECT_EQ(describe(decide(table, c.command, c.page)), c.expected);
    }
}

}  // namespace
