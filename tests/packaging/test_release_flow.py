"""A release made with the release tool, taken by the real application: the
manifest and signature that `publish` wrote are served as they are, and
Check for Updates… downloads, verifies and installs the package and restarts
into it: the application itself, which takes the single-instance name."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import wait_until  # noqa: E402
from update_rig import UpdateRig, sha256  # noqa: E402

PUBLISH = os.environ["QUILLMET_PUBLISH"]
UPDATE_AVAILABLE = ("A new version 1.1.0 is available!\n\nYou are currently on version 1.0.8.\n\n"
                    "Would you like to download and install it now?")


class PublishedRelease(UpdateRig):
    def test_published_release_installs_and_restarts(self):
        package = os.path.join(self.tmp, "Quillmet-1.1.0.AppImage")
        with open(package, "wb") as handle:
            handle.write(self.application_package())
        os.chmod(package, 0o755)
        # The tool publishes only a program built as the version it is given.
        with open(os.path.join(self.tmp, "version"), "wb") as handle:
            handle.write(b"1.1.0\0")
        subprocess.run(["objcopy", "--update-section", f".quillmet_version={self.tmp}/version", package], check=True)
        site = os.path.join(self.tmp, "site")
        os.mkdir(site)
        url = f"https://127.0.0.1:{self.server.port}/releases/Quillmet-1.1.0.AppImage"
        published = subprocess.run(
            [PUBLISH, "--package", package, "--secret-key", self.key.sec, "--version", "1.1.0",
             "--notes", "Published by the release tool", "--url", url, "--output-dir", site],
            input="", capture_output=True, text=True, timeout=60)
        self.assertEqual(published.returncode, 0, published.stderr)

        with open(os.path.join(site, "latest.json")) as handle:
            self.server.route("/releases/latest.json", handle.read(), headers={"Content-Type": "application/json"})
        with open(package, "rb") as handle:
            self.serve_package("/releases/Quillmet-1.1.0.AppImage", handle.read())

        app = self.start_app("quillmet://after/restart")
        monitor, owner = self.watch_name()
        self.check_from_menu_bar(app)
        dialog = self.wait_dialog(app, "Update Available")
        self.assertEqual(dialog["secondary_text"], UPDATE_AVAILABLE)
        self.click(dialog, "OK")
        self.click(self.wait_dialog(app, "Restart Required"), "OK")
        self.assertEqual(app.wait_exit(), 0)
        restarted = self.wait_restarted(app, monitor, owner)
        self.assertEqual(restarted.argv(), [self.image, "quillmet://after/restart"])
        self.assertEqual(restarted.exe(), self.image)
        # In a session of its own, so that the old process's exit cannot hang it up.
        self.assertEqual(os.getsid(restarted.pid), restarted.pid)
        self.assertEqual(sha256(self.image), sha256(package))
        # Both processes took the link from their command line.
        wait_until(lambda: app.stdout().count('deep link URLs: ["quillmet://after/restart"]\n') == 2,
                   what="the restarted application's link line")
        self.assertEqual(self.program_stderr(app), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
