/*
 * Turns the menu WebKit is about to open on a right-click into the shell's own menu entries and
 * lets a handler decide whether WebKit's menu still opens. The "context-menu" signal leads to
 * on_context_menu, which has text_editing_entries read the engine's items and passes the result to
 * the handler. The entries carry their own hold on the view, so they do not depend on the engine's
 * menu once built. The handler is stored on the view itself, where a later registration replaces
 * it without a second signal connection.
 */
#include "shell/menus/engine_context_menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"
#include "shell/bridge/script_text.h"
#include "shell/embedded_files.h"
#include "shell/window/webview_window.h"

namespace shell {
namespace {

// A world of its own, so that nothing the page has redefined takes part.
constexpr const char* kEditingWorld = "shell-editing";
constexpr const char* kHandlerKey = "shell-engine-context-menu";
// The script that puts a spelling guess in place of the word, and where the guess goes.
constexpr std::string_view kSpellingScript = "spelling_replacement.js";
constexpr std::string_view kGuessPlaceholder = "GUESS";

using Handler = std::function<bool(const EngineContextMenu&)>;
using SharedView = std::shared_ptr<GObjectPtr<WebKitWebView>>;

// Each item acts on the view it was made for, whichever widget has the focus by then.
ActionItem editing_item(const SharedView& view, StandardItem item, const char* command) {
    // `command` is kept as a bare pointer, so it must be a string with static lifetime, as the
    // WebKit command macros are.
    return ActionItem{standard_item_label(item),
                      [view, command] { webkit_web_view_execute_editing_command(view->get(), command); }};
}

// Returns a copy, since the label belongs to the action; empty when the item has no action or no
// label.
std::string item_label(WebKitContextMenuItem* item) {
    // The engine gives a stock item's title only through its GtkAction.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    const char* label = action ? gtk_action_get_label(action) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return label ? label : "";
}

// An item without a GAction has nothing to say it is disabled, so it counts as enabled.
bool item_enabled(WebKitContextMenuItem* item) {
    GAction* action = webkit_context_menu_item_get_gaction(item);
    return !action || g_action_get_enabled(action);
}

// One pass over the engine's items collects the guesses in the engine's order and only marks the
// editing commands found. Those are added afterwards in the order of kEditing, wherever the engine
// had placed them.
std::vector<MenuEntry> text_editing_entries(WebKitWebView* web_view, WebKitContextMenu* menu,
                                            WebKitHitTestResult* hit) {
    if (!webkit_hit_test_result_context_is_editable(hit) && !webkit_hit_test_result_context_is_selection(hit))
        return {};
    // One holder shared by all the entries: std::function needs captures it can copy, and copying
    // an action then copies only a shared_ptr.
    auto view = std::make_shared<GObjectPtr<WebKitWebView>>(GObjectPtr<WebKitWebView>::ref(web_view));
    struct Editing {
        WebKitContextMenuAction action;
        StandardItem item;
        const char* command;
    };
    static constexpr Editing kEditing[] = {
        {WEBKIT_CONTEXT_MENU_ACTION_CUT, StandardItem::cut, WEBKIT_EDITING_COMMAND_CUT},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY, StandardItem::copy, WEBKIT_EDITING_COMMAND_COPY},
        {WEBKIT_CONTEXT_MENU_ACTION_PASTE, StandardItem::paste, WEBKIT_EDITING_COMMAND_PASTE},
        {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, StandardItem::select_all, WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    std::vector<MenuEntry> guesses;
    // Runs parallel to kEditing: offered[i] belongs to kEditing[i].
    bool offered[std::size(kEditing)] = {};
    for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
        WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
        if (action == WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS) {
            std::string guess = item_label(item);
            if (guess.empty()) continue;
            // The guess goes in as a JSON string, quoted and escaped, so that a quote or backslash
            // in it cannot end the string within the script.
            std::string script = fill_script(kSpellingScript, embedded::shell_menus_spelling_replacement_js(),
                                             {{kGuessPlaceholder, nlohmann::json(guess).dump()}});
            // The action owns its copy of the script, as it runs long after this loop. No callback
            // is given, so the outcome of the script is not reported.
            guesses.emplace_back(ActionItem{literal_label(guess), [view, script] {
                                                webkit_web_view_evaluate_javascript(
                                                    view->get(), script.c_str(), static_cast<gssize>(script.size()),
                                                    kEditingWorld, nullptr, nullptr, nullptr, nullptr);
                                            }});
            continue;
        }
        // Those the engine offers, and enables, here.
        for (std::size_t i = 0; i < std::size(kEditing); ++i)
            if (action == kEditing[i].action && item_enabled(item)) offered[i] = true;
    }
    std::vector<MenuEntry> out = std::move(guesses);
    // With two guesses and Copy offered the list becomes guess, guess, separator, Copy; without
    // guesses it starts at the first command.
    if (!out.empty()) out.emplace_back(Separator{});
    for (std::size_t i = 0; i < std::size(kEditing); ++i)
        if (offered[i]) out.emplace_back(editing_item(view, kEditing[i].item, kEditing[i].command));
    // Guesses alone (no editing command applies) end with no separator of their own.
    if (!out.empty() && std::holds_alternative<Separator>(out.back())) out.pop_back();
    return out;
}

gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                         const Handler& handler) {
    // Lives only for this call: a handler that opens a menu later has to copy the entries. With no
    // handler set the answer is false, and the engine's menu opens.
    EngineContextMenu request{text_editing_entries(view, menu, hit)};
    return handler && handler(request);
}

}  // namespace

// The counterpart of to_gtk_label, which folds the pair again: "R&D" becomes "R&&D" here and "R&D"
// in the GTK label.
std::string literal_label(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += '&';
        out += c;
    }
    return out;
}

void on_engine_context_menu(WebviewWindow& window, std::function<bool(const EngineContextMenu&)> handler) {
    // Filled on a right-click only: checked now, at start.
    require_placeholder(kSpellingScript, embedded::shell_menus_spelling_replacement_js(), kGuessPlaceholder);
    if (!window.alive()) return;
    GObject* view = G_OBJECT(window.webview());
    // The signal handler keeps a pointer to this same Handler object, so assigning to it is
    // enough; connecting again would ask twice for each click.
    if (auto* old = static_cast<Handler*>(g_object_get_data(view, kHandlerKey))) {
        *old = std::move(handler);
        return;
    }
    // The view's data owns the handler and outlives the view's own handlers.
    auto* stored = new Handler(std::move(handler));
    g_object_set_data_full(view, kHandlerKey, stored, [](gpointer data) { delete static_cast<Handler*>(data); });
    WebKitWebView* web_view = window.webview();
    // The view is captured as a plain pointer: a counted reference held by the view's own signal
    // handler would keep the view alive for good.
    connect<gboolean(WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*)>(
        web_view, "context-menu",
        [web_view, stored](WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit) {
            return on_context_menu(web_view, menu, hit, *stored);
        })
        .release();
}

}  // namespace shell
