"""The updater against a server that lies: a manifest nested far deeper than
any reader should follow, an old package correctly signed long ago offered as
a new one, and a check that does not answer while the user asks again; and
what an installation killed before it finished left behind."""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import wait_until  # noqa: E402
from update_rig import UpdateRig, sha256  # noqa: E402

PACKAGE = bytes(range(256)) + b"old image " * 4 + b"...."  # 300 bytes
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
        got = app.eval("""return await window.__QUILLMET__.updater.check().then(
            (u) => ({ok: u}), (err) => ({err}));""")
        self.assertEqual(got, {"err": f"error decoding response body: {NESTED}"})
        self.assertIsNone(app.proc.poll())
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
            self.assertEqual((busy["text"], busy["secondary_text"], busy["buttons"]),
                             ("Checking for Updates", "Checking for updates\u2026", []))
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
