#pragma once

#include <optional>
#include <string>

namespace shell {

class WebviewWindow;

// The largest number of matches counted; more reads "More than 1000 matches".
inline constexpr unsigned kFindMaxMatches = 1000;

// Opens the window's find bar above its webview (made at its first use) and
// puts the focus in its entry, the last search's text selected. Typing
// searches as it goes; Enter and Shift+Enter go to the next and previous
// match; Escape closes the bar and gives the focus back to the page.
void open_find_bar(WebviewWindow& window);

// What the find bar shows.
struct FindBarView {
    bool open = false;
    std::string text;     // the entry's text
    std::string matches;  // "3 matches", "1 match", "No matches", or empty
    bool entry_focused = false;
};
// Nothing when the window has not opened its find bar yet.
std::optional<FindBarView> find_bar_view(const WebviewWindow& window);

// The words for a count from the engine (G_MAXUINT: more than the limit).
std::string match_count_text(unsigned count);

}  // namespace shell
