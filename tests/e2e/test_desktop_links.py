import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_rig import CLICK_RECORDER, SENTINEL, Pointer, Recorder, Sentinel  # noqa: E402
from harness import Rig, wait_until  # noqa: E402

LAUNCHERS = ["xdg-open", "gio", "gnome-open", "kde-open"]
IMAGE = "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='280' height='26'/%3E"

# id, attributes of the anchor; every anchor is a block the pointer can hit.
ANCHORS = [
    ("blank", 'target="_blank" href="https://example.invalid/blank"'),
    ("web-ctrl", 'href="https://example.invalid/ctrl"'),
    ("web-shift", 'href="https://example.invalid/shift"'),
    ("mail", 'href="mailto:someone@example.invalid"'),
    ("tel", 'href="tel:+15550100"'),
    ("alt", 'target="_blank" href="https://example.invalid/alt"'),
    ("middle", 'target="_blank" href="https://example.invalid/middle"'),
    ("file", 'target="_blank" href="file:///etc/hostname"'),
    ("ftp", 'target="_blank" href="ftp://example.invalid/x"'),
    ("prevented", 'target="_blank" href="https://example.invalid/prevented" onclick="event.preventDefault()"'),
    ("image", f'target="_blank" href="https://example.invalid/image"><img id="image-img" src="{IMAGE}"'),
    ("relative", 'target="_blank" href="/elsewhere?q=1"'),
    ("plain", 'href="/second"'),
]

PAGE = ("<!DOCTYPE html><html><head><title>Links</title><style>"
        "body{margin:0} a{display:block;width:280px;height:26px;margin:4px;background:#ddd}"
        "img{display:block}</style>" + CLICK_RECORDER + "</head><body>" +
        "".join(f'<a id="{anchor}" {attributes}>{anchor}</a>' for anchor, attributes in ANCHORS) +
        SENTINEL + "</body></html>")
SECOND = "<!DOCTYPE html><html><head><title>Second</title></head><body>second</body></html>"

OUTCOME = """
const outcome = (promise) => Promise.race([
  promise.then((ok) => ({ok}), (err) => ({err})),
  new Promise((resolve) => setTimeout(() => resolve({pending: true}), 5000)),
]);
"""


class LinkRig(Rig):
    # Without a window manager: openbox takes Alt+button presses for itself.
    window_manager = False

    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)
        self.server.route("/second", SECOND)
        self.server.route("/sentinel", "sentinel")

    def start_with(self, programs):
        tools = Recorder(os.path.join(self.tmp, f"bin-{time.monotonic_ns()}"), programs)
        # Only the stand-ins are on the search path, whatever the machine has installed.
        app = self.start(env={"PATH": tools.dir}).ready()
        app.wait_loaded(self.origin_url)
        return app, tools

    def clicks(self, app):
        return app.eval("return window.__clicks")


