"""The updater against a server that lies: a manifest nested far deeper than
any reader should follow, an old package correctly signed long ago offered as
a new one, and a check that does not answer while the user asks again; and
what an installation killed before it finished left behind."""

import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import wait_until  # noqa: E402
from update_rig import UpdateRig, runnable, sha256  # noqa: E402

PACKAGE = runnable(b"old image ")  # 300 bytes
NESTED = "nesting too deep"


def nested_manifest(depth):
    """A dynamic manifest whose "x" holds `depth` nested arrays."""
    return ('{"version":"99.0.0","url":"https://127.0.0.1:9/p","signature":"s","x":'
            + "[" * depth + "]" * depth + "}")


class HostileServer(UpdateRig):
    def test_a_deeply_nested_manifest_is_refused_from_the_menu_and_the_page(self):
        # 300,000 levels (600 KB) crashed the release build, from the menu and
        # the page alike, closing every window.
        self.server.route("/releases/latest.json", nested_manifest(300000),
                          headers={"Content-Type": "application/json"})
        app = self.start_app()
        self.check_from_menu_event(app)
        line = f"Failed to check for updates: error decoding response body: {NESTED}\n"
        wait_until(lambda: self.program_stderr(app) == line, what="the failure line")
        dialog = self.wait_dialog(app, "Update Check Failed")
        self.assertEqual(dialog["secondary_text"],
                         f"Quillmet could not check for updates: error decoding response body: {NESTED}.")
        self.click(dialog, "OK")
        self.wait_no_dialog(app)
        got = app.eval("""return await window.__QUILLMET__.updater.check().then(
            (u) => ({ok: u}), (err) => ({err}));""")
        self.assertEqual(got, {"err": f"error decoding response body: {NESTED}"})
        self.assertIsNone(app.proc.poll())
        # The page's own check shows nothing: the page tells its user.
        self.assertEqual(self.dialogs(app), [])
        self.assertEqual(app.stdout(), "")

    def test_an_old_package_offered_as_a_new_release_is_not_installed(self):
        before = sha256(self.image)
        self.offer("99.0.0", PACKAGE,
                   signature=self.key.sign(PACKAGE, "timestamp:1\tfile:Quillmet.AppImage\thashed\tversion:0.1.0"))
        app = self.start_app()
        self.check_from_menu_bar(app)
        offer = self.wait_dialog(app, "Update Available")
        self.assertTrue(offer["secondary_text"].startswith("A new version 99.0.0 is available!"))
        self.click(offer, "OK")
        line = ("Failed to check for updates: the package is signed as version 0.1.0, "
                "but the update offers version 99.0.0\n")
        wait_until(lambda: self.program_stderr(app) == line, what="the failure line")
        self.assertEqual(sha256(self.image), before)
        self.assertEqual(sorted(os.listdir(self.image_dir)), ["Quillmet.AppImage"])
        self.assertEqual(app.stdout(), "Starting download of version 99.0.0\n"
                                       "Downloaded 300 of 300 bytes\n"
                                       "Download finished, preparing to install...\n")

    def test_a_package_whose_signature_names_no_version_is_not_installed(self):
        # minisign's default trusted comment: anything ever signed with the
        # release key would pass for any release.
        before = sha256(self.image)
        self.offer("99.0.0", PACKAGE, signature=self.key.sign(PACKAGE, trusted=None))
        app = self.start_app()
        self.check_from_menu_bar(app)
        self.click(self.wait_dialog(app, "Update Available"), "OK")
        line = "Failed to check for updates: the package's signature does not name its version\n"
        wait_until(lambda: self.program_stderr(app) == line, what="the failure line")
        failed = self.wait_dialog(app, "Update Failed")
        self.assertEqual(failed["secondary_text"],
                         "The update could not be downloaded and verified: the package's signature does not name "
                         "its version.\n\nNothing was changed. Try again later with Check for Updates…")
        self.assertEqual(sha256(self.image), before)
        self.assertEqual(sorted(os.listdir(self.image_dir)), ["Quillmet.AppImage"])

    def test_signed_bytes_that_cannot_run_here_are_not_installed(self):
        # A publisher's mistake (the .deb, or junk, signed for the AppImage).
        before = sha256(self.image)
        self.offer("1.0.9", b"!<arch>\ndebian-binary   2.0\n" + b"j" * 272)
        app = self.start_app()
        self.check_from_menu_event(app)
        self.click(self.wait_dialog(app, "Update Available"), "OK")
        failed = self.wait_dialog(app, "Update Failed")
        self.assertEqual(failed["secondary_text"],
                         "The update could not be installed: the update is not a program that can run here (an ELF "
                         "executable for x86_64 or an AppImage); the installed version was kept.\n\nTry again later "
                         "with Check for Updates…, or install the new version from the Quillmet website.")
        self.assertEqual(sha256(self.image), before)
        self.assertEqual(sorted(os.listdir(self.image_dir)), ["Quillmet.AppImage"])

    def test_a_folder_that_cannot_take_the_new_image_is_told_before_the_download(self):
        # Immutable: root, as these tests run, may otherwise write anywhere.
        if subprocess.run(["chattr", "+i", self.image_dir], capture_output=True).returncode != 0:
            self.skipTest("this file system has no immutable flag")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.image_dir], capture_output=True)
        self.offer("1.0.9", PACKAGE)
        app = self.start_app()
        self.check_from_menu_event(app)
        self.click(self.wait_dialog(app, "Update Available"), "OK")
        failed = self.wait_dialog(app, "Update Failed")
        self.assertEqual(failed["secondary_text"],
                         f"Quillmet cannot replace itself: you may not write to the folder {self.image_dir} that "
                         "holds Quillmet.AppImage. Move it to a folder of your own, such as ~/Applications, and check "
                         "for updates again, or ask whoever installed it there to update it; nothing was downloaded.")
        self.assertEqual(self.requests_for("/package.bin"), [])
        self.assertEqual(app.stdout(), "")


