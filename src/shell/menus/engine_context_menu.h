#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/menus/menu.h"

namespace shell {

class WebviewWindow;

// The engine's own context menu, about to open on a webview.
struct EngineContextMenu {
    // On an editable field or on selected text: the engine's spelling guesses
    // for a misspelt word and a separator, then those of Cut, Copy, Paste and
    // Select All that the engine offers there, each acting on the page.
    // Empty anywhere else.
    std::vector<MenuEntry> text_editing;
};

// `handler` is asked each time the engine would show its own context menu in
// `window`; the engine's menu is shown only when it answers false. One
// handler a window.
void on_engine_context_menu(WebviewWindow& window, std::function<bool(const EngineContextMenu&)> handler);

// "&" doubled, so that a word from the page shows as it is and marks no mnemonic.
std::string literal_label(const std::string& text);

}  // namespace shell
