"""The AppImage: our runtime (packaging/appimage/runtime.c) over small images
made here with mksquashfs, bad images among them, and the real AppImage of the
application, started as a user starts it."""

import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import support

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "tests", "e2e"))
import harness  # noqa: E402

RUNTIME = os.environ.get("QUILLMET_APPIMAGE_RUNTIME", "")
BUILD_APPIMAGE = os.path.join(support.SOURCE_DIR, "packaging", "appimage", "build-appimage.sh")
MKSQUASHFS = shutil.which("mksquashfs") or "/usr/sbin/mksquashfs"

# Writes its environment and arguments beside the image, then exits with the
# status given as its first argument.
APP_RUN = """#!/bin/sh
out="$OWD/report"
{ echo "APPIMAGE=$APPIMAGE"; echo "APPDIR=$APPDIR"; echo "ARGV0=$ARGV0"; echo "OWD=$OWD"
  for arg in "$@"; do echo "ARG=$arg"; done
  cat "$APPDIR/usr/share/data.txt"; } >"$out"
[ "$1" = sleep ] && { echo $$ >"$OWD/pid"; exec sleep 60; }
exit "$1"
"""


def mounts():
    with open("/proc/self/mounts") as f:
        return f.read()


def make_appimage(directory, build_tree, squashfs_options=()):
    """An AppImage of the AppDir that `build_tree(appdir)` lays out."""
    appdir = os.path.join(directory, "AppDir")
    os.makedirs(os.path.join(appdir, "usr", "share"))
    with open(os.path.join(appdir, "AppRun"), "w") as f:
        f.write(APP_RUN)
    os.chmod(os.path.join(appdir, "AppRun"), 0o755)
    with open(os.path.join(appdir, "usr", "share", "data.txt"), "w") as f:
        f.write("DATA=from the image\n")
    build_tree(appdir)
    image = os.path.join(directory, "image.squashfs")
    subprocess.run([MKSQUASHFS, appdir, image, "-all-root", "-noappend", "-quiet", "-no-progress",
                    *squashfs_options], check=True, capture_output=True)
    path = os.path.join(directory, "Test.AppImage")
    with open(path, "wb") as out:
        for part in (RUNTIME, image):
            with open(part, "rb") as f:
                out.write(f.read())
    os.chmod(path, 0o755)
    return path


def report(directory):
    values = {}
    with open(os.path.join(directory, "report")) as f:
        for line in f:
            key, value = line.rstrip("\n").split("=", 1)
            values.setdefault(key, []).append(value)
    return values


