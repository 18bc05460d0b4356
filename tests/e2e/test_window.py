import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Rig, wait_until  # noqa: E402

PAGE = "<!DOCTYPE html><html><head><title>Origin Home</title></head><body>home</body></html>"


class WindowOnTheWebApplication(Rig):
    def test_window_title_size_maximized_icon_and_origin_root(self):
        self.server.route("/", PAGE)
        app = self.start().ready()
        state = app.wait_loaded(self.origin_url)
        self.assertEqual(state["url"], self.origin_url)
        self.assertEqual(state["title"], "Quillmet Desktop App")
        wait_until(lambda: app.state()["page_title"] == "Origin Home", what="page title")
        self.assertTrue(state["has_icon"])
        wait_until(lambda: app.state()["maximized"], what="maximized window")
        paths = [r["path"] for r in self.server.requests]
        self.assertIn("/", paths)
        self.assertFalse(any("index.html" in p for p in paths), paths)

        # The window manager's view of the same window.
        window = app.window_id()
        self.assertEqual(self.display.xdotool("getwindowname", window), "Quillmet Desktop App")
        wm_state = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env=self.display.env(),
                                  capture_output=True, text=True).stdout
        self.assertIn("_NET_WM_STATE_MAXIMIZED_VERT", wm_state)
        self.assertIn("_NET_WM_STATE_MAXIMIZED_HORZ", wm_state)

        # Un-maximizing restores the configured size.
        subprocess.run(["wmctrl", "-i", "-r", window, "-b", "remove,maximized_vert,maximized_horz"],
                       env=self.display.env(), check=True)
        wait_until(lambda: not app.state()["maximized"], what="un-maximized window")
        state = wait_until(lambda: (lambda s: s if (s["width"], s["height"]) == (1024, 900) else None)(app.state()),
                           what="1024x900")
        self.assertEqual((state["width"], state["height"]), (1024, 900))

    def test_data_directory_created_then_reused_and_cookie_survives_restart(self):
        self.server.route("/", PAGE, headers={"Content-Type": "text/html",
                                              "Set-Cookie": "session=signed-in; Max-Age=86400; Path=/; Secure"})
        data_dir = os.path.join(self.home, ".local", "share", "com.quillmet.desktopapp")
        self.assertFalse(os.path.exists(data_dir))
        first = self.start().ready()
        first.wait_loaded(self.origin_url)
        self.assertTrue(os.path.isdir(data_dir))
        wait_until(lambda: first.eval("return document.cookie").find("session=signed-in") >= 0, what="cookie set")
        first.stop()
        self.assertEqual(first.proc.returncode, 0)

        self.server.requests.clear()
        second = self.start().ready()
        second.wait_loaded(self.origin_url)
        root_requests = [r for r in self.server.requests if r["path"] == "/"]
        self.assertTrue(root_requests)
        self.assertIn("session=signed-in", root_requests[0]["headers"].get("Cookie", ""))

    def test_xdg_data_home_is_used_when_absolute_and_ignored_when_relative(self):
        self.server.route("/", PAGE)
        at_home = os.path.join(self.home, ".local", "share", "com.quillmet.desktopapp")
        # A relative value is not a base directory: it would name a different
        # place for each working directory the program is started from.
        for value, cwd, expected in [(os.path.join(self.tmp, "xdg-data"), self.tmp,
                                      os.path.join(self.tmp, "xdg-data", "com.quillmet.desktopapp")),
                                     ("xdg-relative", self.tmp, at_home)]:
            with self.subTest(value=value):
                app = self.start(env={"XDG_DATA_HOME": value, "XDG_CACHE_HOME": "cache-relative"}, cwd=cwd).ready()
                app.wait_loaded(self.origin_url)
                self.assertTrue(os.path.isdir(expected))
                app.stop()
                self.assertEqual(app.proc.returncode, 0)
                self.assertTrue(os.path.isfile(os.path.join(expected, "cookies.sqlite")))
                if expected != at_home:
                    self.assertFalse(os.path.exists(at_home))
                # Only the program's own directories: libraries under it (dconf,
                # Mesa's shader cache) read the variables by rules of their own.
                for relative in ("xdg-relative", "cache-relative"):
                    self.assertFalse(os.path.exists(os.path.join(cwd, relative, "com.quillmet.desktopapp")))


