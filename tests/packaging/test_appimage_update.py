"""The AppImage update route with real AppImages: the running application's
AppImage (the e2e rig's build, started through our runtime) takes a release
that `publish --appimage-archive` made, installs it over the file named by
APPIMAGE and restarts into it with the same arguments; the file at that path
is always one whole image, the old or the new."""

import base64
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest

import support

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "tests", "e2e"))
from harness import E2E_APP, wait_until  # noqa: E402
from test_appimage import BUILD_APPIMAGE, RUNTIME, make_appimage  # noqa: E402
from update_rig import UpdateRig, sha256  # noqa: E402

PUBLISH = os.environ.get("QUILLMET_PUBLISH") or os.path.join(support.SOURCE_DIR, "tools", "release", "publish")


class PublishArchive(unittest.TestCase):
    """The archive form of the release tool."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="publish-appimage-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.key, self.pub = os.path.join(self.dir, "k.key"), os.path.join(self.dir, "k.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.key], check=True, capture_output=True)
        # A program built as 1.1.0: the tool publishes nothing else under 1.1.0.
        self.image = support.versioned_program(os.path.join(self.dir, "Quillmet-1.1.0-x86_64.AppImage"), "1.1.0")
        self.out = os.path.join(self.dir, "site")
        os.mkdir(self.out)

    def publish(self, package, url, *extra):
        return subprocess.run([PUBLISH, "--package", package, "--secret-key", self.key, "--version", "1.1.0",
                               "--notes", "n", "--url", url, "--output-dir", self.out, "--appimage-archive", *extra],
                              input="", capture_output=True, text=True, timeout=60)

    def test_writes_a_signed_gzip_tar_holding_the_image(self):
        url = "https://releases.example.test/r/Quillmet-1.1.0-x86_64.AppImage.tar.gz"
        result = self.publish(self.image, url)
        self.assertEqual(result.returncode, 0, result.stderr)
        archive = os.path.join(self.out, "Quillmet-1.1.0-x86_64.AppImage.tar.gz")
        with open(archive, "rb") as f:
            data = f.read()
        self.assertEqual(data[:2], b"\x1f\x8b")
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            members = tar.getmembers()
            self.assertEqual([m.name for m in members], ["Quillmet-1.1.0-x86_64.AppImage"])
            self.assertEqual(members[0].mode & 0o777, 0o755)
            with open(self.image, "rb") as f:
                self.assertEqual(tar.extractfile(members[0]).read(), f.read())
        with open(os.path.join(self.out, "latest.json")) as f:
            platform = __import__("json").load(f)["platforms"]["linux-x86_64"]
        self.assertEqual(platform["url"], url)
        signature = os.path.join(self.dir, "sig")
        with open(signature, "wb") as f:
            f.write(base64.b64decode(platform["signature"]))
        verified = subprocess.run(["minisign", "-V", "-p", self.pub, "-m", archive, "-x", signature],
                                  capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        with open(signature) as f:
            trusted = f.read().splitlines()[2]
        self.assertIn("\tfile:Quillmet-1.1.0-x86_64.AppImage.tar.gz\t", trusted)
        self.assertTrue(trusted.endswith("\tversion:1.1.0"), trusted)

    def test_refusals_leave_the_output_directory_as_it_was(self):
        other = os.path.join(self.dir, "quillmet_1.1.0_amd64.deb")
        shutil.copy(self.image, other)
        cases = [
            ("not an AppImage", other, "https://r.example.test/quillmet_1.1.0_amd64.deb.tar.gz", "needs an .AppImage"),
            ("the URL names the image, not the archive", self.image,
             "https://r.example.test/Quillmet-1.1.0-x86_64.AppImage", "must name the archive"),
        ]
        for what, package, url, message in cases:
            with self.subTest(what):
                result = self.publish(package, url)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(os.listdir(self.out), [])


@unittest.skipUnless(RUNTIME and E2E_APP, "this build has no AppImage runtime or e2e application")
class AppImageUpdate(UpdateRig):
    def setUp(self):
        super().setUp()
        # The running application is a real AppImage at the path the updater replaces.
        os.unlink(self.image)
        result = subprocess.run([BUILD_APPIMAGE, E2E_APP, RUNTIME, self.image], capture_output=True, text=True,
                                timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def new_release(self):
        """Version 1.1.0: an AppImage of our runtime whose AppRun records how
        it was started."""
        self.record = os.path.join(self.tmp, "restarted")

        def tree(appdir):
            os.makedirs(os.path.join(appdir, "usr/bin"), exist_ok=True)
            support.versioned_program(os.path.join(appdir, "usr/bin/quillmet"), "1.1.0")
            with open(os.path.join(appdir, "AppRun"), "w") as f:
                f.write("#!/bin/sh\n"
                        f"{{ echo \"$APPIMAGE\"; echo \"$APPDIR\"; for a in \"$@\"; do echo \"$a\"; done; }}"
                        f" > '{self.record}.part'\nmv '{self.record}.part' '{self.record}'\n")
        image = make_appimage(os.path.join(self.tmp, "new"), tree)
        named = os.path.join(self.tmp, "new", "Quillmet-1.1.0-x86_64.AppImage")
        os.rename(image, named)
        return named

    def test_a_published_archive_replaces_the_running_appimage_and_restarts_it(self):
        new = self.new_release()
        site = os.path.join(self.tmp, "site")
        os.mkdir(site)
        url = f"https://127.0.0.1:{self.server.port}/releases/Quillmet-1.1.0-x86_64.AppImage.tar.gz"
        published = subprocess.run(
            [PUBLISH, "--package", new, "--secret-key", self.key.sec, "--version", "1.1.0", "--notes", "n",
             "--url", url, "--output-dir", site, "--appimage-archive"],
            input="", capture_output=True, text=True, timeout=60)
        self.assertEqual(published.returncode, 0, published.stderr)
        with open(os.path.join(site, "latest.json")) as f:
            self.server.route("/releases/latest.json", f.read(), headers={"Content-Type": "application/json"})
        with open(os.path.join(site, "Quillmet-1.1.0-x86_64.AppImage.tar.gz"), "rb") as f:
            archive = f.read()
        # In pieces, so that the install runs while the old image is watched.
        self.serve_package("/releases/Quillmet-1.1.0-x86_64.AppImage.tar.gz", archive,
                           chunks=[len(archive) // 4 + 1] * 4)
        old_sum, new_sum = sha256(self.image), sha256(new)

        seen, stop = set(), threading.Event()

        def watch():
            while not stop.is_set():
                with open(self.image, "rb") as f:
                    seen.add(hashlib.sha256(f.read()).hexdigest())
        watcher = threading.Thread(target=watch)

        app = self.start("quillmet://after/restart", binary=self.image,
                         settings={"update_endpoint": self.endpoint, "update_pubkey": self.key.pubkey}).ready(60)
        app.wait_loaded(self.origin_url)
        with open(f"/proc/{app.proc.pid}/environ", "rb") as f:
            old_mount = next(e[len(b"APPDIR="):].decode() for e in f.read().split(b"\0") if e.startswith(b"APPDIR="))
        self.assertEqual(app.eval("return window.__QUILLMET__.app.getBundleType()"), "appimage")
        watcher.start()
        self.addCleanup(stop.set)
        self.check_from_menu_bar(app)
        self.click(self.wait_dialog(app, "Update Available"), "OK")
        self.click(self.wait_dialog(app, "Restart Required"), "OK")
        self.assertEqual(app.wait_exit(), 0)
        wait_until(lambda: os.path.exists(self.record), timeout=30, what="the new AppImage to run")
        stop.set()
        watcher.join(10)
        self.assertEqual(seen - {old_sum, new_sum}, set(), "the file was seen half written")
        self.assertIn(old_sum, seen)
        self.assertEqual(sha256(self.image), new_sum)
        with open(self.record) as f:
            image, app_dir, *args = f.read().splitlines()
        self.assertEqual(image, self.image)
        self.assertIn("/.mount_", app_dir)
        self.assertEqual(args, ["quillmet://after/restart"])
        self.assertNotEqual(app_dir, old_mount)
        wait_until(lambda: not os.path.exists(old_mount), timeout=10, what="the old image's mount point removed")


if __name__ == "__main__":
    unittest.main()
