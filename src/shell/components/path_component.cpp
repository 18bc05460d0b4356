/*
 * Answers a page's path questions by handing string arguments to `path_ops` and returning the
 * result. `handle` groups the commands by the arguments they take, and each group has one static
 * method that reads the arguments, rejects the call at the first bad one and then picks the
 * operation by the command name again. No state is kept between calls. An unknown command gives
 * false.
 */
#include <glib.h>

#include "shell/base/glib_ptr.h"
#include "shell/components/components.h"
#include "shell/core/app.h"
#include "shell/core/path_ops.h"

namespace shell {
namespace {

class PathComponent : public Component {
public:
    std::string_view name() const override { return "path"; }
    bool handle(const Invocation& call) override {
        if (call.command == "resolve_directory") {
            resolve_directory(call);
        } else if (call.command == "resolve" || call.command == "join") {
            resolve_or_join(call);
        } else if (call.command == "normalize" || call.command == "dirname" || call.command == "extname" ||
                   call.command == "basename" || call.command == "is_absolute") {
            one_path(call);
        } else {
            return false;
        }
        return true;
    }

private:
    static void resolve_directory(const Invocation& call) {
        auto directory = call.optional_uint_arg("directory");
        // A value that cannot be read, a missing one and one out of range share one message. The
        // range check has to come before the cast to `BaseDirectory` below.
        if (!directory || !*directory || **directory < 1 || **directory > 23)
            return call.reject(call.invalid_args("directory", "expected a base directory number from 1 to 23"));
        auto base = path_ops::resolve_directory(path_ops::BaseDirectory(**directory), call.app->context().identifier);
        if (call.reject_if_failed(base)) return;
        auto sub = call.optional_string_arg("path");
        if (call.reject_if_failed(sub)) return;
        // A missing or empty `path` answers the base itself, without a pass through `join`.
        call.resolve(*sub && !(*sub)->empty() ? path_ops::join({*base, **sub}) : *base);
    }

    static void resolve_or_join(const Invocation& call) {
        auto parts = call.string_list_arg("paths");
        if (call.reject_if_failed(parts)) return;
        if (call.command == "join") return call.resolve(path_ops::join(*parts));
        // Only `resolve` needs the working directory. GLib returns a newly allocated string, which
        // `GCharPtr` frees.
        GCharPtr cwd(g_get_current_dir());
        call.resolve(path_ops::resolve(*parts, cwd.get()));
    }

    static void one_path(const Invocation& call) {
        auto path = call.string_arg("path");
        if (call.reject_if_failed(path)) return;
        if (call.command == "normalize") return call.resolve(path_ops::normalize(*path));
        if (call.command == "is_absolute") return call.resolve(path_ops::is_absolute(*path));
        if (call.command == "dirname") return call.respond(path_ops::dirname(*path));
        if (call.command == "extname") return call.respond(path_ops::extname(*path));
        auto ext = call.optional_string_arg("ext");
        if (call.reject_if_failed(ext)) return;
        // What is left here is `basename`, the one command that reads `ext`. The view points into
        // `ext`, which outlives the call.
        call.respond(path_ops::basename(*path, *ext ? std::optional<std::string_view>(**ext) : std::nullopt));
    }
};

}  // namespace

std::unique_ptr<Component> make_path_component() {
    return std::make_unique<PathComponent>();
}

}  // namespace shell