KEYS_PAGE = """<!DOCTYPE html><html><head><title>%s</title></head><body style="margin:0">
<div style="width:100vw;height:100vh">keys</div><script>
window.keys = [];
window.addEventListener('keydown', (event) => {
  window.keys.push(event.key);
  if (%s) event.preventDefault();
});
</script></body></html>"""


class BrowserKeys(Rig):
    """F5 and Ctrl+R reload, Alt+Left goes back; the page gets each key first."""

    def setUp(self):
        super().setUp()
        fresh = {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}
        self.server.route("/", KEYS_PAGE % ("Home", "false"), headers=fresh)
        self.server.route("/second", KEYS_PAGE % ("Second", "false"), headers=fresh)
        self.server.route("/keeps-f5", KEYS_PAGE % ("Keeps F5", "event.key === 'F5'"), headers=fresh)

    def open_at(self, path):
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        if path:
            app.request({"op": "navigate", "url": self.origin_url + path})
            app.wait_loaded(self.origin_url + path)
        window = app.window_id()
        self.display.xdotool("mousemove", "--window", window, 400, 300)
        self.display.xdotool("click", 1)  # the page has the focus, as after a person's click
        return app

    def served(self, path):
        return len([r for r in self.server.requests if r["path"] == path])

    def wait_reloaded(self, app, path):
        wait_until(lambda: app.eval("return document.readyState === 'complete' && window.marker === undefined"),
                   what="a new document")
        self.assertEqual(app.state()["url"], self.origin_url + path)

    def test_f5_and_ctrl_r_reload_from_the_server(self):
        app = self.open_at("")
        for key in ("F5", "ctrl+r"):
            with self.subTest(key=key):
                app.eval("window.marker = 1; return true")
                before = self.served("/")
                self.display.xdotool("key", key)
                self.wait_reloaded(app, "")
                self.assertEqual(self.served("/"), before + 1)

    def test_alt_left_goes_back(self):
        app = self.open_at("second")
        app.eval("window.marker = 1; return true")
        self.display.xdotool("key", "alt+Left")
        wait_until(lambda: app.state()["url"] == self.origin_url, what="back on the first page")
        app.wait_loaded(self.origin_url)
        # The window names the address it goes to as soon as the load starts,
        # so the first page may still be on its way in when that address is read.
        wait_until(lambda: app.eval("return document.title") == "Home", what="the first page shown")
        self.assertEqual(app.eval("return document.title"), "Home")

    def test_a_page_that_prevents_the_key_keeps_it(self):
        app = self.open_at("keeps-f5")
        app.eval("window.marker = 1; return true")
        before = self.served("/keeps-f5")
        self.display.xdotool("key", "F5")
        wait_until(lambda: "F5" in app.eval("return window.keys"), what="the page's own F5")
        # Ctrl+R, which the page leaves alone, is the reload that follows: exactly one.
        self.display.xdotool("key", "ctrl+r")
        self.wait_reloaded(app, "keeps-f5")
        self.assertEqual(self.served("/keeps-f5"), before + 1)


class FatalStartFailures(Rig):
    def test_uncreatable_data_directory_stops_with_setup_message(self):
        blocker = os.path.join(self.tmp, "not-a-directory")
        with open(blocker, "w") as f:
            f.write("x")
        app = self.start(env={"XDG_DATA_HOME": blocker})
        self.assertEqual(app.wait_exit(), 101)
        self.assertTrue(app.stderr().startswith("Failed to setup app: "), app.stderr())
        self.assertEqual(self.display.xdotool("search", "--name", "Quillmet Desktop App"), "")

    def test_failing_startup_hook_stops_with_its_message(self):
        binary = os.environ.get("QUILLMET_FAILING_HOOK_APP") or os.path.join(
            os.path.dirname(os.environ["QUILLMET_E2E_APP"]), "failing_hook_app")
        self.server.route("/", PAGE)
        result = subprocess.run([binary, self.origin_url], env=self.env(), capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 101)
        self.assertEqual(result.stderr.strip().splitlines()[-1],
                         "Failed to setup app: error encountered during setup hook: the menu could not be built")
        self.assertEqual(result.stdout, "")

    def test_configuration_that_does_not_parse_exits_101_before_any_window(self):
        app = self.start(settings={"web_origin": "this is not a url"})
        self.assertEqual(app.wait_exit(), 101)
        self.assertIn("application context failed during creation", app.stderr())
        self.assertEqual(self.display.xdotool("search", "--name", "Quillmet Desktop App"), "")


if __name__ == "__main__":
    unittest.main()
