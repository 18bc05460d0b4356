#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/base/error.h"

namespace shell {

class App;

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };

// A message dialog as the flow and the page describe it. It always stands on
// its own: no parent window.
struct MessageDialogRequest {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::info;
    MessageButtons buttons = MessageButtons::ok;
    // Replace GTK's stock labels of the accepting and the refusing button.
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
    // Dialogs of one piece of work share a group, so that it can bring them forward.
    std::string group;

    MessageDialogRequest& set_title(std::string value) {
        title = std::move(value);
        return *this;
    }
    MessageDialogRequest& set_kind(MessageKind value) {
        kind = value;
        return *this;
    }
    MessageDialogRequest& set_buttons(MessageButtons value) {
        buttons = value;
        return *this;
    }
    MessageDialogRequest& set_group(std::string value) {
        group = std::move(value);
        return *this;
    }
};

// Titled with the product name, kind info, OK alone.
MessageDialogRequest new_message_dialog(const App& app, std::string message);

// Main thread: shows the dialog and returns at once. `on_answer` runs once on
// the main thread: true for OK or Yes, false for Cancel, No or a closed window.
void show_message_dialog(const MessageDialogRequest& request, std::function<void(bool)> on_answer);

// Any thread but the main one: hands the dialog to the main thread and waits
// for the answer. The main thread cannot wait for itself, so there it fails.
Result<bool> show_and_wait(const MessageDialogRequest& request);

// Any thread: raises the open dialogs of `group` above other windows, the
// latest one last so that it takes input.
void present_dialogs(const std::string& group);

// A dialog saying that work is under way, asked for from a worker. It shows
// only if the work outlasts `delay` (a quick answer should not flash a window)
// and goes when the handle does. Closing it with the window manager hides it;
// `present_dialogs` shows it again. With `on_cancel` it has a Cancel button,
// which calls it on the main thread; without, no button.
class BusyDialog {
public:
    BusyDialog(MessageDialogRequest request, std::chrono::milliseconds delay, std::function<void()> on_cancel = {});
    ~BusyDialog();
    BusyDialog(const BusyDialog&) = delete;
    BusyDialog& operator=(const BusyDialog&) = delete;

    struct Shown;

private:
    std::shared_ptr<Shown> shown_;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct FileDialogRequest {
    enum class Mode { open, save } mode = Mode::open;
    std::string title;
    std::optional<std::string> default_path;
    bool multiple = false;
    bool directory = false;
    std::vector<FileFilter> filters;
};

// Main thread: shows the desktop's file chooser and returns at once.
// `on_answer` gets the chosen paths, empty when the user cancelled.
void show_file_dialog(const FileDialogRequest& request, std::function<void(std::vector<std::string>)> on_answer);

}  // namespace shell
