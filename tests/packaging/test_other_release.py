"""What we ship, on another Debian release: the AppImage and the .deb built
here (Debian 12) in a Debian 13 root made with debootstrap
(tests/packaging/debian_root.sh, cached under /var/cache/quillmet-tests).
Skipped when Debian's archive cannot be reached and no root is cached."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "tests", "e2e"))
import harness  # noqa: E402
from test_appimage import BUILD_APPIMAGE, RUNTIME  # noqa: E402

ROOT_SCRIPT = os.path.join(support.SOURCE_DIR, "tests", "packaging", "debian_root.sh")
SUITE = "trixie"
_root = {}


def debian_root():
    """The cached root's path; skips the test when it cannot be made."""
    if "path" not in _root:
        result = subprocess.run([ROOT_SCRIPT, "make", SUITE], capture_output=True, text=True, timeout=1500)
        _root["path"] = result.stdout.strip() if result.returncode == 0 else None
        _root["why"] = result.stderr.strip().splitlines()[-1:] or [f"exit {result.returncode}"]
        if result.returncode not in (0, 3):
            raise AssertionError(f"the Debian {SUITE} root could not be made: {result.stderr[-2000:]}")
    if not _root["path"]:
        raise unittest.SkipTest(f"no Debian {SUITE} root: {_root['why'][0]}")
    return _root["path"]


def build_id(path):
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=True).stdout
    return next(line.split(":", 1)[1].strip() for line in out.splitlines() if "Build ID" in line)


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(entry.decode(errors="replace").split("=", 1) for entry in f.read().split(b"\0") if b"=" in entry)


def helpers_of(pid):
    found = {}
    for child in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split():
        with open(f"/proc/{child}/comm") as f:
            found[f.read().strip()] = int(child)
    return found


@unittest.skipUnless(RUNTIME and harness.E2E_APP, "this build has no AppImage runtime or e2e application")
class OnDebian13(harness.Rig):
    @classmethod
    def setUpClass(cls):
        cls.root = debian_root()
        cls.work = tempfile.mkdtemp(prefix="packaging-other-release-")
        cls.image = os.path.join(cls.work, "Quillmet-test-x86_64.AppImage")
        result = subprocess.run([BUILD_APPIMAGE, harness.E2E_APP, RUNTIME, cls.image], capture_output=True,
                                text=True, timeout=240)
        assert result.returncode == 0, result.stdout + result.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def in_root(self, *command):
        return ["run", self.root, self.tmp, "--", *command]

    def test_the_appimage_opens_its_window_and_loads_the_origin(self):
        image = os.path.join(self.tmp, os.path.basename(self.image))
        shutil.copy(self.image, image)
        self.server.route("/", "<title>origin</title><p>origin page</p>")
        app = self.start(*self.in_root(image), binary=ROOT_SCRIPT).ready(timeout=90)
        app.wait_loaded(self.origin_url, timeout=90)
        self.assertEqual(app.eval("return document.title"), "origin")
        self.assertEqual(self.display.xdotool("getwindowname", app.window_id()).strip(), support.WINDOW_TITLE)

        # It is Debian 13's WebKitGTK that runs it, not ours.
        self.assertNotEqual(os.readlink(f"/proc/{app.proc.pid}/root"), "/")
        webkit = "usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0"
        theirs = build_id(os.path.join(f"/proc/{app.proc.pid}/root", webkit))
        self.assertNotEqual(theirs, build_id(os.path.join("/", webkit)))
        # Start-up tuning worked out for this machine's libraries is not applied there.
        web = helpers_of(app.proc.pid).get("WebKitWebProces")
        self.assertIsNotNone(web)
        environment = environment_of(web)
        self.assertNotIn("LD_PRELOAD", environment)
        self.assertNotIn("QUILLMET_WEB_PROCESS_LIBRARIES", environment)
        app.stop()

    def test_the_deb_installs_with_apt_and_starts(self):
        result = subprocess.run(["cpack", "-G", "DEB", "-B", self.tmp], cwd=support.BUILD_DIR, capture_output=True,
                                text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr[-2000:])
        deb = next(os.path.join(self.tmp, name) for name in os.listdir(self.tmp) if name.endswith(".deb"))
        depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True,
                                 check=True).stdout.strip()
        self.assertLess(len(depends.split(",")), 30, depends)

        log = os.path.join(self.tmp, "apt.log")
        script = (f"apt-get update -qq >'{log}' 2>&1 && "
                  f"DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends '{deb}' >>'{log}' 2>&1 "
                  f"&& dpkg-query -W -f='${{Status}}' quillmet >>'{log}' && exec /usr/bin/quillmet")
        env = self.env()
        env["HOME"] = self.home
        process = subprocess.Popen([ROOT_SCRIPT, *self.in_root("sh", "-c", script)], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))

        def window():
            if process.poll() is not None:
                with open(log) as f:
                    raise AssertionError(f"exit {process.returncode}: {f.read()[-3000:]} {process.stderr.read()[-2000:]}")
            found = subprocess.run(["xdotool", "search", "--name", "^" + support.WINDOW_TITLE + "$"],
                                   env=self.display.env(), capture_output=True, text=True).stdout.split()
            return found
        harness.wait_until(window, timeout=240, interval=0.5, what="the installed program's window")
        with open(log) as f:
            self.assertIn("install ok installed", f.read())
        process.kill()
        process.wait(10)
        process.stderr.close()


if __name__ == "__main__":
    unittest.main()
