"""Check for Updates… in the real application: the dialogs as GTK shows
them, the console lines, the package fetched over HTTPS, the application image
replaced and the restart."""

import hashlib
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import wait_until  # noqa: E402
from update_rig import MinisignKey, UpdateRig, runnable, sha256  # noqa: E402

UPDATE_AVAILABLE = ("A new version {} is available!\n\nYou are currently on version 1.0.8.\n\n"
                    "Would you like to download and install it now?")
RESTART = "Update installed successfully!\n\nThe application needs to restart to apply the update."
PACKAGE = runnable(b"new image ")  # 300 bytes


class NoUpdate(UpdateRig):
    def test_only_the_no_updates_dialog_and_nothing_printed(self):
        app = self.start_app()
        cases = [
            ("204 answer", lambda: self.serve_no_update()),
            ("equal version", lambda: self.offer("1.0.8", PACKAGE)),
            ("equal version with a leading v", lambda: self.offer("v1.0.8", PACKAGE)),
            ("lower version", lambda: self.offer("1.0.7", PACKAGE)),
        ]
        for index, (name, serve) in enumerate(cases):
            with self.subTest(name):
                serve()
                if index == 0:
                    self.check_from_menu_bar(app)
                else:
                    self.check_from_menu_event(app)
                dialog = self.wait_dialog(app, "No Updates Available")
                self.assertEqual(dialog["text"], "No Updates Available")
                self.assertEqual(dialog["secondary_text"], "You're already on the latest version.")
                self.assertEqual(dialog["message_type"], "info")
                self.assertTrue(dialog["modal"])
                self.assertFalse(dialog["has_parent"])
                self.assertEqual([b["label"] for b in dialog["buttons"]], ["OK"])
                self.assertEqual([(l["text"], l["bold"], l["selectable"]) for l in dialog["labels"]],
                                 [("No Updates Available", True, True),
                                  ("You're already on the latest version.", False, True)])
                self.key_to_dialog("No Updates Available", "Return")
                self.wait_no_dialog(app)
        self.assertEqual(self.requests_for("/package.bin"), [])
        self.assertEqual(app.stdout(), "")
        self.assertEqual(self.program_stderr(app), "")
        self.assertIsNone(app.proc.poll())


class Declined(UpdateRig):
    def test_cancel_or_closing_at_update_available_fetches_and_prints_nothing(self):
        app = self.start_app()
        self.offer("1.0.9", PACKAGE)
        answers = [
            ("Return on the focused Cancel", lambda d: self.key_to_dialog("Update Available", "Return")),
            ("click on Cancel", lambda d: self.click(d, "Cancel")),
            ("window closed with Escape", lambda d: self.key_to_dialog("Update Available", "Escape")),
        ]
        for name, answer in answers:
            with self.subTest(name):
                self.check_from_menu_event(app)
                dialog = self.wait_dialog(app, "Update Available")
                self.assertEqual(dialog["secondary_text"], UPDATE_AVAILABLE.format("1.0.9"))
                self.assertEqual(dialog["labels"][1]["text"], UPDATE_AVAILABLE.format("1.0.9"))
                self.assertEqual([b["label"] for b in dialog["buttons"]], ["Cancel", "OK"])
                self.assertEqual([b["label"] for b in dialog["buttons"] if b["focused"]], ["Cancel"])
                self.assertEqual(dialog["message_type"], "info")
                answer(dialog)
                self.wait_no_dialog(app)
        self.check_shows_only_no_updates(app)
        self.assertEqual(self.requests_for("/package.bin"), [])
        self.assertEqual(app.stdout(), "")
        self.assertEqual(self.program_stderr(app), "")