class LinkClicks(LinkRig):
    def test_qualifying_clicks_open_outside_and_the_rest_do_not(self):
        app, tools = self.start_with(LAUNCHERS)
        pointer = Pointer(self, app)
        origin = self.origin_url
        # element clicked, anchor, button, modifiers, URL handed to xdg-open (None: not intercepted),
        # new window WebKit is asked for instead (None: none; a file: URL it refuses itself)
        cases = [
            ("blank", "blank", 1, (), "https://example.invalid/blank", None),
            ("web-ctrl", "web-ctrl", 1, ("ctrl",), "https://example.invalid/ctrl", None),
            ("web-shift", "web-shift", 1, ("shift",), "https://example.invalid/shift", None),
            ("mail", "mail", 1, ("ctrl",), "mailto:someone@example.invalid", None),
            ("tel", "tel", 1, ("shift",), "tel:+15550100", None),
            ("image-img", "image", 1, (), "https://example.invalid/image", None),
            ("relative", "relative", 1, (), origin + "elsewhere?q=1", None),
            ("alt", "alt", 1, ("alt",), None, "https://example.invalid/alt"),
            ("middle", "middle", 2, (), None, "https://example.invalid/middle"),
            ("file", "file", 1, (), None, None),
            ("ftp", "ftp", 1, (), None, "ftp://example.invalid/x"),
            ("prevented", "prevented", 1, (), None, None),
        ]
        sentinel = Sentinel(app, pointer, origin)
        opened = []
        for element, anchor, button, modifiers, url, new_window in cases:
            with self.subTest(element=element, modifiers=modifiers, button=button):
                before = len(self.clicks(app))
                _, since = app.web_events()
                pointer.click(element, button=button, modifiers=modifiers)
                seen = wait_until(lambda: self.clicks(app)[before:], what=f"the click on {element}")
                self.assertEqual(len(seen), 1)
                click = seen[0]
                # The click reached the page as given, so the outcome is the script's doing.
                self.assertEqual((click["id"], click["button"], click["type"]),
                                 (anchor, button - 1, "click" if button == 1 else "auxclick"))
                self.assertEqual((click["ctrl"], click["shift"], click["alt"]),
                                 ("ctrl" in modifiers, "shift" in modifiers, "alt" in modifiers))
                # Whatever WebKit was asked to do because of the click has arrived by now.
                events = sentinel.events_since(since)
                requests = [e["uri"] for e in events if e["kind"] in ("navigation", "new_window")]
                self.assertEqual(requests, [new_window] if new_window else [], events)
                # The window itself never starts another load.
                self.assertEqual([e for e in events if e["kind"] == "load"], [], events)
                if url:
                    opened.append(("xdg-open", url))
                    self.assertTrue(click["prevented"])
                    wait_until(lambda: ("xdg-open", url) in tools.calls(), what=f"xdg-open {url}")
                else:
                    self.assertEqual(click["prevented"], element == "prevented")
                self.assertEqual(app.state()["url"], origin)
                self.assertEqual(self.clicks(app)[before + 1:][0]["id"], "sentinel")

        # Only the qualifying clicks were handed on, each once; the first launcher started, so no other ran.
        self.assertEqual(sorted(tools.calls()), sorted(opened))

        pointer.click("plain")
        app.wait_loaded(origin + "second")
        self.assertEqual(sorted(tools.calls()), sorted(opened))


class Launchers(LinkRig):
    def test_without_xdg_open_the_click_goes_to_gio_open(self):
        app, tools = self.start_with(["gio", "gnome-open", "kde-open"])
        pointer = Pointer(self, app)
        _, since = app.web_events()
        pointer.click("blank")
        calls = tools.wait_calls(1)
        self.assertEqual(calls, [("gio", "open", "https://example.invalid/blank")])
        self.assertEqual(Sentinel(app, pointer, self.origin_url).events_since(since), [])
        self.assertEqual(app.state()["url"], self.origin_url)

    def test_without_any_launcher_the_start_error_of_the_last_is_reported(self):
        app, tools = self.start_with([])
        result = app.eval(OUTCOME + "return await outcome(window.__QUILLMET__.opener.openUrl('https://example.invalid/'))")
        self.assertEqual(result, {"err": "Failed to start kde-open: No such file or directory"})


