"""The Debian package updating itself with the real tools, on this machine's
own package database: the packaged 1.0.8 installed with dpkg, a next release
built from the source with only CMakeLists.txt's version changed and
published with the release tool, Check for Updates… installing it with dpkg
(we are root: dpkg runs directly) and restarting into it; then a release whose
dependency the system cannot meet, refused with the system left as it was, and
one whose maintainer script fails, reported in dpkg's words and told of at the
next check. Both packages carry the test build of the same program in place of
/usr/bin/quillmet, so that it talks to the test's update server and can be read
back; their control data, files and maintainer scripts are the real ones.

The test installs into the system only under a lock, never over an installed
quillmet, and purges what it installed and restores the desktop caches the
maintainer scripts rewrite, however it ends."""

import fcntl
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import E2E_APP, control_request, wait_until  # noqa: E402
from update_rig import UpdateRig, sha256  # noqa: E402

import support  # noqa: E402

PUBLISH = os.environ.get("QUILLMET_PUBLISH", os.path.join(support.SOURCE_DIR, "tools", "release", "publish"))
LOCK = "/run/lock/quillmet-deb-update-test.lock"
# Present while this test's own package is in the system: a run that was
# killed before its clean-up left it, and the next run purges it.
OURS = "/run/lock/quillmet-deb-update-test.installed"
# Files that the maintainer scripts and dpkg's triggers rewrite: restored as found.
SYSTEM_CACHES = ["/usr/share/applications/mimeinfo.cache", "/usr/share/icons/hicolor/icon-theme.cache"]
UNMET = "quillmet-test-unmet-dependency"
# Where the package's update helper makes its root-only copies.
HELPER_STAGING = "/var/cache/quillmet-update"
# The packages this test remakes around the unstripped test build: dpkg-deb's
# default xz takes half a minute for each, gzip at its fastest two seconds.
REPACK = ["--root-owner-group", "-Zgzip", "-z1"]


def run(*argv, **kw):
    return subprocess.run(list(argv), capture_output=True, text=True, **kw)


def package_state():
    """dpkg's status and version of quillmet, or None when it is not known."""
    query = run("dpkg-query", "--show", "--showformat=${Status}|${Version}", "quillmet")
    return tuple(query.stdout.split("|")) if query.returncode == 0 and query.stdout.strip() else None


def project_version(cmakelists):
    with open(cmakelists) as handle:
        match = re.search(r"^project\(quillmet VERSION (\d+)\.(\d+)\.(\d+) ", handle.read(), re.M)
    return tuple(int(part) for part in match.groups())


def with_test_binary(deb, binary, out):
    """`deb` with `binary` as its /usr/bin/quillmet, marked as the packaging marks it."""
    tree = out + ".tree"
    subprocess.run(["dpkg-deb", "--raw-extract", deb, tree], check=True)
    program = os.path.join(tree, "usr/bin/quillmet")
    shutil.copy2(binary, program)
    with open(tree + ".marker", "wb") as marker:
        marker.write(b"DEB")
    subprocess.run(["objcopy", "--update-section", f".bundle_type_text={tree}.marker", program], check=True)
    subprocess.run(["dpkg-deb", *REPACK, "--build", tree, out], check=True, capture_output=True)
    shutil.rmtree(tree)
    return out


