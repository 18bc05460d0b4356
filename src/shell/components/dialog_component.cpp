/*
 * Opens native message dialogs and file choosers for pages. `handle` picks the variant from the
 * command, then `message` or `file` turns the arguments into a request and rejects the call if one
 * cannot be read, before any dialog is shown. The answer comes from the callback handed to the
 * dialog service, so true from `handle` says that the command was taken, not that the user has
 * answered.
 */
#include "shell/components/dialog_component.h"

#include "shell/core/app.h"
#include "shell/embedded_files.h"
#include "shell/services/dialogs.h"

namespace shell {
namespace {

using nlohmann::json;

// A missing or null `kind` counts as `info`. Names are matched exactly, so `Error` is refused with
// a text that quotes it.
Result<MessageKind> kind_arg(const Invocation& call) {
    auto kind = call.optional_string_arg("kind");
    if (!kind) return std::unexpected(kind.error());
    std::string value = kind->value_or("info");
    if (value == "info") return MessageKind::info;
    if (value == "warning") return MessageKind::warning;
    if (value == "error") return MessageKind::error;
    return fail(
        call.invalid_args("kind", "unknown variant `" + value + "`, expected one of `info`, `warning`, `error`"));
}

Result<MessageDialogRequest> message_request(const Invocation& call, MessageButtons buttons) {
    auto message = call.string_arg("message");
    if (!message) return std::unexpected(message.error());
    auto request = new_message_dialog(*call.app, std::move(*message));
    request.set_buttons(buttons);
    auto title = call.optional_string_arg("title");
    if (!title) return std::unexpected(title.error());
    // The outer check was for a failed read; this one asks whether the page gave a title at all.
    // Without one the request keeps the title `new_message_dialog` left it with.
    if (*title) request.set_title(std::move(**title));
    auto kind = kind_arg(call);
    if (!kind) return std::unexpected(kind.error());
    request.set_kind(*kind);
    auto ok_label = call.optional_string_arg("okLabel");
    if (!ok_label) return std::unexpected(ok_label.error());
    request.ok_label = *ok_label;
    auto cancel_label = call.optional_string_arg("cancelLabel");
    if (!cancel_label) return std::unexpected(cancel_label.error());
    // A dialog with a lone OK button drops the cancel label, though a label of the wrong type has
    // already failed the call by now.
    if (buttons != MessageButtons::ok) request.cancel_label = *cancel_label;
    return request;
}

// One malformed entry refuses the whole list, so no partial set of filters gets through.
// `[{"name": "Images", "extensions": ["png", "jpg"]}]` gives one filter with two extensions; an
// absent, null or empty list gives none.
Result<std::vector<FileFilter>> filters_arg(const Invocation& call) {
    std::vector<FileFilter> filters;
    auto it = call.args.find("filters");
    if (it == call.args.end() || it->is_null()) return filters;
    auto refuse = [&] {
        return fail(call.invalid_args("filters", "expected a sequence of {name, extensions} objects"));
    };
    if (!it->is_array()) return refuse();
    for (const auto& entry : *it) {
        // `contains` has to come before each lookup: `entry` is const, and `[]` on a const JSON
        // object must not be used with a key it lacks.
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
            !entry.contains("extensions") || !entry["extensions"].is_array())
            return refuse();
        FileFilter filter{entry["name"].get<std::string>(), {}};
        for (const auto& extension : entry["extensions"]) {
            if (!extension.is_string()) return refuse();
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

Result<FileDialogRequest> file_request(const Invocation& call, FileDialogRequest::Mode mode) {
    FileDialogRequest request;
    request.mode = mode;
    auto title = call.optional_string_arg("title");
    if (!title) return std::unexpected(title.error());
    request.title = title->value_or("");
    auto path = call.optional_string_arg("defaultPath");
    if (!path) return std::unexpected(path.error());
    request.default_path = *path;
    auto filters = filters_arg(call);
    if (!filters) return std::unexpected(filters.error());
    request.filters = std::move(*filters);
    // These two arguments are read for open dialogs only; in a save call they are ignored, even
    // when they have the wrong type.
    if (mode == FileDialogRequest::Mode::open) {
        auto multiple = call.optional_bool_arg("multiple");
        if (!multiple) return std::unexpected(multiple.error());
        request.multiple = multiple->value_or(false);
        auto directory = call.optional_bool_arg("directory");
        if (!directory) return std::unexpected(directory.error());
        request.directory = directory->value_or(false);
    }
    return request;
}

// The page's dialogs run on the main thread without blocking it; the call is
// answered when the user is done.
class DialogComponent : public Component {
public:
    std::string_view name() const override { return "dialog"; }

    bool handle(const Invocation& call) override {
        if (call.command == "message") {
            message(call, MessageButtons::ok);
        } else if (call.command == "confirm") {
            message(call, MessageButtons::ok_cancel);
        } else if (call.command == "ask") {
            message(call, MessageButtons::yes_no);
        } else if (call.command == "open") {
            file(call, FileDialogRequest::Mode::open);
        } else if (call.command == "save") {
            file(call, FileDialogRequest::Mode::save);
        } else {
            return false;
        }
        return true;
    }

private:
    static void message(const Invocation& call, MessageButtons buttons) {
        auto request = message_request(call, buttons);
        if (call.reject_if_failed(request)) return;
        // The callback captures the call by value, since the reference may no longer be valid when
        // the user answers. The copy shares the responder, so it still answers the same call.
        show_message_dialog(*request, [call](bool answer) { call.resolve(answer); });
    }

    static void file(const Invocation& call, FileDialogRequest::Mode mode) {
        auto request = file_request(call, mode);
        if (call.reject_if_failed(request)) return;
        // Copied out because `request` is local to this function and may be gone when the callback
        // runs.
        bool many = request->multiple;
        show_file_dialog(*request, [call, many](std::vector<std::string> paths) {
            // No paths are answered with null in either case. With `multiple`, a single choice is
            // still a list, `["/a"]`; without it the page gets the bare string `"/a"`.
            if (paths.empty()) return call.resolve(nullptr);
            if (many) return call.resolve(json(paths));
            call.resolve(paths.front());
        });
    }
};

}  // namespace

std::unique_ptr<Component> make_dialog_component() {
    return std::make_unique<DialogComponent>();
}

// The text is built anew on each call, so one embedded script can serve bridges with different
// global names.
std::string dialog_page_script(const std::string& bridge_global) {
    return with_bridge_global(std::string(embedded::shell_components_dialog_js()), bridge_global);
}

}  // namespace shell
