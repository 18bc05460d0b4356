#pragma once

#include <cstddef>
#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

class App;

// What a finished download offers; the application gives the desktop's ways
// of doing it as managed state. Called on a worker.
struct DownloadActions {
    std::function<void(const std::string& path)> open;
    std::function<void(const std::string& path)> show_in_folder;
};

// Every download of `context`'s web views goes to the download directory
// under a safe, free name, with its progress and outcome shown in the window
// it came from.
void attach_downloads(App& app, WebKitWebContext* context);

// Main-frame responses that `view` cannot show (and attachments) become downloads.
void download_unshowable_responses(WebKitWebView* view);

std::size_t running_downloads();

// With downloads running, asks over `parent` whether to stop them; on yes
// they are cancelled (their files removed) before `done(true)`.
void confirm_cancelling_downloads(GtkWindow* parent, std::function<void(bool cancelled)> done);

}  // namespace shell
