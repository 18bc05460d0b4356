"""The AppImage runtime leaves nothing behind, run as on a desktop: a user who
is not root, mounting through fusermount3, in a private mount namespace where
/dev/fuse is a node of the test's own. Whole process groups are signalled as a
logout, a closed terminal or `kill -- -PGID` does; a killed mount server's
leftovers go at the next start; without FUSE the image runs from an unpacked
copy."""

import ctypes
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import support
from test_appimage import RUNTIME, make_appimage, report

import sys

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "tests", "e2e"))
import harness  # noqa: E402

NOBODY = 65534
CLONE_NEWNS = 0x00020000
_libc = ctypes.CDLL(None, use_errno=True)


class UserScene:
    """A private mount namespace whose /dev/fuse has `mode` (0666 as desktops
    have it; 0600 for a system where the user cannot use FUSE), and processes
    started in it as nobody, each in a session and process group of its own."""

    def __init__(self, tmp, mode=0o666):
        node = os.path.join(tmp, f"fuse-{mode:o}")
        os.mknod(node, mode | stat.S_IFCHR, os.makedev(10, 229))
        os.chmod(node, mode)
        self.helper = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                        f"mount --bind '{node}' /dev/fuse && echo ready && exec sleep infinity"],
                                       stdout=subprocess.PIPE)
        if self.helper.stdout.readline().strip() != b"ready":
            self.helper.kill()
            raise AssertionError("the mount namespace could not be made")
        self.namespace = f"/proc/{self.helper.pid}/ns/mnt"

    def entering(self, cwd):
        def enter():
            # Runs in the child between fork and exec. Entering a mount
            # namespace moves to its root directory.
            fd = os.open(self.namespace, os.O_RDONLY)
            if _libc.setns(fd, CLONE_NEWNS) != 0:
                os._exit(125)
            os.close(fd)
            os.chdir(cwd)
            os.setsid()
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        return enter

    def start(self, command, cwd, env, log):
        return subprocess.Popen(command, cwd=cwd, env=env, preexec_fn=self.entering(cwd), stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)

    def run(self, command, cwd, env, timeout=60):
        return subprocess.run(command, cwd=cwd, env=env, preexec_fn=self.entering(cwd), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def mounts(self):
        with open(f"/proc/{self.helper.pid}/mountinfo") as f:
            return f.read()

    def close(self):
        self.helper.kill()
        self.helper.wait()
        self.helper.stdout.close()


def session_groups(sid):
    """The process groups of session `sid`: the application's, and the one the
    mount's server moved to."""
    groups = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getsid(int(entry)) == sid:
                    groups.add(os.getpgid(int(entry)))
            except ProcessLookupError:
                pass
    return groups


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(child) for child in f.read().split()]


@unittest.skipUnless(RUNTIME and os.geteuid() == 0 and shutil.which("fusermount3") and shutil.which("unshare"),
                     "needs the runtime, root to set the scene, and fuse3's fusermount3")