@unittest.skipUnless(RUNTIME, "this build has no AppImage runtime")
class Runtime(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="packaging-appimage-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.runtime_dir = os.path.join(self.tmp, "run")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(self.cwd)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime_dir, TMPDIR=self.tmp)
        self.env.pop("APPIMAGE_EXTRACT_AND_RUN", None)
        self.image = make_appimage(os.path.join(self.tmp, "image"), lambda appdir: None)

    def run_image(self, *args, image=None, timeout=30):
        return subprocess.run([image or self.image, *args], cwd=self.cwd, env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def left_behind(self):
        return [name for name in os.listdir(self.runtime_dir) + os.listdir(self.tmp)
                if name.startswith((".mount_", "appimage_extracted_"))]

    def test_runs_app_run_from_the_mounted_image_and_returns_its_status(self):
        result = self.run_image("5", "two words", "--not-ours")
        self.assertEqual(result.returncode, 5, result.stderr)
        seen = report(self.cwd)
        self.assertEqual(seen["APPIMAGE"], [self.image])
        self.assertEqual(seen["ARGV0"], [self.image])
        self.assertEqual(seen["OWD"], [self.cwd])
        self.assertEqual(seen["ARG"], ["5", "two words", "--not-ours"])
        self.assertEqual(seen["DATA"], ["from the image"])
        app_dir = seen["APPDIR"][0]
        self.assertTrue(app_dir.startswith(self.runtime_dir + "/.mount_"), app_dir)
        # Unmounted and removed once the application has ended.
        harness.wait_until(lambda: not os.path.exists(app_dir) and app_dir not in mounts(), timeout=10,
                           what="the mount point removed")

    def test_the_mount_goes_when_the_application_is_killed(self):
        process = subprocess.Popen([self.image, "sleep"], cwd=self.cwd, env=self.env, stderr=subprocess.PIPE)
        pid_file = os.path.join(self.cwd, "pid")
        harness.wait_until(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0, timeout=15,
                           what="the application")
        app_dir = report(self.cwd)["APPDIR"][0]
        self.assertIn(app_dir, mounts())
        # The process started is the application itself (AppRun exec'd sleep).
        self.assertEqual(int(open(pid_file).read()), process.pid)
        os.kill(process.pid, signal.SIGKILL)
        self.assertEqual(process.wait(10), -signal.SIGKILL)
        process.stderr.close()
        harness.wait_until(lambda: not os.path.exists(app_dir) and app_dir not in mounts(), timeout=10,
                           what="the mount point removed")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("fusermount3") and shutil.which("unshare"),
                         "needs root to set the scene and fuse3's fusermount3")
    def test_runs_for_a_user_who_is_not_root(self):
        # As on a desktop: /dev/fuse open to everyone (a node of our own bound
        # over it in a private mount namespace), mounting through fusermount3.
        node = os.path.join(self.tmp, "fuse")
        os.mknod(node, 0o666 | 0o020000, os.makedev(10, 229))
        os.chmod(node, 0o666)
        for path in (self.tmp, os.path.dirname(self.image)):
            os.chmod(path, 0o755)
        os.chmod(self.cwd, 0o777)
        user_runtime = os.path.join(self.tmp, "user-run")
        os.makedirs(user_runtime)
        os.chmod(user_runtime, 0o777)
        script = (f"mount --bind '{node}' /dev/fuse && cd '{self.cwd}' && exec runuser -u nobody -- "
                  f"env XDG_RUNTIME_DIR='{user_runtime}' '{self.image}' 4 as-user")
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 4, result.stderr)
        seen = report(self.cwd)
        self.assertEqual(seen["ARG"], ["4", "as-user"])
        self.assertEqual(seen["DATA"], ["from the image"])
        self.assertTrue(seen["APPDIR"][0].startswith(user_runtime + "/.mount_"))
        harness.wait_until(lambda: os.listdir(user_runtime) == [], timeout=10, what="the mount point removed")

    def test_offset_is_where_the_runtime_ends(self):
        result = self.run_image("--appimage-offset")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(int(result.stdout), os.path.getsize(RUNTIME))

    def test_bad_images_end_with_one_line_and_leave_nothing(self):
        with open(self.image, "rb") as f:
            whole = f.read()
        size = os.path.getsize(RUNTIME)
        header = bytearray(whole[:64])
        past_end = bytearray(whole)
        struct.pack_into("<Q", past_end, 40, len(whole) + 4096)  # e_shoff
        used, = struct.unpack_from("<Q", whole, size + 40)  # the superblock's bytes_used
        def lying(**fields):
            # Superblock fields by offset: (offset, struct format, value).
            data = bytearray(whole)
            for at, form, value in fields.values():
                struct.pack_into(form, data, size + at, value)
            return bytes(data)
        inode_table, = struct.unpack_from("<Q", whole, size + 64)
        directory_table, = struct.unpack_from("<Q", whole, size + 72)
        cases = [
            ("image cut short", whole[:size + used // 2], "cut short"),
            ("image cut by one byte", whole[:size + used - 1], "cut short"),
            ("only the superblock's first bytes", whole[:size + 20], "cut short"),
            ("no image at all", whole[:size], "no image after the runtime"),
            ("offset past the end", bytes(past_end), "no image after the runtime"),
            ("no SquashFS magic", whole[:size] + b"\0" * 4096, "no SquashFS image"),
            ("not marked as an AppImage", bytes(header[:8]) + b"\0\0\0" + whole[11:], "not an AppImage"),
            ("SquashFS version 3", lying(major=(28, "<H", 3)), "superblock is damaged (not SquashFS version 4)"),
            ("block size against its log", lying(size=(12, "<I", 1 << 20)), "superblock is damaged (block size)"),
            ("a huge block size", lying(size=(12, "<I", 1 << 30), log=(22, "<H", 30)), "damaged (block size)"),
            ("unknown compression", lying(compression=(20, "<H", 99)), "damaged (unknown compression)"),
            ("no owners", lying(ids=(26, "<H", 0)), "damaged (no inodes or no owners)"),
            ("inode table past the image", lying(inodes=(64, "<Q", used + 4096)), "damaged (tables outside"),
            ("directory table past the image", lying(dirs=(72, "<Q", used * 2)), "damaged (tables outside"),
            ("root inode past its table", lying(root=(32, "<Q", (directory_table - inode_table) << 16)),
             "damaged (root directory outside"),
        ]
        # Cut at offsets all through the image.
        cases += [(f"cut at {at} of {used}", whole[:size + at], "cut short") for at in (96, used // 7, used // 3,
                                                                                        used * 5 // 6)]
        for what, data, message in cases:
            with self.subTest(what):
                path = os.path.join(self.tmp, "bad.AppImage")
                with open(path, "wb") as f:
                    f.write(data)
                os.chmod(path, 0o755)
                for args in ((), ("--appimage-extract",), ("--appimage-extract-and-run",)):
                    shutil.rmtree(os.path.join(self.cwd, "squashfs-root"), True)
                    result = self.run_image(*args, image=path, timeout=15)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    lines = result.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertIn(message, lines[0])
                    self.assertEqual(self.left_behind(), [])
                    self.assertFalse(os.path.exists(os.path.join(self.cwd, "report")))
                    self.assertFalse(os.path.exists(os.path.join(self.cwd, "squashfs-root")))

    def test_damaged_tables_end_with_a_status_and_leave_nothing(self):
        # A superblock that holds together over inode and directory tables
        # that do not: whatever the library makes of them, the runtime ends
        # with a status of its own (no signal, no hang) and leaves nothing.
        with open(self.image, "rb") as f:
            whole = f.read()
        size = os.path.getsize(RUNTIME)
        inode_table, directory_table = struct.unpack_from("<QQ", whole, size + 64)
        noise = random.Random(28)
        for what, start, end in (("inode table", inode_table, directory_table),
                                 ("directory table", directory_table, directory_table + 64),
                                 ("first metadata header", inode_table, inode_table + 2)):
            with self.subTest(what):
                data = bytearray(whole)
                for at in range(size + start, min(size + end, len(data))):
                    data[at] = noise.randrange(256)
                path = os.path.join(self.tmp, "damaged.AppImage")
                with open(path, "wb") as f:
                    f.write(data)
                os.chmod(path, 0o755)
                for args in (("0",), ("--appimage-extract",), ("--appimage-extract-and-run", "0")):
                    shutil.rmtree(os.path.join(self.cwd, "squashfs-root"), True)
                    result = self.run_image(*args, image=path, timeout=30)
                    self.assertGreater(result.returncode, 0, result.stderr)
                    self.assertIn("appimage: ", result.stderr)
                    harness.wait_until(lambda: self.left_behind() == [], timeout=10, what="nothing left")
                    self.assertNotIn(self.runtime_dir, mounts())

    def test_the_options_people_try(self):
        result = self.run_image("--appimage-help")
        self.assertEqual(result.returncode, 0, result.stderr)
        for option in ("--appimage-help", "--appimage-version", "--appimage-offset", "--appimage-mount",
                       "--appimage-extract ", "--appimage-extract-and-run"):
            self.assertIn(option, result.stdout)
        result = self.run_image("--appimage-version")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(support.SOURCE_DIR, "CMakeLists.txt")) as f:
            version = re.search(r"^project\(quillmet VERSION ([0-9.]+) ", f.read(), re.M).group(1)
        self.assertRegex(result.stdout.strip(), rf"^Quillmet AppImage runtime {re.escape(version)} ")
        result = self.run_image("--appimage-portable-nothing")
        self.assertEqual(result.returncode, 1)
        self.assertIn("unknown option --appimage-portable-nothing (see --appimage-help)", result.stderr)

        # Mounted until interrupted, and then gone.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                process = subprocess.Popen([self.image, "--appimage-mount"], cwd=self.cwd, env=self.env,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                point = process.stdout.readline().strip()
                self.assertTrue(point.startswith(self.runtime_dir + "/.mount_"), point)
                with open(os.path.join(point, "usr/share/data.txt")) as f:
                    self.assertEqual(f.read(), "DATA=from the image\n")
                self.assertIsNone(process.poll())
                process.send_signal(sig)
                self.assertEqual(process.wait(30), 0)
                process.stdout.close()
                process.stderr.close()
                self.assertFalse(os.path.exists(point))
                self.assertNotIn(point, mounts())

    def test_an_extract_pattern_that_matches_nothing_says_so(self):
        for pattern in ("usr/nothing/*", "", "AppRun/x"):
            with self.subTest(pattern=pattern):
                result = self.run_image("--appimage-extract", pattern)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f'nothing in the image matches "{pattern}"', result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.cwd, "squashfs-root")))
        # An existing directory is left as it was.
        os.makedirs(os.path.join(self.cwd, "squashfs-root", "mine"))
        self.assertEqual(self.run_image("--appimage-extract", "none").returncode, 1)
        self.assertEqual(os.listdir(os.path.join(self.cwd, "squashfs-root")), ["mine"])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a private mount namespace")
    def test_read_only_and_noexec_filesystems_say_what_to_do(self):
        # In a private mount namespace: the test's directory bound at a place
        # of its own, then /tmp, the runtime directory and TMPDIR made noexec
        # or read-only around it.
        work = "/mnt/qm-appimage"
        inside_image = work + os.path.relpath(self.image, self.tmp).join(["/", ""])
        inside_cwd = os.path.join(work, "cwd")
        run, tmp = os.path.join(work, "run"), os.path.join(work, "tmpdir")
        os.makedirs(os.path.join(self.tmp, "tmpdir"))
        ro = os.path.join(work, "ro")
        os.makedirs(os.path.join(self.tmp, "ro"))

        def scene(setup, command, env):
            script = ("set -e; mount -t tmpfs qm-scratch /mnt; mkdir -p " + work + "; "
                      f"mount --bind '{self.tmp}' {work}; " + setup + f"; cd '{env.pop('CWD', inside_cwd)}'; "
                      "exec env " + " ".join(f"{k}='{v}'" for k, v in env.items()) + " " + command)
            return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                  capture_output=True, text=True, timeout=60)

        noexec_all = (f"mount -t tmpfs -o noexec qm-run {run}; mount -t tmpfs -o noexec qm-tmp {tmp}; "
                      "mount --bind /tmp /tmp; mount -o remount,bind,noexec /tmp")
        cases = [
            # (what, setup, command, environment, status, in stderr)
            ("nowhere to run an unpacked copy", noexec_all, f"'{inside_image}' 0",
             {"XDG_RUNTIME_DIR": run, "TMPDIR": tmp, "APPIMAGE_EXTRACT_AND_RUN": "1"}, 1,
             "set TMPDIR to a writable directory on a filesystem without noexec"),
            ("the runtime directory noexec, TMPDIR not", f"mount -t tmpfs -o noexec qm-run {run}",
             f"'{inside_image}' 7", {"XDG_RUNTIME_DIR": run, "TMPDIR": tmp, "APPIMAGE_EXTRACT_AND_RUN": "1"}, 7, ""),
            ("mounted from a noexec runtime directory", f"mount -t tmpfs -o noexec qm-run {run}",
             f"'{inside_image}' 8", {"XDG_RUNTIME_DIR": run, "TMPDIR": tmp}, 8, ""),
            ("the image on a read-only filesystem", f"mount --bind -o ro '{self.tmp}/image' {work}/image",
             f"'{inside_image}' 9", {"XDG_RUNTIME_DIR": run, "TMPDIR": tmp}, 9, ""),
            ("extracting in a read-only directory", f"mount --bind -o ro {ro} {ro}",
             f"'{inside_image}' --appimage-extract", {"XDG_RUNTIME_DIR": run, "CWD": ro}, 1,
             "run it from a directory you can write to"),
            ("no writable directory for the mount point", f"mount --bind -o ro {ro} {ro}; "
             "mount --bind /tmp /tmp; mount -o remount,bind,ro /tmp", f"'{inside_image}' 0",
             {"XDG_RUNTIME_DIR": ro, "TMPDIR": ro}, 1, "set TMPDIR to one"),
        ]
        for what, setup, command, env, status, message in cases:
            with self.subTest(what):
                result = scene(setup, command, dict(env))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                if status == 1:
                    self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertEqual([n for n in os.listdir(os.path.join(self.tmp, "tmpdir")) + os.listdir(self.runtime_dir)
                                  if not n.startswith("report")], [])

    def test_extract_all_or_what_matches(self):
        def tree(appdir):
            os.makedirs(os.path.join(appdir, "usr", "bin"))
            with open(os.path.join(appdir, "usr", "bin", "tool"), "w") as f:
                f.write("tool")
            os.chmod(os.path.join(appdir, "usr", "bin", "tool"), 0o750)
            os.symlink("tool", os.path.join(appdir, "usr", "bin", "alias"))
        image = make_appimage(os.path.join(self.tmp, "tree"), tree)
        result = self.run_image("--appimage-extract", "usr/bin/*", image=image)
        self.assertEqual(result.returncode, 0, result.stderr)
        root = os.path.join(self.cwd, "squashfs-root")
        found = sorted(os.path.relpath(os.path.join(d, n), root) for d, dirs, files in os.walk(root)
                       for n in dirs + files)
        self.assertEqual(found, ["usr", "usr/bin", "usr/bin/alias", "usr/bin/tool"])
        self.assertEqual(os.readlink(os.path.join(root, "usr/bin/alias")), "tool")
        self.assertEqual(os.stat(os.path.join(root, "usr/bin/tool")).st_mode & 0o777, 0o750)

        result = self.run_image("--appimage-extract", image=image)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.access(os.path.join(root, "AppRun"), os.X_OK))
        with open(os.path.join(root, "usr/share/data.txt")) as f:
            self.assertEqual(f.read(), "DATA=from the image\n")

    def test_extract_never_writes_outside_its_directory(self):
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)

        # Names are patched in an uncompressed image, as a hostile one would carry them.
        def tree(appdir):
            os.makedirs(os.path.join(appdir, "zq"))
            with open(os.path.join(appdir, "zq", "planted"), "w") as f:
                f.write("x")
            os.symlink(outside, os.path.join(appdir, "lin1"))
            os.makedirs(os.path.join(appdir, "lin2"))
            with open(os.path.join(appdir, "lin2", "through"), "w") as f:
                f.write("x")
        uncompressed = ("-noI", "-noD", "-noF", "-noX")
        cases = [
            ("a directory named ..", {b"zq": b".."}, False),
            ("a link and a directory of one name", {b"lin1": b"link", b"lin2": b"link"}, True),
        ]
        for what, patches, succeeds in cases:
            with self.subTest(what):
                work = os.path.join(self.tmp, what.replace(" ", "_"))
                image = make_appimage(work, tree, uncompressed)
                with open(image, "rb") as f:
                    data = f.read()
                # Only the image's names: the runtime's own bytes may hold the same letters.
                runtime, data = data[:os.path.getsize(RUNTIME)], data[os.path.getsize(RUNTIME):]
                for old, new in patches.items():
                    self.assertEqual(data.count(old), 1, old)
                    data = data.replace(old, new)
                with open(image, "wb") as f:
                    f.write(runtime + data)
                cwd = os.path.join(work, "cwd")
                os.makedirs(cwd)
                result = subprocess.run([image, "--appimage-extract"], cwd=cwd, env=self.env, capture_output=True,
                                        text=True, timeout=30)
                self.assertEqual(result.returncode == 0, succeeds, result.stderr)
                self.assertEqual(os.listdir(outside), [])
                self.assertFalse(os.path.exists(os.path.join(cwd, "planted")))
                if succeeds:
                    link = os.path.join(cwd, "squashfs-root", "link")
                    self.assertFalse(os.path.islink(link))
                    self.assertTrue(os.path.isfile(os.path.join(link, "through")))
                else:
                    self.assertIn("unsafe name", result.stderr)

    def test_extract_and_run_without_fuse(self):
        for how in ("option", "variable"):
            with self.subTest(how):
                args = ("--appimage-extract-and-run", "3", "x") if how == "option" else ("3", "x")
                if how == "variable":
                    self.env["APPIMAGE_EXTRACT_AND_RUN"] = "1"
                result = self.run_image(*args)
                self.assertEqual(result.returncode, 3, result.stderr)
                seen = report(self.cwd)
                self.assertEqual(seen["ARG"], ["3", "x"])
                self.assertEqual(seen["DATA"], ["from the image"])
                self.assertEqual(seen["APPIMAGE"], [self.image])
                self.assertTrue(os.path.basename(seen["APPDIR"][0]).startswith("appimage_extracted_"))
                self.assertFalse(os.path.exists(seen["APPDIR"][0]))
                self.assertEqual(self.left_behind(), [])

    def test_the_runtime_needs_nothing_from_the_system(self):
        out = subprocess.run(["readelf", "-dW", RUNTIME], capture_output=True, text=True).stdout
        self.assertNotIn("(NEEDED)", out)
        with open(RUNTIME, "rb") as f:
            self.assertEqual(f.read(11)[8:], b"AI\x02")


