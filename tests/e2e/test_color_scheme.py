"""The desktop's light or dark preference reaches the page and the toolkit, at
start and live: from a settings portal on the session bus, else from GNOME's
own setting (real dconf on the rig's bus)."""

import json
import os
import queue
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_rig import gdbus  # noqa: E402
from harness import wait_until  # noqa: E402
from permission_rig import PermissionRig  # noqa: E402

HERE = os.path.dirname(__file__)
PAGE = """<!DOCTYPE html><html><head><title>Scheme</title><style>
:root { color-scheme: light dark; }
</style><script>
const query = matchMedia('(prefers-color-scheme: dark)');
window.__changes = [];
window.__results = {};
query.addEventListener('change', (e) => window.__changes.push(e.matches));
</script></head><body>scheme</body></html>"""
DARK = "return matchMedia('(prefers-color-scheme: dark)').matches"


class Portal:
    def __init__(self, rig, value, *mode):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "settings_portal.py"), str(value), *mode],
                                     env=rig.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.calls = []
        threading.Thread(target=self._read, daemon=True).start()
        if self.lines.get(timeout=20) != "ready":
            raise AssertionError("the portal stand-in did not start")
        rig.addCleanup(self.close)

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line.startswith("call "):
                self.calls.append(line.split()[1])
            else:
                self.lines.put(line)

    def set(self, value):
        self.proc.stdin.write(f"set {value}\n")
        self.proc.stdin.flush()
        self.assertion = self.lines.get(timeout=10)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.terminate()
            self.proc.wait(5)


def luminance(rgb):
    return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]


class ColorSchemeRig(PermissionRig):
    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)
        # dconf's writer of our own, on the rig's bus and in the rig's home: one the bus daemon
        # started on demand would write in the home of whoever started the daemon.
        self.dconf = subprocess.Popen(["/usr/libexec/dconf-service"], env=self.env(), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.addCleanup(self.dconf.wait, 5)
        self.addCleanup(self.dconf.terminate)
        wait_until(lambda: gdbus(self, "call", "--dest", "org.freedesktop.DBus", "--object-path",
                                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                 "ca.desrt.dconf").stdout.strip() == "(true,)", what="dconf on the bus")

    def env(self):
        env = super().env()
        env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "run")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        env.pop("XDG_CONFIG_HOME", None)
        return env

    def open(self, **kw):
        app = self.open_app(**kw)
        app.window_id()
        return app

    def menu_bar(self, app):
        return luminance(app.request({"op": "menu_bar_color"})["rgb"])

    def wait_scheme(self, app, dark):
        wait_until(lambda: app.eval(DARK) is dark, what=f"page dark={dark}")
        # Adwaita's menu bar: near white in the light variant, dark grey in the dark one.
        wait_until(lambda: (self.menu_bar(app) < 100) is dark, what=f"toolkit dark={dark}")

    def gsettings(self, *args):
        env = self.env()
        env.pop("GSETTINGS_BACKEND", None)
        out = subprocess.run(["gsettings", *args], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()


class FromThePortal(ColorSchemeRig):
    def test_the_page_and_the_toolkit_follow_the_portal_live(self):
        portal = Portal(self, 1)
        app = self.open()
        self.wait_scheme(app, True)
        self.assertIn("ReadOne", portal.calls)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config", "dconf")))
        for value, dark in [(2, False), (1, True), (0, False)]:
            with self.subTest(value=value):
                portal.set(value)
                self.wait_scheme(app, dark)
        self.assertEqual(app.eval("return window.__changes"), [False, True, False])

    def test_an_old_portal_is_read_with_read(self):
        portal = Portal(self, 1, "old")
        app = self.open()
        self.wait_scheme(app, True)
        self.assertEqual(portal.calls[:2], ["ReadOne", "Read"])

    def test_the_portal_wins_over_gnomes_setting(self):
        self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark")
        Portal(self, 2)
        app = self.open()
        self.wait_scheme(app, False)
        # GNOME's setting is no longer the source once the portal has answered.
        self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "default")
        self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark")
        app.eval("return await new Promise((r) => setTimeout(r, 500))")
        self.assertFalse(app.eval(DARK))

    def test_a_change_while_a_dialog_is_open_reaches_both_and_the_dialog_stays(self):
        portal = Portal(self, 2)
        app = self.open()
        self.wait_scheme(app, False)
        self.begin(app, "Notification.requestPermission()", "notify")
        prompt = self.wait_prompt(app)
        portal.set(1)
        self.wait_scheme(app, True)
        self.assertEqual([p["text"] for p in self.prompts(app)], [prompt["text"]])
        # Read again: the dialog was drawn anew in the dark variant.
        self.click(self.wait_prompt(app), "Allow")
        self.assertEqual(self.outcome(app, "notify"), {"ok": "granted"})


class FromGnome(ColorSchemeRig):
    def test_gnomes_setting_is_followed_without_a_portal(self):
        self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark")
        app = self.open()
        self.wait_scheme(app, True)
        for nick, dark in [("prefer-light", False), ("prefer-dark", True), ("default", False)]:
            with self.subTest(nick=nick):
                self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", nick)
                self.wait_scheme(app, dark)

    def test_gtk_theme_keeps_working(self):
        cases = [("Adwaita:dark", "prefer-light", True), ("Adwaita", "prefer-dark", False)]
        for theme, nick, dark in cases:
            with self.subTest(theme=theme):
                self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", nick)
                app = self.open(env={"GTK_THEME": theme})
                self.wait_scheme(app, dark)
                app.stop()

    def test_no_setting_anywhere_leaves_the_light_default(self):
        app = self.open()
        app.eval("return await new Promise((r) => setTimeout(r, 300))")
        self.assertFalse(app.eval(DARK))
        self.assertGreater(self.menu_bar(app), 150)


if __name__ == "__main__":
    unittest.main()