class Download(UpdateRig):
    def accept_and_wait_for_restart_question(self, app, version):
        self.check_from_menu_event(app)
        self.click(self.wait_dialog(app, "Update Available"), "OK")
        return self.wait_dialog(app, "Restart Required")

    def test_progress_lines_with_and_without_content_length(self):
        app = self.start_app()
        cases = [
            ("Content-Length 300 in pieces of 100, 150 and 50", "1.0.9", PACKAGE, True,
             ["Starting download of version 1.0.9", "Downloaded 100 of 300 bytes", "Downloaded 250 of 300 bytes",
              "Downloaded 300 of 300 bytes", "Download finished, preparing to install..."]),
            ("chunked, no Content-Length", "1.1.0-rc.1", runnable(b"egami wen "), False,
             ["Starting download of version 1.1.0-rc.1", "Download finished, preparing to install..."]),
        ]
        printed = []
        for name, version, package, sized, lines in cases:
            with self.subTest(name):
                self.offer(version, package, chunks=[100, 150, 50], content_length=sized)
                dialog = self.accept_and_wait_for_restart_question(app, version)
                printed += lines
                self.assertEqual(app.stdout(), "".join(line + "\n" for line in printed))
                self.assertEqual(dialog["secondary_text"], RESTART)
                self.assertEqual([b["label"] for b in dialog["buttons"]], ["Cancel", "OK"])
                with open(self.image, "rb") as f:
                    self.assertEqual(f.read(), package)
                self.assertTrue(os.access(self.image, os.X_OK))
                # Cancel at "Restart Required": the old code keeps running.
                self.key_to_dialog("Restart Required", "Return")
                self.wait_no_dialog(app)
                self.assertIsNone(app.proc.poll())
                self.assertEqual(app.state()["alive"], True)
        self.assertEqual(self.program_stderr(app), "")
        self.assertEqual([r["headers"].get("Accept") for r in self.requests_for("/package.bin")],
                         ["application/octet-stream"] * 2)

        # Installed, and the restart put off: the next check offers the
        # restart at once and fetches nothing.
        self.check_from_menu_event(app)
        dialog = self.wait_dialog(app, "Restart Required")
        self.assertEqual(dialog["secondary_text"], RESTART)
        self.assertEqual([d["title"] for d in self.dialogs(app)], ["Restart Required"])
        self.click(dialog, "Cancel")
        self.wait_no_dialog(app)
        self.assertEqual(len(self.requests_for("/package.bin")), 2)
        self.assertEqual(app.stdout(), "".join(line + "\n" for line in printed))

    def test_failures_leave_the_image_print_one_line_and_show_why(self):
        app = self.start_app()
        before = sha256(self.image)
        other_key = MinisignKey(os.path.join(self.tmp, "other-key"))
        altered = bytearray(PACKAGE)
        altered[7] ^= 1
        cases = [
            ("package altered after signing", lambda: self.offer(
                "1.0.9", bytes(altered), signature=self.key.sign(PACKAGE)), True,
             "The signature verification failed"),
            ("signed with another key", lambda: self.offer("1.0.9", PACKAGE, signature=other_key.sign(PACKAGE)),
             True, "The signature was created with a different key than the one provided"),
            ("package answered 404", lambda: self.offer("1.0.9", PACKAGE, path="/missing.bin"), False,
             "`Download request failed with status: 404 Not Found`"),
        ]
        for name, serve, transferred, message in cases:
            with self.subTest(name):
                serve()
                if name == "package answered 404":
                    self.server.routes.pop("/missing.bin")
                out_before, err_before = app.stdout(), self.program_stderr(app)
                self.check_from_menu_event(app)
                self.click(self.wait_dialog(app, "Update Available"), "OK")
                wait_until(lambda: self.program_stderr(app) != err_before, what="failure line")
                self.assertEqual(self.program_stderr(app)[len(err_before):], f"Failed to check for updates: {message}\n")
                expected = ["Starting download of version 1.0.9"]
                if transferred:
                    expected += ["Downloaded 300 of 300 bytes", "Download finished, preparing to install..."]
                self.assertEqual(app.stdout()[len(out_before):], "".join(line + "\n" for line in expected))
                # The user accepted the update, so its failure is shown as well.
                dialog = self.wait_dialog(app, "Update Failed")
                self.assertEqual(dialog["message_type"], "error")
                self.assertEqual(dialog["secondary_text"],
                                 f"The update could not be downloaded and verified: {message}.\n\n"
                                 "Nothing was changed. Try again later with Check for Updates…")
                self.assertEqual([b["label"] for b in dialog["buttons"]], ["OK"])
                self.click(dialog, "OK")
                self.wait_no_dialog(app)
                self.assertEqual(sha256(self.image), before)
        # Each failure showed one dialog, answered above: a later check shows only its own.
        self.check_shows_only_no_updates(app)
        self.assertEqual(sorted(os.listdir(self.image_dir)), ["Quillmet.AppImage"])

    def test_check_failure_prints_one_line_and_shows_why(self):
        app = self.start_app()
        cases = [
            ("endpoint 404", lambda: self.server.routes.pop("/releases/latest.json", None),
             "Could not fetch a valid release JSON from the remote"),
            ("platform missing", lambda: self.serve_manifest(
                {"version": "1.0.9", "platforms": {"darwin-aarch64": {"url": "https://x/", "signature": "s"}}}),
             "the platform `linux-x86_64` was not found on the response `platforms` object"),
        ]
        for name, serve, message in cases:
            with self.subTest(name):
                serve()
                err_before = self.program_stderr(app)
                self.check_from_menu_event(app)
                wait_until(lambda: self.program_stderr(app) != err_before, what="failure line")
                self.assertEqual(self.program_stderr(app)[len(err_before):], f"Failed to check for updates: {message}\n")
                # Started from the menu: launched from the desktop, the console is seen by no one.
                dialog = self.wait_dialog(app, "Update Check Failed")
                self.assertEqual(dialog["message_type"], "error")
                self.assertEqual(dialog["secondary_text"], f"Quillmet could not check for updates: {message}.")
                self.assertEqual([b["label"] for b in dialog["buttons"]], ["OK"])
                self.click(dialog, "OK")
                self.wait_no_dialog(app)
        self.check_shows_only_no_updates(app)
        self.assertEqual(app.stdout(), "")


