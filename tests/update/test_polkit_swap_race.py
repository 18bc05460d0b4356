"""The swap race with the real authorisation tools: an unprivileged user's
Debian route asks the real pkexec, which asks polkitd (on a system bus of the
test's own), which asks the user's agent (the real pkttyagent, on a terminal
the test reads and types into). While the password prompt waits, another
process of the same user replaces the staged package with an unsigned one;
once the password is typed, the installed helper (the build's own, at its
installed path) refuses the file, and nothing is installed.

Everything system-wide happens in a mount namespace of the test's own: a
private /run/dbus, the user qm24tester added to copies of /etc/passwd, group
and shadow, the helper and its polkit action bound at their installed paths,
and /opt on a tmpfs, where the fixture packages would put their files."""

import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest

USER, UID = "qm24tester", 24024
PASSWORD = "qm24 race secret"
SUDO_GID = 27
ACTION = "com.quillmet.desktop.install-update"
DRIVER = os.environ.get("QUILLMET_ROUTE_DRIVER", "")
HELPER = os.environ.get("QUILLMET_INSTALL_HELPER", "")
POLICY = os.environ.get("QUILLMET_UPDATE_POLICY", "")
CHANGED = ("the package was changed by another program after it was verified, while administrator rights were "
           "asked for; nothing was installed")


def as_user():
    os.setgroups([UID, SUDO_GID])
    os.setgid(UID)
    os.setuid(UID)


def run(*argv, **kw):
    return subprocess.run(list(argv), capture_output=True, text=True, **kw)


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def mount(test, *argv):
    """Mounts in the test's namespace, undone when the test ends."""
    subprocess.run(["mount"] + list(argv), check=True)
    test.addCleanup(subprocess.run, ["umount", "--lazy", argv[-1]], check=False)


def make_deb(tree, version, marker, postinst=None):
    root = os.path.join(tree, f"pkg-{marker}")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "opt/qm24-race"))
    with open(os.path.join(root, "opt/qm24-race/marker"), "w") as f:
        f.write(marker)
    with open(os.path.join(root, "DEBIAN/control"), "w") as f:
        f.write(f"Package: quillmet\nVersion: {version}\nArchitecture: all\nMaintainer: T <t@example.test>\n"
                "Description: fixture\n")
    if postinst:
        with open(os.path.join(root, "DEBIAN/postinst"), "w") as f:
            f.write(postinst)
        os.chmod(os.path.join(root, "DEBIAN/postinst"), 0o755)
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, root + ".deb"], check=True,
                   capture_output=True)
    return root + ".deb"


