"""The window after its web process crashed or hung: reloaded at once, the page
integration working as after any load, and a crash page once it keeps dying."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Rig, wait_until  # noqa: E402
from window_rig import click_at, dialogs, press, shown_bar, wait_dialog, wait_no_dialog  # noqa: E402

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

    def hang_bar(self, app):
        found = shown_bar(app, "not-responding")
        return found if found and found["buttons"] else None

    def stop_web_process(self, app):
        """The real fault of a hung page: its web process stopped, let go when the test ends."""
        hung = self.web_process(app)
        os.kill(hung, signal.SIGSTOP)
        self.addCleanup(lambda: os.path.exists(f"/proc/{hung}") and os.kill(hung, signal.SIGCONT))
        return hung

    def test_a_stopped_web_process_is_said_within_seconds_and_reload_replaces_it(self):
        """Clicks alone, which the engine's own check does not see."""
        app = self.open_app()
        window = app.window_id()
        app.eval("window.oldDocument = true; return true")
        hung = self.stop_web_process(app)
        self.display.xdotool("mousemove", "--window", window, 300, 300)
        clicked = time.monotonic()
        self.display.xdotool("click", 1)

        def said():
            bar = self.hang_bar(app)
            if not bar:
                self.display.xdotool("click", 1)
            return bar
        bar = wait_until(said, timeout=30, interval=0.5, what="the not-responding bar")
        took = time.monotonic() - clicked
        self.assertEqual(bar["labels"], ["Quillmet is not responding"])
        self.assertEqual(sorted(bar["buttons"]), ["Reload", "Wait"])
        # Within 5 s on a quiet machine (3 s plus the bar's frame); generous here, measured by bench/recovery.
        self.assertLess(took, 15)
        # Nothing is replaced behind the user's back.
        self.assertIn(hung, web_processes(app.proc.pid))

        click_at(self, bar["buttons"]["Reload"])
        wait_until(lambda: [p for p in web_processes(app.proc.pid) if p != hung], timeout=20, what="a new web process")
        self.wait_new_document(app, self.origin_url, timeout=20)
        wait_until(lambda: self.hang_bar(app) is None, what="the bar gone")
        self.assertEqual(app.eval(CALL), {"ok": "1.0.8"})

    def test_typing_into_a_stopped_page_is_kept_and_the_bar_goes_when_it_answers(self):
        self.server.route("/", PAGE.replace("<div", "<input id='field' autofocus style='font-size:30px'><div"),
                          headers={"Content-Type": "text/html; charset=utf-8"})
        app = self.open_app()
        window = app.window_id()
        self.display.xdotool("mousemove", "--window", window, 300, 300)
        app.eval("document.getElementById('field').focus(); return true")
        hung = self.stop_web_process(app)
        self.display.xdotool("type", "--delay", "120", "hello")
        bar = wait_until(lambda: self.hang_bar(app), timeout=30, interval=0.25, what="the not-responding bar")

        # Wait: the bar goes, and comes back while the page still does not answer.
        click_at(self, bar["buttons"]["Wait"])
        wait_until(lambda: self.hang_bar(app) is None, what="the bar gone after Wait")
        wait_until(lambda: self.hang_bar(app), timeout=40, interval=0.5, what="the bar again")

        os.kill(hung, signal.SIGCONT)
        wait_until(lambda: self.hang_bar(app) is None, timeout=20, what="the bar gone once the page answers")
        self.assertEqual(web_processes(app.proc.pid), [hung])
        wait_until(lambda: app.eval("return document.getElementById('field').value") == "hello",
                   what="the typed text")

    def test_a_page_waiting_on_a_permission_prompt_is_not_taken_for_hung(self):
        """A clipboard read holds the page until the prompt is answered; the
        person's click that asked for it is what makes the window look."""
        self.server.route("/", PAGE.replace(
            "<div", "<button id='paste' style='width:300px;height:100px' onclick=\"navigator.clipboard.readText()"
            ".then((t) => window.__read = {ok: typeof t}, (e) => window.__read = {err: String(e)})\">Paste</button>"
            "<div"), headers={"Content-Type": "text/html; charset=utf-8"})
        app = self.open_app()
        process = self.web_process(app)
        state = app.state()
        self.display.xdotool("mousemove", "--window", app.window_id(), state["webview_x"] + 150,
                             state["webview_y"] + 50)
        self.display.xdotool("click", 1)
        prompt = wait_dialog(app, "Allow Quillmet to see text and images you copy?")
        # The page is blocked for as long as the prompt is open, and the window sees it.
        wait_until(lambda: not app.state()["responsive"], timeout=30, interval=0.25,
                   what="the window seeing the blocked page")
        # Held well past the moment a hung page's bar comes (at once): no bar, no reload.
        held = time.monotonic()
        wait_until(lambda: time.monotonic() - held > 6 and app.state(), timeout=20, interval=0.5,
                   what="six seconds of a held prompt")
        self.assertIsNone(self.hang_bar(app))
        self.assertEqual(web_processes(app.proc.pid), [process])
        self.assertTrue(dialogs(app))
        press(self, prompt, "Allow")
        wait_until(lambda: app.eval("return window.__read ?? null"), what="the read settled")
        self.assertEqual(app.eval("return window.__read"), {"ok": "string"})
        wait_until(lambda: app.state()["responsive"], what="the page answering")
        self.assertIsNone(self.hang_bar(app))

    def test_a_prompt_whose_page_dies_is_denied_and_closed(self):
        app = self.open_app()
        app.eval("""new Promise((started) => setTimeout(started, 0)).then(() => navigator.clipboard.readText());
                    return true""")
        wait_dialog(app, "Allow Quillmet to see text and images you copy?")
        os.kill(self.web_process(app), signal.SIGKILL)
        wait_no_dialog(app)
        self.wait_new_document(app, self.origin_url, timeout=20)
        # Nothing was remembered for it: asked again, the prompt comes again.
        app.eval("""new Promise((started) => setTimeout(started, 0)).then(() => navigator.clipboard.readText());
                    return true""")
        wait_dialog(app, "Allow Quillmet to see text and images you copy?")


if __name__ == "__main__":
    unittest.main()
