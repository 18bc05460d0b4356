#pragma once

#include <chrono>
#include <functional>

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

class App;
class WebviewWindow;

// How long a page may take to answer a close before it is closed anyway.
inline constexpr std::chrono::seconds kPageAnswerLimit{5};

// Shows a page's "leave this page?" question (its beforeunload handler) as a
// dialog over the page's window.
void confirm_leaving_in_dialog(WebKitWebView* view);

// Asks the page in `view` to close, which runs its beforeunload handler.
// `done(true)` once it agreed, or did not answer within the limit;
// `done(false)` when the user chose to stay. Main thread only.
void ask_page_to_close(WebKitWebView* view, std::function<void(bool closed)> done);

// A configured window's close (window manager, Window → Close Window) asks
// its pages, those of its popups and, for the last window, running downloads
// before the window goes.
void close_through_page(App& app, WebviewWindow& window);

// Asks every page of the application, then running downloads; `done(true)`
// when all agreed. Main thread only.
void close_all_pages(App& app, std::function<void(bool closed)> done);

}  // namespace shell
