"""The window after its web process crashed or hung: reloaded at once, the page
integration working as after any load, and a crash page once it keeps dying."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Rig, wait_until  # noqa: E402

PAGE = """<!DOCTYPE html><html><head><title>Origin</title></head>
<body style="margin:0"><div style="width:100vw;height:100vh">origin</div></body></html>"""

CALL = """return await Promise.race([
  window.__QUILLMET__.core.invoke('plugin:app|version').then((ok) => ({ok}), (err) => ({err})),
  new Promise((resolve) => setTimeout(() => resolve({pending: true}), 3000))]);"""


def web_processes(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Recovery(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE, headers={"Content-Type": "text/html; charset=utf-8",
                                              "Set-Cookie": "session=signed-in; Max-Age=86400; Path=/; Secure"})

    def open_app(self):
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        wait_until(lambda: app.eval("return window.__contextMenuListenerAdded === true"), what="right-click hook")
        return app

    def web_process(self, app, other_than=None):
        return wait_until(lambda: [p for p in web_processes(app.proc.pid) if p != other_than], what="web process")[0]

    def kill_web_process(self, app):
        app.eval("window.oldDocument = true; return true")
        victim = self.web_process(app)
        os.kill(victim, signal.SIGKILL)
        return victim

    def wait_new_document(self, app, url, timeout):
        def live():
            try:
                page = app.eval("return [location.href, document.readyState, window.oldDocument === undefined, "
                                "window.__contextMenuListenerAdded === true]")
            except AssertionError:
                return False
            return page == [url, "complete", True, True]
        try:
            return wait_until(live, timeout=timeout, interval=0.02, what="a new live document")
        except AssertionError as e:
            page = app.request({"op": "eval", "script": "return [location.href, document.readyState, "
                                "window.oldDocument ?? null, window.__contextMenuListenerAdded ?? null]"}, timeout=5)
            raise AssertionError(f"{e}; window {app.state()}, page {page}") from None

    def test_killed_web_process_is_reloaded_with_the_page_integration_intact(self):
        app = self.open_app()
        app.request({"op": "menu_event", "id": "zoom_in"})
        wait_until(lambda: abs(app.state()["zoom"] - 1.1) < 1e-6, what="zoom 1.1")
        victim = self.kill_web_process(app)
        # How fast is bench/recovery's to say; here only that it comes back by itself.
        self.wait_new_document(app, self.origin_url, timeout=10.0)
        self.assertNotIn(victim, web_processes(app.proc.pid))
        # The bridge, its key, the identifier and the zoom work as after a normal load.
        self.assertEqual(app.eval(CALL), {"ok": "1.0.8"})
        self.assertEqual(app.eval("return window.quillmet_platform_identifier"),
                         "quillmet_version=1.0.8;code=0123abcd")
        self.assertAlmostEqual(app.state()["zoom"], 1.1, places=6)
        # The sign-in and the data directory are the same ones.
        self.assertIn("session=signed-in", app.eval("return document.cookie"))
        self.assertTrue(os.path.isdir(os.path.join(self.home, ".local", "share", "com.quillmet.desktopapp")))
        app.request({"op": "menu_event", "id": "zoom_in"})
        wait_until(lambda: abs(app.state()["zoom"] - 1.2) < 1e-6, what="zoom after recovery")

    def test_a_page_that_keeps_dying_ends_on_the_crash_page_whose_button_reloads(self):
        app = self.open_app()
        for death in range(2):
            self.kill_web_process(app)
            self.wait_new_document(app, self.origin_url, timeout=10)
        self.kill_web_process(app)
        wait_until(lambda: app.state()["url"] == "recovery://localhost/crashed", what="crash page")
        app.wait_loaded("recovery://localhost/crashed")
        page = app.eval("""return {
            title: document.title,
            heading: document.querySelector('h1').textContent,
            button: document.querySelector('a.button').textContent,
            background: getComputedStyle(document.body).backgroundColor,
            card: getComputedStyle(document.querySelector('.card')).borderRadius,
            identifier: window.quillmet_platform_identifier ?? null}""")
        self.assertEqual(page, {"title": "Page Stopped — Quillmet", "heading": "The page stopped unexpectedly.",
                                "button": "Reload", "background": "rgb(15, 17, 23)", "card": "24px",
                                "identifier": None})

        # Idle on the crash page: no reload loop, no new web process.
        process = self.web_process(app)
        served = len(self.server.requests)
        before = cpu_seconds(app.proc.pid)
        time.sleep(3)  # the span over which idleness is measured
        self.assertLess(cpu_seconds(app.proc.pid) - before, 0.5)
        self.assertEqual(web_processes(app.proc.pid), [process])
        self.assertEqual(len(self.server.requests), served)

        # A person's click on the button brings the web application back.
        rect = app.eval("const r = document.querySelector('a.button').getBoundingClientRect();"
                        "return [r.x + r.width / 2, r.y + r.height / 2]")
        state = app.state()
        window = app.window_id()
        self.display.xdotool("mousemove", "--window", window, int(state["webview_x"] + rect[0]),
                             int(state["webview_y"] + rect[1]))
        self.display.xdotool("click", 1)
        wait_until(lambda: app.state()["url"] != "recovery://localhost/crashed", timeout=15,
                   what=f"the button's retry (window: {app.state()})")
        self.wait_new_document(app, self.origin_url, timeout=15)
        self.assertEqual(app.eval(CALL), {"ok": "1.0.8"})

    def test_a_hung_web_process_is_replaced(self):
        app = self.open_app()
        window = app.window_id()
        hung = self.web_process(app)
        app.request({"op": "eval", "script": "window.oldDocument = true; setTimeout(() => { for (;;) {} }, 100); "
                                             "return true"})
        # A person keeps pressing keys the page cannot answer: that is what lets the engine notice.
        self.display.xdotool("mousemove", "--window", window, 300, 300)

        def replaced():
            self.display.xdotool("key", "shift")
            return [p for p in web_processes(app.proc.pid) if p != hung]
        wait_until(replaced, timeout=40, interval=0.25, what="a new web process")
        self.wait_new_document(app, self.origin_url, timeout=20)
        self.assertEqual(app.eval(CALL), {"ok": "1.0.8"})


if __name__ == "__main__":
    unittest.main()