def dripping(request, stop, length=1 << 20):
    """An answer that sends a byte every half second, until the client goes
    or `stop` is set."""
    request.send_response(200)
    request.send_header("Content-Length", str(length))
    request.end_headers()
    try:
        while not stop.wait(0.5):
            request.wfile.write(b" ")
            request.wfile.flush()
    except OSError:
        pass
    request.close_connection = True


class Cancelled(UpdateRig):
    def busy_dialog(self, app, title):
        """The busy dialog once shown and standing still; it takes no grab."""
        previous = {}

        def shown():
            dialog = next((d for d in self.dialogs(app) if d["title"] == title and d["mapped"] and d["buttons"]
                           and all(b["width"] > 0 for b in d["buttons"])), None)
            place = dialog and [(b["x"], b["y"], b["width"]) for b in dialog["buttons"]]
            stable = place is not None and previous.get("place") == place
            previous["place"] = place
            return dialog if stable else None
        return wait_until(shown, 20, interval=0.15, what=f"dialog {title!r}")

    def test_cancel_stops_the_check_and_the_download_at_once_and_leaves_nothing(self):
        stop = threading.Event()
        self.addCleanup(stop.set)
        self.server.route("/releases/latest.json", handler=lambda request: dripping(request, stop))
        app = self.start_app()
        self.check_from_menu_bar(app)
        busy = self.busy_dialog(app, "Checking for Updates")
        self.assertEqual([b["label"] for b in busy["buttons"]], ["Cancel"])
        self.click(busy, "Cancel")
        self.wait_no_dialog(app, timeout=10)
        self.assertEqual(app.stdout(), "")
        self.assertEqual(self.program_stderr(app), "")

        # The package, dripped after the offer was accepted.
        self.offer("1.0.9", PACKAGE, path="/package.bin")
        self.server.route("/package.bin", handler=lambda request: dripping(request, stop))
        before = sha256(self.image)
        self.check_from_menu_event(app)
        self.click(self.wait_dialog(app, "Update Available"), "OK")
        busy = self.busy_dialog(app, "Downloading Update")
        self.assertEqual(busy["secondary_text"], "Downloading version 1.0.9\u2026")
        wait_until(lambda: "Downloaded " in app.stdout(), what="bytes arriving")
        self.click(busy, "Cancel")
        self.wait_no_dialog(app, timeout=10)
        self.assertTrue(app.stdout().startswith("Starting download of version 1.0.9\n"))
        self.assertNotIn("Download finished", app.stdout())
        self.assertEqual(self.program_stderr(app), "")
        self.assertEqual(sha256(self.image), before)
        self.assertEqual(sorted(os.listdir(self.image_dir)), ["Quillmet.AppImage"])
        self.assertEqual([name for name in os.listdir(self.tmp) if name.startswith("quillmet-update-")], [])


