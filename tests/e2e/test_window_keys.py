"""The usual keys, pressed through the X server into the real window: Ctrl+F
finds in the page, Ctrl+P prints, F11 fullscreen, Ctrl+W and Ctrl+Q close,
Ctrl+Shift+I the inspector only with developer tools on; a page that
prevents a key's default keeps the key."""

import os
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from harness import Rig, wait_until  # noqa: E402
from window_rig import click_at, press, wait_dialog, wait_no_dialog  # noqa: E402

PAGE = """<!DOCTYPE html><html><head><title>Keys</title></head>
<body style="margin:0; font: 24px sans-serif">
<p id="fruit">apple banana Apple cherry apple</p>
<div style="height: 2000px"></div>
<script>
// Keys named here are handled by the page itself, which prevents their default.
window.kept = new Set((new URLSearchParams(location.search).get('keep') || '').split(',').filter(Boolean));
window.seen = [];
window.addEventListener('keydown', (event) => {
  const name = (event.ctrlKey ? 'Ctrl+' : '') + (event.shiftKey && event.key.length > 1 ? 'Shift+' : '') + event.key;
  window.seen.push(name);
  if (window.kept.has(name)) event.preventDefault();
});
</script></body></html>"""


class WindowKeys(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)

    def open_app(self, keep="", env=None):
        app = self.start(env=env).ready()
        app.wait_loaded(self.origin_url)
        if keep:
            url = f"{self.origin_url}?keep={urllib.parse.quote(keep)}"
            app.request({"op": "navigate", "url": url})
            app.wait_loaded(url)
        self.window = app.window_id()
        self.display.xdotool("windowactivate", "--sync", self.window)
        # A click into the page gives it the keyboard, as a person's would.
        self.display.xdotool("mousemove", "--window", self.window, 600, 500)
        self.display.xdotool("click", 1)
        wait_until(lambda: app.eval("return document.hasFocus()") and app.request({"op": "extras"})["webview_focused"],
                   what="the page focused")
        return app

    def key(self, *names):
        self.display.xdotool("key", "--delay", "60", *names)

    def settle(self, app):
        """Returns once the page has seen a key pressed now, and so every key before it
        (and the window has had whatever those keys asked of it)."""
        count = len(app.eval("return window.seen"))
        self.key("x")
        wait_until(lambda: len(app.eval("return window.seen")) > count and app.eval("return window.seen").pop() == "x",
                   what="the page saw the marker key")

    def extras(self, app):
        return app.request({"op": "extras"})

    def find_bar(self, app):
        return self.extras(app)["find_bar"]

    def wait_find(self, app, **expected):
        return wait_until(lambda: (lambda bar: bar if bar and all(bar[k] == v for k, v in expected.items()) else None)(
            self.find_bar(app)), what=f"find bar {expected}")

    def selected_match(self, app):
        """Where the match the engine has selected starts in the paragraph, if it has selected one."""
        return app.eval("const s = getSelection(); return s.rangeCount && !s.isCollapsed ? "
                        "[s.toString(), s.getRangeAt(0).startOffset] : null")

    def test_ctrl_f_finds_counts_steps_and_escape_gives_the_page_back(self):
        app = self.open_app()
        self.key("ctrl+f")
        self.wait_find(app, open=True, entry_focused=True)
        self.display.xdotool("type", "--delay", "40", "apple")
        self.wait_find(app, text="apple", matches="3 matches")
        first = wait_until(lambda: self.selected_match(app), what="first match selected")
        self.assertEqual(first[0].lower(), "apple")

        # Enter goes forward through the three matches, wrapping; Shift+Enter goes back.
        offsets = [first[1]]
        for key in ["Return", "Return", "Return"]:
            self.key(key)
            offsets.append(wait_until(lambda: (lambda m: m if m and m[1] != offsets[-1] else None)(
                self.selected_match(app)), what=f"match after {key}")[1])
        self.assertEqual(sorted(set(offsets[:3])), [0, 13, 26])
        self.assertEqual(offsets[3], offsets[0])
        self.key("shift+Return")
        back = wait_until(lambda: (lambda m: m if m and m[1] != offsets[3] else None)(self.selected_match(app)),
                          what="match after Shift+Enter")
        self.assertEqual(back[1], offsets[2])

        self.key("BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace")
        self.display.xdotool("type", "--delay", "40", "durian")
        self.wait_find(app, text="durian", matches="No matches")

        self.key("Escape")
        self.wait_find(app, open=False, entry_focused=False)
        wait_until(lambda: self.extras(app)["webview_focused"], what="focus back in the page")
        self.settle(app)  # the page has the keyboard again

        # Opened again, the last search is there, selected: typing replaces it.
        self.key("ctrl+f")
        self.wait_find(app, open=True, entry_focused=True, text="durian")
        self.display.xdotool("type", "--delay", "40", "cherry")
        self.wait_find(app, text="cherry", matches="1 match")

    def test_the_keys_work_with_the_find_bar_focused(self):
        app = self.open_app()
        self.key("ctrl+f")
        self.wait_find(app, open=True, entry_focused=True)
        self.display.xdotool("type", "--delay", "40", "banana")
        self.wait_find(app, matches="1 match")
        # Ctrl+F again selects the search, so typing replaces it.
        self.key("ctrl+f")
        self.display.xdotool("type", "--delay", "40", "apple")
        self.wait_find(app, text="apple", matches="3 matches", entry_focused=True)
        self.key("F11")
        wait_until(lambda: self.extras(app)["fullscreen"], what="fullscreen from the find bar")
        self.key("ctrl+w")
        self.assertEqual(app.wait_exit(), 0)

    def test_the_find_bars_controls_are_named_and_its_buttons_work(self):
        app = self.open_app()
        self.key("ctrl+f")
        self.wait_find(app, open=True, entry_focused=True)
        self.key("a", "p", "p", "l", "e")
        self.wait_find(app, matches="3 matches")
        found = {}

        def walk(node):
            if not node["visible"]:
                return
            if node["type"] in ("GtkButton", "GtkSearchEntry"):
                found[node.get("accessible_name")] = node
            for child in node.get("children", []):
                walk(child)
        walk(app.request({"op": "widgets", "name": "find-bar"})["tree"])
        self.assertEqual(set(found), {"Find in page", "Previous match", "Next match", "Close find bar"})
        first = wait_until(lambda: self.selected_match(app), what="a match selected")
        click_at(self, found["Next match"])
        second = wait_until(lambda: (lambda m: m if m and m != first else None)(self.selected_match(app)),
                            what="the next match selected")
        click_at(self, found["Previous match"])
        wait_until(lambda: self.selected_match(app) == first, what="back to the first match")
        self.assertNotEqual(first, second)
        click_at(self, found["Close find bar"])
        self.wait_find(app, open=False)

    def test_form_controls_follow_the_pages_text_scale(self):
        self.server.route("/form", """<!DOCTYPE html><html><body style="font-size: 16px">
            <p id="text">body</p><input id="input"><button id="button">b</button>
            <select id="select"><option>o</option></select><textarea id="area"></textarea>
            <input id="own" style="font-size: 30px"></body></html>""")
        sizes = {}
        for scale in ("1", "1.5"):
            app = self.start(env={"GDK_DPI_SCALE": scale}).ready()
            app.request({"op": "navigate", "url": self.origin_url + "form"})
            app.wait_loaded(self.origin_url + "form")
            sizes[scale] = app.eval("return Object.fromEntries(['text', 'input', 'button', 'select', 'area', 'own']"
                                    ".map((id) => [id, parseFloat(getComputedStyle(document.getElementById(id))"
                                    ".fontSize)]))")
            app.stop()
        self.assertEqual(sizes["1"], sizes["1.5"])
        for control in ("input", "button", "select", "area"):
            self.assertLessEqual(sizes["1.5"][control], sizes["1.5"]["text"], control)
        # The page's own size for a control is kept.
        self.assertEqual(sizes["1.5"]["own"], 30)

    def test_a_page_that_prevents_a_key_keeps_it(self):
        app = self.open_app(keep="Ctrl+f,Ctrl+p,F11,Ctrl+w,Ctrl+q")
        self.key("ctrl+f", "ctrl+p", "F11", "ctrl+w", "ctrl+q")
        self.settle(app)
        seen = app.eval("return window.seen")
        for name in ["Ctrl+f", "Ctrl+p", "F11", "Ctrl+w", "Ctrl+q"]:
            self.assertIn(name, seen)
        extras = self.extras(app)
        self.assertIsNone(extras["find_bar"])
        self.assertEqual(extras["print_dialogs"], [])
        self.assertFalse(extras["fullscreen"])
        self.assertTrue(app.state()["alive"])
        self.assertIsNone(app.proc.poll())

    def test_ctrl_p_opens_the_print_dialog_over_the_window(self):
        app = self.open_app()
        self.key("ctrl+p")
        dialogs = wait_until(lambda: self.extras(app)["print_dialogs"], what="print dialog")
        self.assertEqual(len(dialogs), 1)
        self.assertTrue(dialogs[0]["over_main"])
        self.assertTrue(dialogs[0]["modal"])
        self.key("Escape")
        wait_until(lambda: not self.extras(app)["print_dialogs"], what="print dialog closed")
        self.settle(app)

    def test_f11_toggles_fullscreen(self):
        app = self.open_app()

        def wm_fullscreen():
            return "_NET_WM_STATE_FULLSCREEN" in subprocess.run(
                ["xprop", "-id", self.window, "_NET_WM_STATE"], env=self.display.env(), capture_output=True,
                text=True).stdout

        with_menu_bar = app.state()["webview_y"]
        self.assertGreater(with_menu_bar, 0)
        for expected in [True, False, True]:
            with self.subTest(fullscreen=expected):
                self.key("F11")
                wait_until(lambda: self.extras(app)["fullscreen"] == expected and wm_fullscreen() == expected,
                           what=f"fullscreen {expected}")
                # The page takes the whole screen: the menu bar is gone until fullscreen ends.
                wait_until(lambda: app.state()["webview_y"] == (0 if expected else with_menu_bar),
                           what=f"menu bar {'hidden' if expected else 'back'}")
                self.settle(app)

    def test_ctrl_w_closes_the_window_and_ctrl_q_quits(self):
        for key in ["ctrl+w", "ctrl+q"]:
            with self.subTest(key=key):
                app = self.open_app()
                self.key(key)
                self.assertEqual(app.wait_exit(), 0)
                self.assertEqual(self.display.xdotool("search", "--pid", app.proc.pid), "")

    def test_window_menu_shows_the_keys_and_quit_ends_the_application(self):
        app = self.open_app()
        self.key("F10")
        menu = wait_until(lambda: (lambda m: m[0] if m else None)(app.request({"op": "menu_layout"})["menus"]),
                          what="Edit menu from F10")
        self.assertEqual(menu[0]["label"], "Undo")
        self.key("Right")
        menu = wait_until(lambda: (lambda m: m[0] if m and m[0][0]["label"] == "Minimize" else None)(
            app.request({"op": "menu_layout"})["menus"]), what="Window menu")
        self.assertEqual([(i["label"], i["accelerator"]) for i in menu],
                         [("Minimize", ""), ("Maximize", ""), ("Close Window", "Ctrl+W"), ("Quit", "Ctrl+Q")])
        quit_item = menu[3]
        self.display.xdotool("mousemove", quit_item["x"] + quit_item["width"] // 2,
                             quit_item["y"] + quit_item["height"] // 2)
        self.display.xdotool("click", 1)
        self.assertEqual(app.wait_exit(), 0)

    def test_the_window_menus_maximize_and_the_pages_toggle_flip_the_same_state(self):
        app = self.open_app()
        wait_until(lambda: app.state()["maximized"], what="maximized window")
        self.assertIsNone(app.eval("return await window.__QUILLMET__.window.current().toggleMaximize()"))
        wait_until(lambda: not app.state()["maximized"], what="restored by the page")
        self.key("F10")
        wait_until(lambda: app.request({"op": "menu_layout"})["menus"], what="Edit menu from F10")
        self.key("Right")
        menu = wait_until(lambda: (lambda m: m[0] if m and m[0][0]["label"] == "Minimize" else None)(
            app.request({"op": "menu_layout"})["menus"]), what="Window menu")
        maximize = menu[1]
        self.assertEqual(maximize["label"], "Maximize")
        self.display.xdotool("mousemove", maximize["x"] + maximize["width"] // 2,
                             maximize["y"] + maximize["height"] // 2)
        self.display.xdotool("click", 1)
        wait_until(lambda: app.state()["maximized"], what="maximized from the Window menu")

    def test_ctrl_shift_i_opens_the_inspector_only_with_developer_tools_on(self):
        for env, opens in [({}, False), ({"QUILLMET_DEVTOOLS": "0"}, False), ({"QUILLMET_DEVTOOLS": "1"}, True)]:
            with self.subTest(env=env):
                app = self.open_app(env=env)
                self.key("ctrl+shift+i")
                if opens:
                    wait_until(lambda: self.extras(app)["inspector_open"], what="inspector open")
                else:
                    self.settle(app)
                    self.assertIn("Ctrl+I", app.eval("return window.seen"))
                    self.assertFalse(self.extras(app)["inspector_open"])
                app.stop()

DRAFT = """<!DOCTYPE html><html><head><title>Draft</title><script>
window.seen = [];
window.addEventListener('keydown', (event) => window.seen.push((event.ctrlKey ? 'Ctrl+' : '') + event.key));
window.addEventListener("beforeunload", (e) => {
  if (document.getElementById("draft").value) { e.preventDefault(); e.returnValue = ""; }
});
</script></head><body><textarea id="draft" style="width:400px;height:100px"></textarea></body></html>"""


class ClosingKeysAskThePage(Rig):
    def test_ctrl_w_and_ctrl_q_ask_a_page_with_unsaved_work_first(self):
        self.server.route("/", DRAFT)
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        window = app.window_id()
        self.display.xdotool("windowactivate", "--sync", window)
        self.display.xdotool("mousemove", "--window", window, 100, 60)
        self.display.xdotool("click", 1)
        self.display.xdotool("type", "--delay", "20", "unsaved words")
        wait_until(lambda: app.eval("return document.getElementById('draft').value") == "unsaved words",
                   what="typed draft")
        for key in ["ctrl+w", "ctrl+q"]:
            with self.subTest(key=key):
                self.display.xdotool("key", key)
                press(self, wait_dialog(app, "Leave page?"), "Stay on Page")
                wait_no_dialog(app)
                self.assertIsNone(app.proc.poll())
                self.assertEqual(app.eval("return document.getElementById('draft').value"), "unsaved words")
        self.display.xdotool("key", "ctrl+q")
        press(self, wait_dialog(app, "Leave page?"), "Leave Page")
        self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
