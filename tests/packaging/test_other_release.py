"""What we ship, on another Debian release: the AppImage and the .deb built
here (Debian 12) in a Debian 13 root made with debootstrap
(tests/packaging/debian_root.sh, cached under /var/cache/quillmet-tests).
Skipped when Debian's archive cannot be reached and no root is cached."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

import support

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "tests", "e2e"))
import harness  # noqa: E402
from test_appimage import BUILD_APPIMAGE, RUNTIME, make_appimage, report  # noqa: E402
from test_appimage_cleanup import session_groups  # noqa: E402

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


@unittest.skipUnless(RUNTIME, "this build has no AppImage runtime")
class RuntimeOnDebian13(unittest.TestCase):
    """Our runtime on a minimal Debian 13: as root through the kernel's FUSE,
    as a user on a system without fuse3, and with a bad image."""

    @classmethod
    def setUpClass(cls):
        cls.root = debian_root()

    def setUp(self):
        self.shared = tempfile.mkdtemp(prefix="packaging-debian13-runtime-")
        self.addCleanup(shutil.rmtree, self.shared, True)
        os.chmod(self.shared, 0o755)
        self.image = make_appimage(os.path.join(self.shared, "image"), lambda appdir: None)
        self.cwd = os.path.join(self.shared, "cwd")
        self.run_dir = os.path.join(self.shared, "run")
        for path in (self.cwd, self.run_dir):
            os.makedirs(path)
            os.chmod(path, 0o777)

    def command(self, *args, user="root"):
        script = f"cd '{self.cwd}' && exec env XDG_RUNTIME_DIR='{self.run_dir}' TMPDIR='{self.run_dir}' "
        if user != "root":
            script += f"runuser -u {user} -- "
        script += " ".join(f"'{arg}'" for arg in (self.image, *args))
        return [ROOT_SCRIPT, "run", self.root, self.shared, "--", "sh", "-c", script]

    def test_runs_and_leaves_nothing_when_its_session_is_ended(self):
        result = subprocess.run(self.command("5", "x"), capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 5, result.stderr)
        seen = report(self.cwd)
        self.assertEqual(seen["DATA"], ["from the image"])
        self.assertTrue(seen["APPDIR"][0].startswith(self.run_dir + "/.mount_"), seen["APPDIR"])
        harness.wait_until(lambda: os.listdir(self.run_dir) == [], timeout=30, what="the mount point removed")
        pid_file = os.path.join(self.cwd, "pid")
        for run in range(10):
            with self.subTest(run=run):
                if os.path.exists(pid_file):
                    os.unlink(pid_file)
                process = subprocess.Popen(self.command("sleep"), start_new_session=True, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                harness.wait_until(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0, timeout=120,
                                   what="the application")
                for group in [process.pid] + sorted(session_groups(process.pid) - {process.pid}):
                    os.killpg(group, signal.SIGTERM)
                self.assertEqual(process.wait(60), -signal.SIGTERM)
                harness.wait_until(lambda: os.listdir(self.run_dir) == [], timeout=30,
                                   what="no mount point left")

    def test_without_fuse3_a_user_runs_it_from_an_unpacked_copy(self):
        result = subprocess.run(self.command("4", user="nobody"), capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 4, result.stderr)
        lines = result.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn("FUSE cannot be used here", lines[0])
        self.assertIn("running from an unpacked copy instead", lines[0])
        self.assertEqual(report(self.cwd)["DATA"], ["from the image"])
        self.assertEqual(os.listdir(self.run_dir), [])

    def test_a_cut_image_says_so(self):
        with open(self.image, "rb") as f:
            whole = f.read()
        used, = struct.unpack_from("<Q", whole, os.path.getsize(RUNTIME) + 40)
        with open(self.image, "wb") as f:
            f.write(whole[:os.path.getsize(RUNTIME) + used // 2])
        result = subprocess.run(self.command("0"), capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the image is cut short", result.stderr)
        self.assertEqual(os.listdir(self.run_dir), [])


class MetadataOnDebian13(unittest.TestCase):
    """The metainfo and the desktop entry against Debian 13's AppStream 1.0
    and desktop-file-utils, installed with apt in a throwaway layer of the root."""

    def test_metainfo_and_desktop_entry_validate(self):
        root = debian_root()
        shared = tempfile.mkdtemp(prefix="packaging-debian13-metadata-")
        self.addCleanup(shutil.rmtree, shared, True)
        metainfo = os.path.join(support.BUILD_DIR, "packaging", "com.quillmet.desktopapp.metainfo.xml")
        for path in (metainfo, os.path.join(support.SOURCE_DIR, "packaging", "quillmet.desktop")):
            shutil.copy(path, shared)
        script = (f"apt-get update -qq >'{shared}/apt.log' 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get install -y "
                  f"-qq --no-install-recommends appstream desktop-file-utils >>'{shared}/apt.log' 2>&1 || exit 3; "
                  f"appstreamcli validate --explain --no-net '{shared}/com.quillmet.desktopapp.metainfo.xml' && "
                  f"desktop-file-validate '{shared}/quillmet.desktop'")
        result = subprocess.run([ROOT_SCRIPT, "run", root, shared, "--", "sh", "-c", script], capture_output=True,
                                text=True, timeout=600)
        if result.returncode == 3:
            raise unittest.SkipTest("appstream could not be installed in the root (no archive)")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Validation was successful", result.stdout)
        self.assertNotRegex(result.stdout, r"(?m)^[EWI]: ")


if __name__ == "__main__":
    unittest.main()