class AsAUser(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="packaging-appimage-user-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)
        self.runtime_dir = os.path.join(self.tmp, "run")
        self.cwd = os.path.join(self.tmp, "cwd")
        for path in (self.runtime_dir, self.cwd):
            os.makedirs(path)
            os.chown(path, NOBODY, NOBODY)
            os.chmod(path, 0o700)
        self.env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": self.runtime_dir, "TMPDIR": self.runtime_dir,
                    "HOME": self.cwd}
        self.image = make_appimage(os.path.join(self.tmp, "image"), lambda appdir: None)
        for path in (os.path.dirname(self.image),):
            os.chmod(path, 0o755)
        self.log = open(os.path.join(self.tmp, "log"), "w+")
        self.addCleanup(self.log.close)

    def use_runtime_dir(self, path):
        os.makedirs(path)
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, 0o700)
        self.runtime_dir = path
        self.env.update(XDG_RUNTIME_DIR=path, TMPDIR=path)

    def scene(self, mode=0o666):
        scene = UserScene(self.tmp, mode)
        self.addCleanup(scene.close)
        return scene

    def start_sleeping(self, scene, *options, cwd=None):
        """The image's AppRun, started and up (it has written its pid)."""
        cwd = cwd or self.cwd
        pid_file = os.path.join(cwd, "pid")
        if os.path.exists(pid_file):
            os.unlink(pid_file)
        process = scene.start([self.image, *options, "sleep"], cwd, self.env, self.log)
        harness.wait_until(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0 or process.poll(),
                           timeout=60, what="the application")
        self.assertIsNone(process.poll(), self.read_log())
        return process, report(cwd)["APPDIR"][0]

    def read_log(self):
        self.log.seek(0)
        return self.log.read()

    def nothing_left(self, scene):
        return not os.listdir(self.runtime_dir) and self.runtime_dir not in scene.mounts()

    def test_each_signal_to_the_whole_process_group_leaves_no_mount_point(self):
        # The application's group is signalled, and for the signals that end a
        # session every group of the session too (as a logout or a terminal's
        # hang-up does), so the mount's server gets the signal besides the
        # parent-death one. SIGKILL is the application's alone: the server's
        # own is the next test's.
        scene = self.scene()
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                self.use_runtime_dir(os.path.join(self.tmp, "run-" + sig.name))
                for run in range(50):
                    process, app_dir = self.start_sleeping(scene)
                    self.assertIn(app_dir, scene.mounts())
                    groups = [process.pid]
                    if sig != signal.SIGKILL and run % 2:
                        groups += sorted(session_groups(process.pid) - {process.pid})
                    for group in groups:
                        os.killpg(group, sig)
                    self.assertEqual(process.wait(30), -sig)
                    harness.wait_until(lambda: self.nothing_left(scene), timeout=30,
                                       what=f"run {run}: no mount point and no mount left "
                                            f"({os.listdir(self.runtime_dir)})")

    def test_the_next_start_removes_what_a_killed_server_left_and_nothing_else(self):
        scene = self.scene()
        # A mount server killed outright: a dead mount (ENOTCONN) and its directory.
        process, app_dir = self.start_sleeping(scene)
        server, = children(process.pid)
        os.kill(server, signal.SIGKILL)
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(30)
        self.assertIn(app_dir, scene.mounts())
        listed = scene.run(["ls", app_dir], self.cwd, self.env)
        self.assertIn("Transport endpoint is not connected", listed.stderr)
        dead = [app_dir]
        # An empty mount point as older runtimes left them, and an unpacked copy
        # whose runtime was killed.
        empty = os.path.join(self.runtime_dir, ".mount_QuillmOLD123")
        unpacked = os.path.join(self.runtime_dir, "appimage_extracted_QuillmOLD123")
        os.makedirs(os.path.join(unpacked, "usr", "bin"))
        with open(os.path.join(unpacked, "usr", "bin", "app"), "w") as f:
            f.write("x")
        os.mkdir(empty)
        # What must stay: another user's directory, a name of another program,
        # another runtime's unpacked copy (named by a hash) and the mount point
        # it has just made (not mounted yet), an image in use, and an unpacked
        # copy in use.
        foreign = os.path.join(self.runtime_dir, ".mount_rootsABCDEF")
        os.mkdir(foreign)
        other_name = os.path.join(self.runtime_dir, ".mountain")
        other_runtime = os.path.join(self.runtime_dir, "appimage_extracted_" + "0123456789abcdef" * 2)
        just_made = os.path.join(self.runtime_dir, ".mount_OtherAxY12z")
        for path in (other_name, other_runtime, just_made):
            os.mkdir(path)
        for path in (empty, unpacked, os.path.join(unpacked, "usr"), os.path.join(unpacked, "usr", "bin"),
                     os.path.join(unpacked, "usr", "bin", "app"), other_name, other_runtime, just_made):
            os.chown(path, NOBODY, NOBODY)
        an_hour_ago = time.time() - 3600
        for path in (empty, unpacked, other_runtime):
            os.utime(path, (an_hour_ago, an_hour_ago))
        busy_cwd = os.path.join(self.tmp, "busy")
        unpacked_cwd = os.path.join(self.tmp, "unpacked")
        for path in (busy_cwd, unpacked_cwd):
            os.makedirs(path)
            os.chown(path, NOBODY, NOBODY)
        busy, busy_dir = self.start_sleeping(scene, cwd=busy_cwd)
        running_copy, copy_dir = self.start_sleeping(scene, "--appimage-extract-and-run", cwd=unpacked_cwd)

        result = scene.run([self.image, "0"], self.cwd, self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        stale = dead + [empty, unpacked]
        harness.wait_until(lambda: not any(os.path.lexists(path) or path in scene.mounts() for path in stale),
                           timeout=30, what=f"the stale directories removed ({os.listdir(self.runtime_dir)})")
        for path in (foreign, other_name, other_runtime, just_made, busy_dir, copy_dir):
            with self.subTest(stays=os.path.basename(path)):
                self.assertTrue(os.path.isdir(path))
        self.assertIn(busy_dir, scene.mounts())
        with open(os.path.join(copy_dir, "usr", "share", "data.txt")) as f:
            self.assertEqual(f.read(), "DATA=from the image\n")
        # The image in use still serves its files.
        read = scene.run(["cat", os.path.join(busy_dir, "usr", "share", "data.txt")], self.cwd, self.env)
        self.assertEqual(read.stdout, "DATA=from the image\n", read.stderr)

        for process in (busy, running_copy):
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(30)
        stays = sorted(os.path.basename(path) for path in (foreign, other_name, other_runtime, just_made))
        harness.wait_until(lambda: sorted(os.listdir(self.runtime_dir)) == stays
                           and self.runtime_dir not in scene.mounts(), timeout=30, what="the images in use gone")

    def test_without_fuse_it_runs_from_an_unpacked_copy(self):
        scene = self.scene(0o600)
        result = scene.run([self.image, "6", "an argument"], self.cwd, self.env)
        self.assertEqual(result.returncode, 6, result.stderr)
        lines = result.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn("FUSE cannot be used here", lines[0])
        self.assertIn("/dev/fuse", lines[0])
        self.assertIn("running from an unpacked copy instead", lines[0])
        seen = report(self.cwd)
        self.assertEqual(seen["ARG"], ["6", "an argument"])
        self.assertEqual(seen["DATA"], ["from the image"])
        self.assertTrue(seen["APPDIR"][0].startswith(self.runtime_dir + "/appimage_extracted_"), seen["APPDIR"])
        self.assertEqual(os.listdir(self.runtime_dir), [])

        # Ended with the rest of its group, the copy goes too.
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                process, app_dir = self.start_sleeping(scene)
                self.assertTrue(os.path.basename(app_dir).startswith("appimage_extracted_"))
                os.killpg(process.pid, sig)
                self.assertNotEqual(process.wait(30), 0)
                harness.wait_until(lambda: os.listdir(self.runtime_dir) == [], timeout=30,
                                   what="the unpacked copy removed")

        # --appimage-mount cannot do without FUSE and says so.
        mounted = scene.run([self.image, "--appimage-mount"], self.cwd, self.env)
        self.assertEqual(mounted.returncode, 1)
        self.assertIn("cannot mount", mounted.stderr)
        self.assertEqual(os.listdir(self.runtime_dir), [])


if __name__ == "__main__":
    unittest.main()
