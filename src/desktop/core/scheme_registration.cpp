/*
 * Makes this program the desktop's handler for a URL scheme, withdraws it and asks whether it is
 * in place. The handler file name ties the three operations together: register_scheme writes the
 * desktop entry under it and passes it to xdg-mime, unregister_scheme compares it with the entry
 * in mimeapps.list, and is_scheme_registered looks for it in xdg-mime's answer. An identity whose
 * executable has another file name therefore does not match an earlier registration. No result is
 * cached, so each operation reads the files or runs the tools anew.
 */
#include "desktop/core/scheme_registration.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "shell/base/glib_ptr.h"
#include "shell/base/process_image.h"
#include "shell/base/user_directories.h"
#include "startup/process_environment.h"

namespace quillmet::desktop {
namespace {

constexpr const char* kDesktopEntry = "Desktop Entry";
constexpr const char* kDefaultApplications = "Default Applications";

// File names may hold arbitrary bytes, but key files are UTF-8; invalid bytes become replacement
// characters here.
std::string make_valid(std::string_view text) {
    shell::GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid.get();
}

std::string mime_type(std::string_view scheme) {
    return "x-scheme-handler/" + std::string(scheme);
}

// An empty variable counts as unset, so an empty APPIMAGE falls back to the executable path in
// register_scheme.
std::optional<std::string> env(const char* name) {
    const char* value = g_getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

shell::Result<std::string> user_dir(shell::UserDirectory which, const char* what) {
    if (auto dir = shell::user_directory(which)) return *dir;
    return shell::fail(std::string("Could not determine the user's ") + what + " directory");
}

// An absent group, an absent key and a value that cannot be decoded all come back as nullopt.
std::optional<std::string> string_value(GKeyFile* file, const char* group, const char* key) {
    shell::GCharPtr value(g_key_file_get_string(file, group, key, nullptr));
    if (!value) return std::nullopt;
    return std::string(value.get());
}

shell::Result<void> write_key_file(GKeyFile* file, const std::string& path) {
    gsize length = 0;
    shell::GCharPtr data(g_key_file_to_data(file, &length, nullptr));
    shell::GErrorPtr error;
    // The consistent mode leaves either the old or the new content after a crash, not a mixture. A
    // newly created file gets 0666 reduced by the umask.
    if (!g_file_set_contents_full(path.c_str(), data.get(), static_cast<gssize>(length), G_FILE_SET_CONTENTS_CONSISTENT,
                                  0666, shell::out_ptr(error))) {
        return shell::fail("Failed to write " + path + ": " + error->message);
    }
    return {};
}

shell::Result<std::string> run_os_command(const std::vector<std::string>& command, bool capture) {
    std::vector<char*> argv;
    // The argument vector needs writable pointers, so they point into this copy, which has to
    // outlive the spawn call.
    std::vector<std::string> strings = command;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    shell::GCharPtr output;
    shell::GErrorPtr error;
    auto flags =
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL | (capture ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL));
    startup::ChildEnvironment environment;
    // Waits for the command to end. Only a failure to run it becomes an error: no wait status is
    // requested, so a non-zero exit returns like any other.
    if (!g_spawn_sync(nullptr, argv.data(), environment.envp(), flags, nullptr, nullptr,
                      capture ? static_cast<char**>(shell::out_ptr(output)) : nullptr, nullptr, nullptr,
                      shell::out_ptr(error))) {
        // No log sink is installed in this program; the text travels with the error.
        return shell::fail("Failed to run OS command `" + command.front() + "`: " + error->message);
    }
    return output ? std::string(output.get()) : std::string();
}

// Updates an existing entry; false when nothing had to change or the file is
// not a desktop entry at all.
bool update_entry(GKeyFile* file, const std::string& mime, const std::string& exec) {
    if (!g_key_file_has_group(file, kDesktopEntry)) return false;

    // The old list is read before the key is removed, because the new value is built from it. An
    // entry without MimeType behaves like one with an empty list and ends up as the new type
    // followed by ";".
    std::string old_mime = string_value(file, kDesktopEntry, "MimeType").value_or("");
    g_key_file_remove_key(file, kDesktopEntry, "MimeType", nullptr);
    shell::GStrvPtr parts(g_strsplit(old_mime.c_str(), ";", -1));
    bool listed = false;
    // Whole parts are compared, so x-scheme-handler/ab does not pass for x-scheme-handler/a.
    for (char** part = parts.get(); *part; ++part) listed = listed || mime == *part;
    bool mime_changed = !listed;
    // A new type goes in front and the rest stays: adding x-scheme-handler/b to
    // "x-scheme-handler/a;" gives "x-scheme-handler/b;x-scheme-handler/a;".
    g_key_file_set_string(file, kDesktopEntry, "MimeType", listed ? old_mime.c_str() : (mime + ";" + old_mime).c_str());

    auto old_exec = string_value(file, kDesktopEntry, "Exec");
    g_key_file_remove_key(file, kDesktopEntry, "Exec", nullptr);
    g_key_file_set_string(file, kDesktopEntry, "Exec", exec.c_str());
    // An absent Exec differs from every string, so it counts as a change too.
    return mime_changed || old_exec != exec;
}

}  // namespace

shell::Result<HandlerIdentity> current_handler_identity(std::string product_name) {
    // The kernel's name for the image, not a resolved file: that one exists
    // no more once an update has replaced the program in place.
    auto exe = shell::process_image_link();
    if (!exe) return shell::fail("Failed to determine the executable path: " + exe.error().message);
    return HandlerIdentity{*exe, env("APPIMAGE"), std::move(product_name)};
}

std::string handler_file_name(const HandlerIdentity& identity) {
    // Only the last path component counts, so /opt/quill and /usr/bin/quill both give
    // quill-handler.desktop. The AppImage path affects Exec alone, not this name.
    return make_valid(std::filesystem::path(identity.executable_path).filename().string()) + "-handler.desktop";
}

shell::Result<std::string> user_data_dir() {
    return user_dir(shell::UserDirectory::data, "data");
}
shell::Result<std::string> user_config_dir() {
    return user_dir(shell::UserDirectory::config, "configuration");
}

shell::Result<void> register_scheme(std::string_view scheme, const HandlerIdentity& identity) {
    std::string handler = handler_file_name(identity);
    // The desktop replaces %u with a single URL, which fits take_launch_link's demand for exactly
    // one argument.
    std::string exec = make_valid(identity.appimage.value_or(identity.executable_path)) + " %u";
    auto data = user_data_dir();
    if (!data) return std::unexpected(data.error());
    std::string target_dir = std::filesystem::path(*data) / "applications";
    // Succeeds when the directory already exists, so repeated registration passes through here
    // without harm.
    if (g_mkdir_with_parents(target_dir.c_str(), 0777) != 0)
        return shell::fail("Failed to create " + target_dir + ": " + g_strerror(errno));
    std::string path = std::filesystem::path(target_dir) / handler;
    std::string mime = mime_type(scheme);

    shell::GKeyFilePtr file(g_key_file_new());
    // An existing entry is written back whole, so comments and translated keys have to be loaded
    // or they would be lost.
    auto flags = GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (g_key_file_load_from_file(file.get(), path.c_str(), flags, nullptr)) {
        if (update_entry(file.get(), mime, exec))
            if (auto written = write_key_file(file.get(), path); !written) return written;
    } else {
        // Missing or unreadable: start afresh. GKeyFile escapes what a path
        // could smuggle into the entry (a line feed would add keys).
        shell::GKeyFilePtr fresh(g_key_file_new());
        std::string name = identity.product_name.empty() ? handler : identity.product_name;
        g_key_file_set_string(fresh.get(), kDesktopEntry, "Type", "Application");
        g_key_file_set_string(fresh.get(), kDesktopEntry, "Name", name.c_str());
        g_key_file_set_string(fresh.get(), kDesktopEntry, "Exec", exec.c_str());
        g_key_file_set_string(fresh.get(), kDesktopEntry, "Terminal", "false");
        g_key_file_set_string(fresh.get(), kDesktopEntry, "MimeType", mime.c_str());
        // Keeps the entry out of application menus while it can still serve as a handler.
        g_key_file_set_string(fresh.get(), kDesktopEntry, "NoDisplay", "true");
        if (auto written = write_key_file(fresh.get(), path); !written) return written;
    }

    // Both tools run even if the entry needed no change, so each registration sets the default
    // again. They come after the write because they work from the entry on disk, and the database
    // update precedes the choice of default.
    if (auto run = run_os_command({"update-desktop-database", target_dir}, false); !run)
        return std::unexpected(run.error());
    if (auto run = run_os_command({"xdg-mime", "default", handler, mime}, false); !run)
        return std::unexpected(run.error());
    return {};
}

shell::Result<void> unregister_scheme(std::string_view scheme, const HandlerIdentity& identity) {
    auto config = user_config_dir();
    if (!config) return std::unexpected(config.error());
    std::string path = std::filesystem::path(*config) / "mimeapps.list";
    shell::GKeyFilePtr file(g_key_file_new());
    shell::GErrorPtr error;
    auto flags = GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    // An absent mimeapps.list is a failure here, unlike an absent desktop entry in
    // register_scheme.
    if (!g_key_file_load_from_file(file.get(), path.c_str(), flags, shell::out_ptr(error))) {
        return shell::fail("Failed to read " + path + ": " + error->message);
    }
    std::string mime = mime_type(scheme);
    // Only an exact match is dropped, so another program's default stays, and so does a value
    // listing several handlers. The desktop entry itself is left on disk.
    if (string_value(file.get(), kDefaultApplications, mime.c_str()) == handler_file_name(identity))
        g_key_file_remove_key(file.get(), kDefaultApplications, mime.c_str(), nullptr);
    return write_key_file(file.get(), path);
}

shell::Result<bool> is_scheme_registered(std::string_view scheme, const HandlerIdentity& identity) {
    auto output = run_os_command({"xdg-mime", "query", "default", mime_type(scheme)}, true);
    if (!output) return std::unexpected(output.error());
    // A search, not a comparison, because the captured output still carries its line end. With no
    // default set the output is empty and the answer is false.
    return make_valid(*output).find(handler_file_name(identity)) != std::string::npos;
}

}  // namespace quillmet::desktop