class PolkitSwapRace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for a mount namespace and a system bus")
        for tool in ["/usr/bin/pkexec", "/usr/bin/pkttyagent", "/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon"]:
            if not os.path.exists(tool):
                raise AssertionError(f"{tool} is missing (scripts/deps.sh installs it)")
        if not (DRIVER and HELPER and POLICY):
            raise AssertionError("run through ctest: the driver, the helper and the policy are named by it")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm24-polkit-")
        os.chmod(self.tmp, 0o755)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.processes = []
        self.addCleanup(self.stop_processes)
        self.private_system()

    def stop_processes(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            process.wait()

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def private_system(self):
        mount(self, "-t", "tmpfs", "tmpfs", "/run/dbus")
        mount(self, "-t", "tmpfs", "tmpfs", "/opt")
        # The user, an administrator to polkit (the sudo group), with a password.
        hashed = run("openssl", "passwd", "-6", PASSWORD).stdout.strip()
        home = self.path("home")
        os.makedirs(home)
        os.chown(home, UID, UID)
        additions = {"passwd": f"{USER}:x:{UID}:{UID}::{home}:/bin/sh\n",
                     "shadow": f"{USER}:{hashed}:19000:0:99999:7:::\n", "group": f"{USER}:x:{UID}:\n"}
        for name, line in additions.items():
            with open(f"/etc/{name}") as f:
                lines = f.read().splitlines(keepends=True)
            if name == "group":
                lines = [(l.rstrip("\n") + ("," if not l.rstrip("\n").endswith(":") else "") + USER + "\n")
                         if l.startswith("sudo:") else l for l in lines]
            copy = self.path(f"etc-{name}")
            with open(copy, "w") as f:
                f.write("".join(lines) + line)
            os.chmod(copy, 0o640 if name == "shadow" else 0o644)
            mount(self, "--bind", copy, f"/etc/{name}")
        # The helper and the action where the package installs them.
        libexec = self.path("libexec")
        os.makedirs(os.path.join(libexec, "quillmet"))
        for entry in os.listdir("/usr/libexec"):
            # An installed package of ours (packaging.deb_update may have one in
            # place right now) is hidden by the build's helper.
            if entry == "quillmet":
                continue
            os.symlink(os.path.join("/usr/libexec", entry), os.path.join(libexec, entry))
        shutil.copy(HELPER, os.path.join(libexec, "quillmet/install-update"))
        os.chmod(os.path.join(libexec, "quillmet/install-update"), 0o755)
        os.chmod(libexec, 0o755)
        mount(self, "--bind", libexec, "/usr/libexec")
        actions = self.path("actions")
        shutil.copytree("/usr/share/polkit-1/actions", actions)
        shutil.copy(POLICY, actions)
        os.chmod(actions, 0o755)
        mount(self, "--bind", actions, "/usr/share/polkit-1/actions")

        bus = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.processes.append(bus)
        wait_until(lambda: os.path.exists("/run/dbus/system_bus_socket"), 30, "the system bus")
        self.polkitd_log = open(self.path("polkitd.log"), "w")
        self.addCleanup(self.polkitd_log.close)
        polkitd = subprocess.Popen(["/usr/lib/polkit-1/polkitd"], stdout=self.polkitd_log, stderr=subprocess.STDOUT)
        self.processes.append(polkitd)
        self.action = wait_until(
            lambda: (lambda r: r.returncode == 0 and r.stdout)(run("pkaction", "--verbose", "--action-id", ACTION)),
            60, "polkitd to know the action")

    def start_route(self):
        """The driver's route up to the agent's password prompt."""
        admin = self.path("admin")
        os.makedirs(os.path.join(admin, "updates"))
        os.makedirs(os.path.join(admin, "info"))
        status = ("Package: quillmet\nStatus: install ok installed\nMaintainer: T <t@example.test>\n"
                  "Architecture: all\nVersion: 1.0.8\nDescription: the installed one\n\n")
        with open(os.path.join(admin, "status"), "w") as f:
            f.write(status)
        signed = make_deb(self.tmp, "1.0.9", "signed")
        unsigned = make_deb(self.tmp, "1.0.9", "unsigned",
                            postinst="#!/bin/sh\ntouch /opt/qm24-race/ran-as-root\n")
        user_tmp = self.path("user-tmp")
        os.makedirs(user_tmp)
        os.chown(user_tmp, UID, UID)
        os.chmod(user_tmp, 0o700)
        go = self.path("go")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.path("home"), "TMPDIR": user_tmp, "SHELL": "/bin/sh",
               "LANG": "C.UTF-8", "USER": USER, "LOGNAME": USER, "QUILLMET_DRIVER_GO": go}
        self.unsigned = unsigned
        self.user_tmp = user_tmp
        self.admin, self.status = admin, status
        driver = subprocess.Popen([DRIVER, "/usr/bin/quillmet", admin, signed], env=env, preexec_fn=as_user,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        self.processes.append(driver)

        # The user's agent, on a terminal of its own, for the driver's process.
        registered, notify = os.pipe()
        agent_pid, terminal = pty.fork()
        if agent_pid == 0:
            os.close(registered)
            as_user()
            os.environ.clear()
            os.environ.update({"PATH": "/usr/bin:/bin", "HOME": env["HOME"], "LANG": "C.UTF-8"})
            os.execv("/usr/bin/pkttyagent", ["pkttyagent", "--process", str(driver.pid), "--notify-fd", str(notify)])
        os.close(notify)
        self.addCleanup(lambda: (os.kill(agent_pid, 9), os.waitpid(agent_pid, 0)) if self.alive(agent_pid) else None)
        ready, _, _ = select.select([registered], [], [], 60)
        self.assertTrue(ready, "pkttyagent did not register")
        os.close(registered)
        open(go, "w").close()

        said = b""

        def prompted():
            nonlocal said
            if select.select([terminal], [], [], 0.1)[0]:
                try:
                    said += os.read(terminal, 4096)
                except OSError:
                    pass
            return b"Password:" in said
        try:
            wait_until(prompted, 60, "the password prompt")
        except AssertionError:
            with open(self.path("polkitd.log")) as f:
                raise AssertionError("no prompt; the agent said: " + said.decode(errors="replace") + "\npolkitd: " + f.read()[-3000:])
        prompt = said.decode(errors="replace")
        self.assertIn(f"AUTHENTICATING FOR {ACTION}", prompt)
        self.assertIn("Quillmet needs administrator rights to install its update", prompt)
        self.assertIn("/usr/libexec/quillmet/install-update --admindir=", prompt)
        self.assertIn(" 1.0.9 ", prompt)
        return driver, terminal

    def test_a_same_user_swap_during_the_prompt_installs_nothing(self):
        self.assertIn("implicit any:      auth_admin", self.action)
        self.assertIn("org.freedesktop.policykit.exec.path -> /usr/libexec/quillmet/install-update", self.action)
        driver, terminal = self.start_route()
        user_tmp, unsigned, admin, status = self.user_tmp, self.unsigned, self.admin, self.status

        # The other process of the same user, while the prompt waits.
        staged = [os.path.join(user_tmp, d, "package.deb") for d in os.listdir(user_tmp)
                  if d.startswith("quillmet-update-deb-")]
        self.assertEqual(len(staged), 1)
        swapper = subprocess.run(["/bin/sh", "-c", 'cp "$1" "$2.new" && mv -f "$2.new" "$2" && echo "$(id -un) $$"',
                                  "swapper", unsigned, staged[0]], preexec_fn=as_user, capture_output=True,
                                 text=True, check=True)
        self.assertTrue(swapper.stdout.startswith(f"{USER} "), swapper.stdout)

        # The agent turns echo off before it reads, flushing what came earlier.
        wait_until(lambda: not termios.tcgetattr(terminal)[3] & termios.ECHO, 30, "the agent to read the password")
        os.write(terminal, PASSWORD.encode() + b"\n")
        try:
            out, err = driver.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            more = b""
            while select.select([terminal], [], [], 0.5)[0]:
                more += os.read(terminal, 4096)
            ps = run("ps", "-eo", "pid,ppid,user,stat,args").stdout
            ps = "\n".join(l for l in ps.splitlines() if any(k in l for k in ("pk", "polkit", "dpkg", "install-update", "driver", "dbus-daemon --system")))
            with open(self.path("polkitd.log")) as f:
                ps += "\npolkitd: " + f.read()[-3000:]
            raise AssertionError("the driver did not finish; the agent said: " + more.decode(errors="replace") + "\n" + ps)
        self.assertEqual(out.strip(), CHANGED, err)
        # Nothing of either package reached the system or the package database.
        self.assertEqual(os.listdir("/opt"), [])
        with open(os.path.join(admin, "status")) as f:
            self.assertEqual(f.read(), status)
        self.assertEqual(os.listdir(user_tmp), [])

    @staticmethod
    def alive(pid):
        try:
            return os.waitpid(pid, os.WNOHANG) == (0, 0)
        except ChildProcessError:
            return False


if __name__ == "__main__":
    if os.environ.get("QM24_PRIVATE_MOUNTS") != "1" and os.geteuid() == 0:
        os.environ["QM24_PRIVATE_MOUNTS"] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "--", sys.executable] + sys.argv)
    unittest.main(verbosity=2)