@unittest.skipUnless(RUNTIME and harness.E2E_APP, "this build has no AppImage runtime or e2e application")
class ApplicationImage(harness.Rig):
    """The application's AppImage (the e2e rig's build, so that it loads the
    rig's origin) started as a user starts it."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="packaging-appimage-app-")
        cls.image = os.path.join(cls.work, "Quillmet-test-x86_64.AppImage")
        result = subprocess.run([BUILD_APPIMAGE, harness.E2E_APP, RUNTIME, cls.image], capture_output=True,
                                text=True, timeout=240)
        assert result.returncode == 0, result.stdout + result.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def test_opens_its_window_and_loads_the_origin(self):
        self.server.route("/", "<title>origin</title><p>origin page</p>")
        app = self.start(binary=self.image).ready(timeout=60)
        app.wait_loaded(self.origin_url)
        self.assertEqual(self.display.xdotool("getwindowname", app.window_id()), support.WINDOW_TITLE)
        self.assertEqual(app.eval("return window.__QUILLMET__.app.getBundleType()"), "appimage")
        web_root = app.eval("return document.title")
        self.assertEqual(web_root, "origin")
        app.stop()

    def test_the_release_target_writes_the_named_file(self):
        build = support.BUILD_DIR
        result = subprocess.run(["cmake", "--build", build, "--target", "appimage"], capture_output=True, text=True,
                                timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr[-2000:])
        images = [name for name in os.listdir(build) if name.startswith("Quillmet-") and name.endswith("-x86_64.AppImage")]
        self.assertEqual(len(images), 1, images)
        image = os.path.join(build, images[0])
        offset = int(subprocess.run([image, "--appimage-offset"], capture_output=True, text=True, check=True).stdout)
        with open(image, "rb") as f:
            f.seek(offset)
            self.assertEqual(f.read(4), b"hsqs")
        cwd = tempfile.mkdtemp(dir=self.tmp)
        subprocess.run([image, "--appimage-extract", "usr/bin/quillmet"], cwd=cwd, check=True, capture_output=True)
        self.assertEqual(support.bundle_marker(os.path.join(cwd, "squashfs-root/usr/bin/quillmet")), b"APP")


if __name__ == "__main__":
    unittest.main()