class CheckUnderWay(UpdateRig):
    def test_a_second_check_brings_the_running_one_forward(self):
        answer = threading.Event()

        def held(request):
            # The server holds its answer until the test lets it go.
            answer.wait(60)
            request.send_response(204)
            request.send_header("Content-Length", "0")
            request.end_headers()

        self.server.route("/releases/latest.json", handler=held)
        app = self.start_app()
        try:
            self.check_from_menu_bar(app)
            wait_until(lambda: [d for d in self.dialogs(app) if d["title"] == "Checking for Updates" and d["mapped"]],
                       what="the check shown as under way")
            busy = next(d for d in self.dialogs(app) if d["title"] == "Checking for Updates")
            self.assertEqual((busy["text"], busy["secondary_text"], [b["label"] for b in busy["buttons"]]),
                             ("Checking for Updates", "Checking for updates\u2026", ["Cancel"]))
            # The window behind stays usable while the check runs.
            self.assertFalse(busy["modal"])
            self.assertEqual(app.eval("return 6 * 7"), 42)

            # The main window in front, then the menu item once more.
            self.check_from_menu_bar(app)
            wait_until(lambda: self.active_window_name() == "Checking for Updates",
                       what="the running check brought forward")
            self.assertEqual(len(self.requests_for("/releases/latest.json")), 1)
            self.assertEqual(len([d for d in self.dialogs(app) if d["title"] == "Checking for Updates"]), 1)
        finally:
            answer.set()
        self.click(self.wait_dialog(app, "No Updates Available"), "OK")
        self.wait_no_dialog(app)
        self.assertEqual(len(self.requests_for("/releases/latest.json")), 1)

        # Once it is over, the next choice starts a check of its own.
        self.serve_no_update()
        self.check_from_menu_event(app)
        self.click(self.wait_dialog(app, "No Updates Available"), "OK")
        self.wait_no_dialog(app)
        self.assertEqual(len(self.requests_for("/releases/latest.json")), 2)
        self.assertEqual(app.stdout(), "")
        self.assertEqual(self.program_stderr(app), "")


class Leftovers(UpdateRig):
    def test_a_killed_installation_s_files_go_when_the_application_starts(self):
        staged = os.path.join(self.image_dir, ".Quillmet.AppImage.new-Ab3xYz")
        with open(staged, "wb") as f:
            f.write(b"half of a new image")
        backup = os.path.join(self.tmp, "quillmet-update-backup-Qw12Er")
        os.mkdir(backup, 0o700)
        os.link(self.image, os.path.join(backup, "current_app.AppImage"))
        # Left by an installation killed a while ago: what was made just
        # before the application started may be a running installation's.
        for path in (staged, backup):
            made = os.stat(path).st_mtime - 60
            os.utime(path, (made, made))
        before = sha256(self.image)
        app = self.start_app()
        wait_until(lambda: not os.path.exists(staged) and not os.path.exists(backup), what="the leftovers removed")
        self.assertEqual(sorted(os.listdir(self.image_dir)), ["Quillmet.AppImage"])
        self.assertEqual(sha256(self.image), before)
        self.assertIsNone(app.proc.poll())


if __name__ == "__main__":
    unittest.main()