class Restart(UpdateRig):
    def env(self):
        # The certificate variables reach the new image: the absent one set, the present one as it was.
        env = super().env()
        env.pop("SSL_CERT_FILE", None)
        env["SSL_CERT_DIR"] = "/kept/as/given"
        return env

    def install_and_restart(self, app):
        """Check for Updates…, OK and OK; returns the new process."""
        monitor, owner = self.watch_name()
        self.check_from_menu_bar(app)
        self.click(self.wait_dialog(app, "Update Available"), "OK")
        self.click(self.wait_dialog(app, "Restart Required"), "OK")
        self.assertEqual(app.wait_exit(), 0)
        return self.wait_restarted(app, monitor, owner)

    def assert_download_lines(self, app, version, size):
        lines = app.stdout().splitlines()
        self.assertEqual(lines[0], f"Starting download of version {version}")
        self.assertEqual(lines[-1], "Download finished, preparing to install...")
        counts = [int(re.fullmatch(rf"Downloaded (\d+) of {size} bytes", line).group(1)) for line in lines[1:-1]]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(counts[-1], size)

    def test_ok_at_restart_required_starts_the_new_image_with_the_same_arguments(self):
        package = self.application_package()
        self.offer("2.0.0", package)
        app = self.start_app("alpha", "two words")
        new = self.install_and_restart(app)
        self.assertEqual(new.argv(), [self.image, "alpha", "two words"])
        self.assertEqual(new.exe(), self.image)
        environment = new.environ()
        self.assertEqual((environment.get("SSL_CERT_FILE"), environment.get("SSL_CERT_DIR")),
                         ("/etc/ssl/certs/ca-certificates.crt", "/kept/as/given"))
        self.assertEqual(sha256(self.image), hashlib.sha256(package).hexdigest())
        self.assertEqual(new.request({"op": "state"})["title"], "Quillmet Desktop App")
        self.assert_download_lines(app, "2.0.0", len(package))
        self.assertEqual(self.program_stderr(app), "")

    def test_without_appimage_the_running_executable_is_replaced_and_started_again(self):
        # Started through a link, as from a launcher: the file it names is the one replaced.
        link = os.path.join(self.tmp, "bin", "quillmet")
        os.makedirs(os.path.dirname(link))
        os.symlink(self.image, link)
        package = self.application_package()
        self.offer("2.0.0", package)
        app = self.start_app("alpha", appimage=False, binary=link)
        self.assertEqual(os.readlink(f"/proc/{app.proc.pid}/exe"), self.image)
        new = self.install_and_restart(app)
        self.assertEqual(os.readlink(link), self.image)
        self.assertEqual(sha256(self.image), hashlib.sha256(package).hexdigest())
        self.assertTrue(os.access(self.image, os.X_OK))
        self.assertEqual(sorted(os.listdir(self.image_dir)), ["Quillmet.AppImage"])
        self.assertEqual(new.argv(), [self.image, "alpha"])
        self.assertNotIn("APPIMAGE", new.environ())
        self.assert_download_lines(app, "2.0.0", len(package))
        self.assertEqual(self.program_stderr(app), "")


class TwoActivations(UpdateRig):
    def test_a_second_activation_while_a_flow_runs_starts_no_other(self):
        self.serve_no_update()
        app = self.start_app()
        self.check_from_menu_event(app)
        self.check_from_menu_event(app)
        dialog = self.wait_dialog(app, "No Updates Available")
        # The later choice found the flow running: one request, one dialog.
        self.assertEqual(len(self.requests_for("/releases/latest.json")), 1)
        self.assertEqual(len([d for d in self.dialogs(app) if d["mapped"]]), 1)
        self.click(dialog, "OK")
        self.wait_no_dialog(app)
        self.assertEqual(app.stdout(), "")
        self.assertEqual(self.program_stderr(app), "")


if __name__ == "__main__":
    unittest.main()