def cpack(build_dir, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    made = run("cpack", "-G", "DEB", "-B", out_dir, cwd=build_dir, timeout=600)
    assert made.returncode == 0, made.stdout + made.stderr
    debs = [name for name in os.listdir(out_dir) if name.endswith(".deb")]
    assert len(debs) == 1, debs
    return os.path.join(out_dir, debs[0])


class InstalledPackage(UpdateRig):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installs into the system's package database: needs root")
        for tool, package in [("dpkg-deb", "dpkg"), ("apt-get", "apt"), ("cpack", "cmake"), ("objcopy", "binutils")]:
            support.require_tool(tool, package)
        cls.lock = open(LOCK, "w")
        # Another checkout's suite may be running the same test on this machine.
        deadline = time.monotonic() + 1200
        while True:
            try:
                fcntl.flock(cls.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"{LOCK} stayed locked for 20 minutes")
                time.sleep(1)
        if os.path.exists(OURS):
            if package_state():
                subprocess.run(["dpkg", "--purge", "--force-remove-reinstreq", "quillmet"], capture_output=True)
            os.remove(OURS)
        if package_state() and not package_state()[0].endswith("not-installed"):
            cls.lock.close()
            raise unittest.SkipTest(f"quillmet is installed on this machine ({package_state()}): not replaced")

    @classmethod
    def tearDownClass(cls):
        cls.lock.close()

    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)
        self.saved = {}
        for path in SYSTEM_CACHES:
            if os.path.exists(path):
                with open(path, "rb") as handle:
                    self.saved[path] = handle.read()
        self.addCleanup(self.restore_system)

    def restore_system(self):
        # The restarted program runs outside this test's processes: found by its control socket.
        for pid in [name for name in os.listdir("/proc") if name.isdigit()]:
            try:
                with open(f"/proc/{pid}/environ", "rb") as handle:
                    environ = handle.read().split(b"\0")
            except OSError:
                continue
            if any(entry.startswith(b"QUILLMET_E2E_CONTROL=" + self.tmp.encode()) for entry in environ):
                try:
                    os.kill(int(pid), 9)
                except ProcessLookupError:
                    pass
        if package_state():
            purged = run("dpkg", "--purge", "--force-remove-reinstreq", "quillmet")
            self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        if os.path.exists(OURS):
            os.remove(OURS)
        shutil.rmtree(HELPER_STAGING, ignore_errors=True)
        for path in SYSTEM_CACHES:
            if path in self.saved:
                with open(path, "wb") as handle:
                    handle.write(self.saved[path])
            elif os.path.exists(path):
                os.remove(path)
        self.assertIsNone(package_state())
        self.assertFalse(os.path.exists("/usr/bin/quillmet"))
        self.assertFalse(os.path.exists("/usr/lib/quillmet"))
        checked = run("apt-get", "check")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def next_release(self, version):
        """The package of the source with only the project version changed in CMakeLists.txt."""
        with open(os.path.join(support.SOURCE_DIR, "CMakeLists.txt")) as handle:
            text = handle.read()
        cmakelists = os.path.join(self.work, "CMakeLists.txt")
        with open(cmakelists, "w") as handle:
            handle.write(re.sub(r"^project\(quillmet VERSION [0-9.]+ ", f"project(quillmet VERSION {version} ",
                                text, count=1, flags=re.M))
        out_dir = os.path.join(self.work, "next-deb")
        os.makedirs(out_dir)
        program = os.path.join(self.work, "quillmet-e2e-next")
        # On half the cores: the suite's timing-sensitive tests run beside it.
        jobs = max(1, min(8, (os.cpu_count() or 2) // 2))
        # Built where the suite's own tree was, so that the compiler sees the same
        # command lines and only what the version reaches is made again: in a mount
        # namespace of its own, the changed CMakeLists.txt over the source's and a
        # writable layer over the suite's build tree, which stays as it was.
        layer = os.path.join(self.work, "build-next")
        for part in ("upper", "work"):
            os.makedirs(os.path.join(layer, part))
        script = """set -eu
mount --bind "$NEXT_CMAKELISTS" "$QUILLMET_SOURCE_DIR/CMakeLists.txt" || exit 97
mount -t overlay overlay -o "lowerdir=$QUILLMET_BUILD_DIR,upperdir=$LAYER/upper,workdir=$LAYER/work" \
  "$QUILLMET_BUILD_DIR" || exit 97
cmake --build "$QUILLMET_BUILD_DIR" -j "$JOBS" --target quillmet quillmet-install-update quillmet-e2e
cd "$QUILLMET_BUILD_DIR"
cpack -G DEB -B "$OUT_DIR"
cp tests/e2e/quillmet-e2e "$PROGRAM"
"""
        env = dict(os.environ, NEXT_CMAKELISTS=cmakelists, LAYER=layer, JOBS=str(jobs), OUT_DIR=out_dir,
                   PROGRAM=program, QUILLMET_SOURCE_DIR=os.path.realpath(support.SOURCE_DIR),
                   QUILLMET_BUILD_DIR=os.path.realpath(support.BUILD_DIR))
        built = run("unshare", "--mount", "--propagation", "private", "sh", "-c", script, env=env, timeout=1500)
        if built.returncode == 97:
            return self.next_release_from_copy(version, jobs)
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr)
        debs = [name for name in os.listdir(out_dir) if name.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        return with_test_binary(os.path.join(out_dir, debs[0]), program,
                                os.path.join(self.work, f"quillmet_{version}_amd64.deb"))

    def next_release_from_copy(self, version, jobs):
        """The same from a copy of the source in a tree of its own, where nothing can be mounted:
        the whole program, so at the lowest priority."""
        source = os.path.join(self.work, "source")
        shutil.copytree(support.SOURCE_DIR, source, symlinks=True,
                        ignore=shutil.ignore_patterns("build", "build-*", ".git", "__pycache__"))
        shutil.copy(os.path.join(self.work, "CMakeLists.txt"), os.path.join(source, "CMakeLists.txt"))
        build = os.path.join(self.work, "build-copy")
        configured = run("cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                         "-DQUILLMET_BENCH=OFF", timeout=600)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        built = run("nice", "-n", "19", "cmake", "--build", build, "-j", str(jobs), "--target", "quillmet",
                    "quillmet-install-update", "quillmet-e2e", timeout=1500)
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr)
        deb = cpack(build, os.path.join(self.work, "copy-deb"))
        return with_test_binary(deb, os.path.join(build, "tests/e2e/quillmet-e2e"),
                                os.path.join(self.work, f"quillmet_{version}_amd64.deb"))

    def attach(self, control):
        """Waits for the program serving `control` to answer."""
        def answered():
            try:
                return control_request(control, {"op": "state"}, timeout=5).get("alive")
            except (OSError, ValueError):
                return False
        wait_until(answered, 60, what="the restarted program")

    def test_update_installs_restarts_and_refuses_what_cannot_be_met(self):
        major, minor, patch = project_version(os.path.join(support.SOURCE_DIR, "CMakeLists.txt"))
        current, following = f"{major}.{minor}.{patch}", f"{major}.{minor}.{patch + 1}"
        installed_deb = with_test_binary(cpack(support.BUILD_DIR, os.path.join(self.work, "deb")), E2E_APP,
                                         os.path.join(self.work, f"quillmet_{current}_amd64.deb"))
        next_deb = self.next_release(following)
        # The suite's own program is still the current version.
        with open(E2E_APP, "rb") as handle:
            self.assertIn(f"\0{current}\0".encode(), handle.read())
        self.assertEqual(run("dpkg-deb", "--field", next_deb, "Version").stdout.strip(), following)

        site = os.path.join(self.work, "site")
        os.mkdir(site)
        url = f"https://127.0.0.1:{self.server.port}/releases/{os.path.basename(next_deb)}"
        published = run(PUBLISH, "--package", next_deb, "--secret-key", self.key.sec, "--version", following,
                        "--notes", "next", "--url", url, "--output-dir", site, input="", timeout=120)
        self.assertEqual(published.returncode, 0, published.stderr)
        with open(os.path.join(site, "latest.json")) as handle:
            self.server.route("/releases/latest.json", handle.read(), headers={"Content-Type": "application/json"})
        with open(next_deb, "rb") as handle:
            self.serve_package(f"/releases/{os.path.basename(next_deb)}", handle.read())

        open(OURS, "w").close()
        installed = run("dpkg", "-i", installed_deb, timeout=300)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(package_state(), ("install ok installed", current))
        os.makedirs(os.path.join(self.home, "Downloads"))

        app = self.start("quillmet://after/restart", binary="/usr/bin/quillmet",
                         settings={"update_endpoint": self.endpoint, "update_pubkey": self.key.pubkey}).ready()
        app.wait_loaded(self.origin_url)
        self.check_from_menu_bar(app)
        offer = self.wait_dialog(app, "Update Available")
        self.assertEqual(offer["secondary_text"],
                         f"A new version {following} is available!\n\nYou are currently on version {current}.\n\n"
                         "Would you like to download and install it now?")
        self.click(offer, "OK")
        restart = self.wait_dialog(app, "Restart Required", timeout=300)
        self.assertEqual(package_state(), ("install ok installed", following))
        with open("/usr/bin/quillmet", "rb") as handle:
            self.assertIn(f"\0{following}\0".encode(), handle.read())
        # The package's helper installed its own root-only copy, and removed it.
        self.assertEqual(os.listdir(HELPER_STAGING), [])
        self.assertEqual(os.stat(HELPER_STAGING).st_mode & 0o7777, 0o700)
        self.click(restart, "OK")
        self.assertEqual(app.wait_exit(), 0)

        # The new binary: its version, and no update beyond itself.
        self.attach(app.control)

        def reported_version():
            reply = control_request(app.control, {"op": "eval", "script": "return location.href.startsWith("
                                                  f"{json.dumps(self.origin_url)}) && document.readyState == "
                                                  "'complete' && await window.__QUILLMET__.core.invoke("
                                                  "'plugin:app|version', {})"})
            return reply.get("value")
        self.assertEqual(wait_until(reported_version, 60, interval=0.3, what="the page of the new binary"), following)
        self.assertEqual(control_request(app.control, {"op": "menu_event", "id": "check_updates"}), {"ok": True})
        # Answered, so that the flow ends and the next check starts one of its own.
        self.click(self.wait_for(app, "No Updates Available"), "OK")
        self.wait_no_dialog(app)

        # A release whose dependency the system cannot meet: refused before dpkg runs.
        beyond = f"{major}.{minor}.{patch + 2}"
        unmet_deb = self.variant(next_deb, beyond, depends=f"{UNMET} (>= 1)")
        with open(unmet_deb, "rb") as handle:
            self.offer(beyond, handle.read(), path="/releases/unmet.deb")
        before = sha256("/usr/bin/quillmet")
        err_before = app.stderr()
        control_request(app.control, {"op": "menu_event", "id": "check_updates"})
        self.click(self.wait_for(app, "Update Available"), "OK")
        failed = self.wait_for(app, "Update Failed", 120)
        self.assertEqual(failed["message_type"], "error")
        # Installing it by hand cannot help: no hint, no copy kept.
        self.assertEqual(failed["secondary_text"],
                         "The update could not be installed: the update needs packages that are not installed "
                         f"(quillmet : Depends: {UNMET} (>= 1) but it is not installable); nothing was installed.")
        self.assertEqual(os.listdir(os.path.join(self.home, "Downloads")), [])
        wait_until(lambda: "Failed to check for updates: " in app.stderr()[len(err_before):], what="failure line")
        self.assertEqual(package_state(), ("install ok installed", following))
        self.assertEqual(sha256("/usr/bin/quillmet"), before)
        checked = run("apt-get", "check")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.click(failed, "OK")
        self.wait_no_dialog(app)

        # dpkg's own failure (a maintainer script that fails) is reported in its
        # words, and the next check tells of the installation left unfinished.
        broken = f"{major}.{minor}.{patch + 3}"
        broken_deb = self.variant(next_deb, broken, postinst="#!/bin/sh\necho 'cannot configure' >&2\nexit 1\n")
        with open(broken_deb, "rb") as handle:
            self.offer(broken, handle.read(), path="/releases/broken.deb")
        control_request(app.control, {"op": "menu_event", "id": "check_updates"})
        self.click(self.wait_for(app, "Update Available"), "OK")
        failed = self.wait_for(app, "Update Failed", 120)
        self.assertTrue(failed["secondary_text"].startswith(
            "The update could not be installed: dpkg could not install the update: dpkg: error processing package "
            "quillmet (--install):"), failed["secondary_text"])
        self.assertIn("post-installation script subprocess returned error exit status 1", failed["secondary_text"])
        # What dpkg left, and what to run.
        self.assertTrue(failed["secondary_text"].endswith(
            ".\n\nThe last installation of Quillmet did not finish: dpkg lists the package as \"install ok "
            "half-configured\".\n\nFinish it with \"sudo dpkg --configure -a\" in a terminal."),
            failed["secondary_text"])
        self.assertEqual(os.listdir(os.path.join(self.home, "Downloads")), [])
        self.assertEqual(package_state(), ("install ok half-configured", broken))
        self.click(failed, "OK")
        self.wait_no_dialog(app)
        control_request(app.control, {"op": "menu_event", "id": "check_updates"})
        incomplete = self.wait_for(app, "Installation Incomplete")
        self.assertEqual(incomplete["message_type"], "warning")
        self.assertEqual(incomplete["secondary_text"],
                         "The last installation of Quillmet did not finish: dpkg lists the package as \"install ok "
                         "half-configured\".\n\nFinish it with \"sudo dpkg --configure -a\" in a terminal.")
        self.click(incomplete, "OK")
        self.click(self.wait_for(app, "Update Available"), "Cancel")
        control_request(app.control, {"op": "close"}, timeout=10)

    def wait_for(self, app, title, timeout=30):
        """The dialog titled `title` once it stands still; the app's control socket
        is served by the restarted program as well."""
        return self.wait_dialog(app, title, timeout=timeout)

    def variant(self, deb, version, depends=None, postinst=None):
        """`deb` as `version`, with a further dependency or another postinst."""
        out = os.path.join(self.work, f"variant-{version}.deb")
        tree = out + ".tree"
        subprocess.run(["dpkg-deb", "--raw-extract", deb, tree], check=True)
        control_path = os.path.join(tree, "DEBIAN/control")
        with open(control_path) as handle:
            control = handle.read()
        control = re.sub(r"^Version: .*$", f"Version: {version}", control, flags=re.M)
        if depends:
            control = re.sub(r"^Depends: ", f"Depends: {depends}, ", control, flags=re.M)
        with open(control_path, "w") as handle:
            handle.write(control)
        if postinst:
            with open(os.path.join(tree, "DEBIAN/postinst"), "w") as handle:
                handle.write(postinst)
        subprocess.run(["dpkg-deb", *REPACK, "--build", tree, out], check=True, capture_output=True)
        return out


if __name__ == "__main__":
    unittest.main(verbosity=2)