class OpenerScope(LinkRig):
    def test_page_calls_within_and_outside_the_scope(self):
        app, tools = self.start_with(LAUNCHERS)
        cases = [
            ("openUrl('file:///etc/passwd')", {"err": "Not allowed to open url file:///etc/passwd"}),
            ("openUrl('https://example.invalid/x', 'firefox')",
             {"err": "Not allowed to open url https://example.invalid/x with firefox"}),
            ("openUrl('javascript:alert(1)')", {"err": "Not allowed to open url javascript:alert(1)"}),
            ("openUrl('HTTPS://example.invalid/')", {"err": "Not allowed to open url HTTPS://example.invalid/"}),
            ("openUrl(42)", {"err": "invalid args `url` for command `open_url`: invalid type: integer `42`, "
                                    "expected a string"}),
            ("openPath('/etc/passwd')", {"err": "Command plugin:opener|open_path not allowed by ACL"}),
            ("openUrl('mailto:a@example.invalid')", {"ok": None}),
            ("openUrl('https://example.invalid/ok')", {"ok": None}),
        ]
        for call, expected in cases:
            with self.subTest(call):
                self.assertEqual(app.eval(OUTCOME + f"return await outcome(window.__QUILLMET__.opener.{call})"),
                                 expected)
        calls = tools.wait_calls(2)
        self.assertEqual(sorted(calls), [("xdg-open", "https://example.invalid/ok"),
                                         ("xdg-open", "mailto:a@example.invalid")])

    def test_reveal_reports_a_path_that_does_not_exist(self):
        app, _ = self.start_with(LAUNCHERS)
        missing = os.path.join(self.tmp, "missing")
        result = app.eval(OUTCOME + f"return await outcome(window.__QUILLMET__.opener.revealItemInDir({missing!r}))")
        self.assertEqual(result, {"err": "No such file or directory"})
        result = app.eval(OUTCOME + "return await outcome(window.__QUILLMET__.opener.revealItemInDir([1]))")
        self.assertEqual(result, {"err": "invalid args `paths` for command `reveal_item_in_dir`: "
                                         "invalid type: expected a sequence of strings"})


def process_environment(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(entry.decode(errors="replace").split("=", 1) for entry in f.read().split(b"\0") if b"=" in entry)


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [int(p) for p in out]


class LaunchEnvironment(LinkRig):
    def test_webkit_helpers_get_the_start_settings_and_opened_programs_do_not(self):
        app, tools = self.start_with(["xdg-open"])
        # The stand-in also keeps the environment it was started with.
        seen = os.path.join(tools.dir, "environment")
        with open(os.path.join(tools.dir, "xdg-open"), "a") as f:
            f.write(f"/usr/bin/env > '{seen}'\n")
        helpers = {}
        for pid in children(app.proc.pid):
            with open(f"/proc/{pid}/comm") as f:
                helpers[f.read().strip()] = process_environment(pid)
        web = helpers.get("WebKitWebProces")
        self.assertIsNotNone(web, helpers.keys())
        gpu = any(name.startswith("renderD") for name in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))
        self.assertEqual(web.get("WEBKIT_DISABLE_COMPOSITING_MODE"), None if gpu else "1")
        preload = web.get("LD_PRELOAD", "")
        # Full paths of libraries WebKit itself links, so nothing new is loaded.
        self.assertTrue(preload, "the web process starts with its libraries preloaded")
        for path in preload.split(":"):
            with self.subTest(path=path):
                self.assertTrue(os.path.isabs(path) and os.path.isfile(path))
        # Without a GPU, the GL driver's libraries are named for our library in
        # the web process, which opens them there; the network process, which
        # never brings up GL, does not load them.
        driver_libraries = os.environ.get("QUILLMET_GL_DRIVER_LIBRARIES", "")
        if driver_libraries and not gpu:
            self.assertEqual(web.get("QUILLMET_WEB_PROCESS_LIBRARIES"), driver_libraries)
            self.assertTrue(preload.endswith("/lib/quillmet/libquillmet-web-process.so"), preload)
            network = [pid for pid in children(app.proc.pid) if open(f"/proc/{pid}/comm").read().strip() == "WebKitNetworkPr"]
            self.assertTrue(network)
            with open(f"/proc/{network[0]}/maps") as f:
                mapped = f.read()
            for library in driver_libraries.split(":"):
                with self.subTest(library=library):
                    self.assertNotIn(os.path.basename(library), mapped)

        Pointer(self, app).click("blank")
        wait_until(lambda: os.path.exists(seen) and os.path.getsize(seen) > 0, what="the opened program's environment")
        with open(seen) as f:
            names = {line.split("=", 1)[0] for line in f if "=" in line}
        self.assertNotIn("LD_PRELOAD", names)
        self.assertNotIn("WEBKIT_DISABLE_COMPOSITING_MODE", names)
        self.assertNotIn("QUILLMET_WEB_PROCESS_LIBRARIES", names)
        self.assertIn("PATH", names)


if __name__ == "__main__":
    unittest.main()
