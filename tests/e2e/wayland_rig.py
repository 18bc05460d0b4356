"""A Wayland session for end-to-end tests: sway, run as an unprivileged user
(it refuses root) with a runtime directory of its own, showing its output as a
window on the rig's X server through wlroots' X11 backend. A person's pointer
and keyboard reach sway there through the X server (xdotool), and reach the
application, which runs as the same user, as Wayland input."""

import os
import shutil
import subprocess
import tempfile
import time

from harness import Rig, wait_until

NOBODY = 65534
SWAY_CONFIG = """xwayland disable
default_border none
default_floating_border none
focus_follows_mouse yes
output * resolution 1280x1024 position 0 0
"""


def as_nobody(command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]


def chown_tree(path):
    for root, dirs, files in os.walk(path):
        for name in [root, *[os.path.join(root, d) for d in dirs], *[os.path.join(root, f) for f in files]]:
            os.chown(name, NOBODY, NOBODY)


class WaylandRig(Rig):
    window_manager = False

    def setUp(self):
        if not shutil.which("sway"):
            self.skipTest("sway is not installed")
        super().setUp()
        self.runtime = tempfile.mkdtemp(prefix="quillmet-wl-", dir=self.tmp)
        with open(os.path.join(self.tmp, "sway.conf"), "w") as f:
            f.write(SWAY_CONFIG)
        chown_tree(self.tmp)
        os.chmod(self.runtime, 0o700)
        base = {"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime, "PATH": "/usr/bin:/bin"}
        self.sway_log = open(os.path.join(self.tmp, "sway.log"), "wb")
        self.addCleanup(self.sway_log.close)
        sway_env = dict(base, DISPLAY=self.display.name, WLR_BACKENDS="x11", WLR_RENDERER="pixman",
                        WLR_X11_OUTPUTS="1")
        self.sway = subprocess.Popen(as_nobody(["sway", "-c", os.path.join(self.tmp, "sway.conf")]), env=sway_env,
                                     stdout=self.sway_log, stderr=self.sway_log)
        self.addCleanup(self._stop, self.sway)
        socket_path = os.path.join(self.runtime, "wayland-1")
        wait_until(lambda: os.path.exists(socket_path) or self.sway.poll() is not None, timeout=30,
                   what="sway's socket")
        if self.sway.poll() is not None:
            raise AssertionError(f"sway exited with {self.sway.returncode}")
        self.sway_window = wait_until(self._output_window, what="sway's output window")
        # The session bus of the same user: a bus refuses other users' connections.
        self.user_bus = subprocess.Popen(as_nobody(["dbus-daemon", "--session", "--nofork", "--print-address=1"]),
                                         env=base, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self._stop, self.user_bus)
        self.user_bus_address = self.user_bus.stdout.readline().strip()
        self.wrapper = os.path.join(self.tmp, "as-user")
        with open(self.wrapper, "w") as f:
            f.write('#!/bin/sh\nexec ' + " ".join(as_nobody(['"$QUILLMET_WRAPPED_APP"'])) + ' "$@"\n')
        os.chmod(self.wrapper, 0o755)

    def _output_window(self):
        # The X server's only top-level window: no window manager runs on it.
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=self.display.env(), capture_output=True,
                              text=True).stdout
        children = [line.split()[0] for line in tree.splitlines() if line.strip().startswith("0x")]
        return children[0] if children else None

    @staticmethod
    def _stop(proc):
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)

    def env(self):
        env = super().env()
        env.pop("DISPLAY", None)
        env.update(WAYLAND_DISPLAY="wayland-1", XDG_RUNTIME_DIR=self.runtime, GDK_BACKEND="wayland",
                   DBUS_SESSION_BUS_ADDRESS=self.user_bus_address)
        return env

    def start(self, *args, **kw):
        from harness import E2E_APP
        env = dict(kw.pop("env", None) or {})
        env["QUILLMET_WRAPPED_APP"] = E2E_APP
        app = super().start(*args, binary=self.wrapper, env=env, **kw)
        # The control socket and files the application makes are its user's.
        return app


class X11Input:
    """A person's hand on the X server's pointer and keyboard."""

    def __init__(self, rig, app):
        self.display = rig.display
        self.window = app.window_id()

    def move_in_window(self, x, y):
        self.display.xdotool("mousemove", "--window", self.window, x, y)

    def move_to_item(self, item, opened_at):
        # X11 tells every window's place on the screen.
        self.display.xdotool("mousemove", item["x"] + item["width"] // 2, item["y"] + item["height"] // 2)

    def hold(self, button, seconds):
        self.display.xdotool("mousedown", button)
        time.sleep(seconds)  # the hold itself is the input under test
        self.display.xdotool("mouseup", button)

    def key(self, name):
        self.display.xdotool("key", name)


class WaylandInput:
    """A person's hand on the pointer and keyboard that sway reads."""

    def __init__(self, rig, app):
        self.rig = rig
        wait_until(lambda: app.state().get("visible"), what="window shown")
        self.assert_wayland(app)

    @staticmethod
    def assert_wayland(app):
        kind = app.state()["display_type"]
        if kind != "GdkWaylandDisplay":
            raise AssertionError(f"the application is not on Wayland: {kind}")

    def move_in_window(self, x, y):
        # Sway shows the one window over its whole output.
        self.rig.display.xdotool("mousemove", "--window", self.rig.sway_window, x, y)

    def move_to_item(self, item, opened_at):
        # Wayland keeps windows' places to itself: the menu opens with its corner at the pointer,
        # and the item is where it lies inside the menu.
        x = opened_at[0] + item["menu_x"] + item["width"] // 2
        y = opened_at[1] + item["menu_y"] + item["height"] // 2
        self.rig.display.xdotool("mousemove", "--window", self.rig.sway_window, x, y)

    def hold(self, button, seconds):
        self.rig.display.xdotool("mousedown", button)
        time.sleep(seconds)  # the hold itself is the input under test
        self.rig.display.xdotool("mouseup", button)

    def key(self, name):
        self.rig.display.xdotool("key", name)
