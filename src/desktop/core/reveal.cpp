/*
 * Asks the desktop over D-Bus to show files in its file manager. reveal_items_in_dir first
 * resolves each path, then opens a bus connection of its own, tries the file manager's ShowItems
 * with all items, and turns to the portal with the first one if that call fails. The outcome is
 * the portal's when it was needed, and success otherwise.
 */
#include "desktop/core/reveal.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/unique_fd.h"

namespace quillmet::desktop {
namespace {

// Applies to each call separately, so a reveal in which both ShowItems and the portal time out
// blocks for about 50 seconds.
constexpr int kRevealTimeoutMs = 25000;

shell::Result<void> bus_error(const shell::GErrorPtr& error) {
    return shell::fail(error ? error->message : "D-Bus call failed");
}

// Reports only whether an answer came. The error is dropped because the caller reacts to each
// failure alike, by trying the portal.
bool show_items(GDBusConnection* connection, const std::vector<std::string>& uris) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
    shell::GVariantPtr reply(
        g_dbus_connection_call_sync(connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &list, ""),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs, nullptr, nullptr));
    return reply != nullptr;
}

// The portal takes the directory as a file descriptor: OpenDirectory(s
// parent_window, h fd, a{sv} options) -> (o handle).
shell::Result<void> portal_open_directory(GDBusConnection* connection, const std::string& path) {
    // O_PATH yields a descriptor that merely identifies the file, so no read permission on the
    // file itself is needed.
    shell::UniqueFd fd(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return shell::fail(std::strerror(errno));
    auto fds = shell::GObjectPtr<GUnixFDList>::adopt(g_unix_fd_list_new());
    shell::GErrorPtr error;
    // The list keeps a duplicate of the descriptor.
    int index = g_unix_fd_list_append(fds.get(), fd.get(), shell::out_ptr(error));
    fd.reset();
    if (index < 0) return bus_error(error);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // The "h" argument is an index into the descriptor list, not a descriptor number: the single
    // append above gives 0, and the descriptor itself travels beside the message.
    shell::GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.OpenURI", "OpenDirectory",
        g_variant_new("(sh@a{sv})", "", index, g_variant_builder_end(&options)), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs, fds.get(), nullptr, nullptr, shell::out_ptr(error)));
    if (!reply) return bus_error(error);
    return {};
}

}  // namespace

shell::Result<void> reveal_items_in_dir(const std::vector<std::string>& paths) {
    if (paths.empty()) return shell::fail("No paths to reveal");
    std::vector<std::string> canonical;
    // Resolving needs an existing file, so one path that is gone fails the whole call before the
    // bus is contacted. It also makes relative paths absolute, which g_filename_to_uri requires.
    for (const auto& path : paths) {
        std::error_code error;
        auto resolved = std::filesystem::canonical(path, error);
        if (error) return shell::fail(error.message());
        canonical.push_back(resolved.string());
    }

    shell::GErrorPtr error;
    shell::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, shell::out_ptr(error)));
    if (!address) return bus_error(error);
    // Not the process-wide connection from g_bus_get: this one is closed at the end, which would
    // cut off other users of a shared one.
    auto connection = shell::GObjectPtr<GDBusConnection>::adopt(
        g_dbus_connection_new_for_address_sync(address.get(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, shell::out_ptr(error)));
    if (!connection) return bus_error(error);

    std::vector<std::string> uris;
    for (const auto& path : canonical) {
        shell::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
        if (!uri) return shell::fail("Failed to convert path to file:// url");
        uris.emplace_back(uri.get());
    }

    // Starts out as success, so an answer from ShowItems needs no further step.
    shell::Result<void> result;
    if (!show_items(connection.get(), uris)) result = portal_open_directory(connection.get(), canonical.front());
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    return result;
}

}  // namespace quillmet::desktop
