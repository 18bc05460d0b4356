/*
 * Leads the user through an update: check, offer, download, install and the question about
 * restarting. check_for_updates admits one flow at a time and run_flow does the steps, its dialogs
 * sharing one group so that a second activation can raise them. A failed check, download or
 * installation is both shown in a dialog and returned as an error. A successful installation is
 * remembered under installed_mutex, so a later flow can go straight to the restart question.
 * install_exclusively also serves callers outside the flow, which is why it has its own lock.
 */
#include "update/flow.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "shell/shell.h"
#include "update/core/deb_install.h"
#include "update/core/download.h"
#include "update/core/install.h"
#include "update/updater_component.h"

namespace quillmet::update {
namespace {

using shell::BusyDialog;
using shell::MessageButtons;
using shell::MessageKind;
using shell::new_message_dialog;
using shell::present_dialogs;
using shell::show_and_wait;
using shell::show_message_dialog;

// Flows may run side by side; each line reaches the console whole and at once.
void print_line(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The dialogs of the menu's flow; a second "Check for Updates…" raises them.
const std::string kFlowDialogs = "check_for_updates";

// Shown and not waited for: the console line follows at once.
void show_failure(shell::App& app, const std::string& title, std::string message) {
    auto request = new_message_dialog(app, std::move(message))
                       .set_title(title)
                       .set_kind(MessageKind::error)
                       .set_group(kFlowDialogs);
    // The request is captured by value because the callback may run after this function has
    // returned.
    shell::run_on_main([request] { show_message_dialog(request, [](bool) {}); });
}

// A check the user started and that failed is told in a dialog as well as on
// the console, which a desktop launch discards.
shell::Result<void> report_check_failure(shell::App& app, const shell::Error& error) {
    show_failure(app, "Update Check Failed", "Quillmet could not check for updates: " + error.message + ".");
    return std::unexpected(error);
}

// After the user accepted the update. The hint is given only where it can help.
shell::Result<void> report_failure(shell::App& app, const shell::Error& error, bool installing,
                                   const std::optional<std::string>& kept_package, bool package_managed,
                                   const std::string& install_path) {
    // `installing` picks the wording: before the installer starts nothing on disk has changed, and
    // the message can say so.
    std::string message = installing ? "The update could not be installed: " + error.message + "."
                                     : "The update could not be downloaded and verified: " + error.message +
                                           ".\n\nNothing was changed. Try again later with Check for Updates…";
    std::optional<std::string> unfinished;
    // The hints go from most to least specific: a half-finished package installation, then the
    // kept package file, then general advice for copies that are not package-managed. A
    // package-managed copy with neither of the first two gets the bare error.
    if (installing && package_managed) unfinished = unfinished_package_installation(install_path, {});
    if (unfinished)
        message += "\n\n" + *unfinished;
    else if (installing && kept_package)
        message += "\n\nInstall the package with your software manager: " + *kept_package;
    else if (installing && !package_managed)
        message +=
            "\n\nTry again later with Check for Updates…, or install the new version from the Quillmet "
            "website.";
    show_failure(app, "Update Failed", std::move(message));
    return std::unexpected(error);
}

// The version this process installed and has not yet restarted into.
std::mutex installed_mutex;
std::optional<std::string> installed_version;

bool installed_but_not_running(const UpdateDescription& update, bool package_managed) {
    {
        // The inner block frees the lock before the package query below, so a slow query cannot
        // hold up another flow or the code that records an installation.
        std::lock_guard lock(installed_mutex);
        // An empty optional never equals a string, so this is false until something has been
        // installed.
        if (installed_version == update.version) return true;
    }
    // The first test knows just this process's own installations; asking for the package's version
    // also finds one made by another process.
    return package_managed && installed_package_version(update.install_path, {}) == update.version;
}

}  // namespace

shell::Result<UpdateClient> updater_client(shell::App& app, ClientOverrides overrides) {
    auto state = app.state().get<UpdaterState>();
    if (!state) return shell::fail("the updater component is not registered");
    // The running version must parse as SemVer, or no client is built.
    auto current = SemVer::parse(app.context().version);
    if (!current) return std::unexpected(current.error());
    ClientContext context{*current, state->ca_bundle_pem, app.image_path()};
    return build_client(state->settings, context, std::move(overrides));
}

shell::Result<void> install_exclusively(const UpdateDescription& update, const PackageBytes& bytes,
                                        const InstallEnvironment& environment) {
    // One static mutex serves all callers and is held until install returns, so a second caller
    // waits and then runs its own installation.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return install(update, bytes, environment);
}

std::string update_available_message(const std::string& version, const std::string& current_version) {
    return "A new version " + version + " is available!\n\nYou are currently on version " + current_version +
           ".\n\nWould you like to download and install it now?";
}

namespace {

shell::Result<void> ask_restart(shell::App& app) {
    auto restart = new_message_dialog(app,
                                      "Update installed successfully!\n\nThe application needs to restart to apply "
                                      "the update.")
                       .set_title("Restart Required")
                       .set_buttons(MessageButtons::ok_cancel)
                       .set_group(kFlowDialogs);
    auto restart_now = show_and_wait(restart);
    if (!restart_now) return std::unexpected(restart_now.error());
    // Declining leaves the new version installed and the old one running. The next flow sees that
    // through installed_but_not_running and asks again.
    if (*restart_now) app.close_and_restart();
    return {};
}

// No update, a Cancel and a declined offer all return success; an error means that a step or a
// dialog failed.
shell::Result<void> run_flow(shell::App& app) {
    auto client = updater_client(app);
    if (!client) return report_check_failure(app, client.error());
    // Raised by a Cancel in the busy dialogs; the transfer then ends within a second.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The lambda holds its own reference to the flag, so a Cancel that arrives late still writes
    // to live memory.
    auto raise_cancel = [cancel] { cancel->store(true); };
    client->cancel = cancel;
    shell::Result<std::optional<UpdateDescription>> found;
    {
        // The block ends the busy dialog's life before the next dialog is shown.
        BusyDialog busy(new_message_dialog(app, "Checking for updates\u2026")
                            .set_title("Checking for Updates")
                            .set_group(kFlowDialogs),
                        std::chrono::milliseconds(400), raise_cancel);
        found = check(*client);
    }
    // Tested before `found`, so that an error caused by the Cancel is not shown as a failed check.
    if (cancel->load()) return {};
    if (!found) return report_check_failure(app, found.error());
    if (app.image_path()) {
        // A package installation stopped half-way (killed during dpkg -i) is told here.
        if (auto unfinished = unfinished_package_installation(*app.image_path(), {})) {
            auto warning = new_message_dialog(app, *unfinished)
                               .set_title("Installation Incomplete")
                               .set_kind(MessageKind::warning)
                               .set_group(kFlowDialogs);
            // The warning does not end the flow: once it is dismissed, the result of the check is
            // still handled.
            if (auto shown = show_and_wait(warning); !shown) return std::unexpected(shown.error());
        }
    }

    // `found` has two layers: the Result tells whether the check worked, the optional whether it
    // offered a version.
    if (!*found) {
        auto request = new_message_dialog(app, "You're already on the latest version.")
                           .set_title("No Updates Available")
                           .set_group(kFlowDialogs);
        if (auto shown = show_and_wait(request); !shown) return std::unexpected(shown.error());
        return {};
    }

    // This refers into `found`, which must stay untouched until the flow ends.
    const UpdateDescription& update = **found;
    const std::string version = update.version;
    const bool package_managed = is_package_managed(update.install_path);
    // Installed earlier and "Restart later" chosen: there is nothing to fetch.
    if (installed_but_not_running(update, package_managed)) return ask_restart(app);

    auto offer = new_message_dialog(app, update_available_message(version, update.current_version))
                     .set_title("Update Available")
                     .set_buttons(MessageButtons::ok_cancel)
                     .set_group(kFlowDialogs);
    auto accepted = show_and_wait(offer);
    if (!accepted) return std::unexpected(accepted.error());
    if (!*accepted) return {};

    // Asked before the download, so an image that cannot be replaced costs no transfer.
    if (auto replaceable = check_can_replace(update.install_path); !replaceable) {
        show_failure(app, "Update Failed", replaceable.error().message + ".");
        return std::unexpected(replaceable.error());
    }

    print_line("Starting download of version " + version);
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    {
        DownloadOptions options;
        options.cancel = cancel;
        shell::Result<PackageBytes> bytes;
        {
            BusyDialog busy(new_message_dialog(app, "Downloading version " + version + "\u2026")
                                .set_title("Downloading Update")
                                .set_group(kFlowDialogs),
                            std::chrono::milliseconds(400), raise_cancel);
            bytes = download(
                update,
                [&](std::size_t chunk, std::optional<std::uint64_t> content_length) {
                    // Chunks are summed here: 1000 and then 500 bytes with a length of 4000 print
                    // "Downloaded 1500 of 4000 bytes".
                    downloaded += chunk;
                    // Without a length the bytes are still counted but no progress line is
                    // printed.
                    if (!content_length) return;
                    total = *content_length;
                    print_line("Downloaded " + std::to_string(downloaded) + " of " + std::to_string(total) + " bytes");
                },
                [] { print_line("Download finished, preparing to install..."); }, options);
        }
        // Nothing was written: the package was only ever in memory.
        if (cancel->load()) return {};
        if (!bytes)
            return report_failure(app, bytes.error(), false, std::nullopt, package_managed, update.install_path);
        std::optional<std::string> kept;
        InstallEnvironment environment;
        // The callback writes to `kept` by reference, so `kept` is declared outside the install
        // call and is still there for the failure message.
        environment.debian.on_package_kept = [&](const std::string& path) { kept = path; };
        auto installed = install_exclusively(update, *bytes, environment);
        // The package may be large; it is not needed past this point.
        bytes->clear();
        if (!installed) return report_failure(app, installed.error(), true, kept, package_managed, update.install_path);
    }
    {
        // Recorded after success and before the question, so the installation is remembered even
        // when the user declines to restart or the dialog fails.
        std::lock_guard lock(installed_mutex);
        installed_version = version;
    }
    return ask_restart(app);
}

}  // namespace

// One flow at a time: a second activation while one runs brings its dialog
// forward instead of asking the server again and stacking up dialogs.
shell::Result<void> check_for_updates(shell::App& app) {
    static std::atomic<bool> running{false};
    // exchange sets the flag and returns its old value in one step: of two simultaneous calls one
    // gets false and runs, the other gets true and raises the dialogs.
    if (running.exchange(true)) {
        present_dialogs(kFlowDialogs);
        return {};
    }
    // The destructor clears the flag on whichever path run_flow leaves, an exception included. It
    // is declared after the early return above, so a refused second call cannot clear the flag of
    // the running flow.
    struct Release {
        ~Release() { running = false; }
    } release;
    return run_flow(app);
}

}  // namespace quillmet::update
