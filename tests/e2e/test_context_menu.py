"""The native context menu as a person uses it: a right-click held as long as
people hold it, the pointer onto an item, Escape, the keyboard's menu keys."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Rig, wait_until  # noqa: E402
from wayland_rig import WaylandInput, WaylandRig, X11Input  # noqa: E402

PAGE = """<!DOCTYPE html><html><head><title>%s</title></head>
<body style="margin:0"><div id="area" style="width:100vw;height:100vh">%s</div>%s</body></html>"""

# Records what the page's own call of show_context_menu resolves to.
RECORDING = """<script>
window.menuResults = [];
window.addEventListener('contextmenu', (event) => {
  event.preventDefault();
  event.stopPropagation();
  window.__QUILLMET__.core.invoke('show_context_menu').then((v) => window.menuResults.push(v));
}, true);
</script>"""


class MenuRig(Rig):
    input_class = X11Input

    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE % ("Origin", "origin", ""))
        self.server.route("/second", PAGE % ("Second", "second", ""))
        self.server.route("/recording", PAGE % ("Recording", "recording", RECORDING))

    def open_app(self, path=""):
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        if path:
            app.request({"op": "navigate", "url": self.origin_url + path})
            app.wait_loaded(self.origin_url + path)
        wait_until(lambda: app.eval("return window.__contextMenuListenerAdded === true"), what="right-click hook")
        return app, self.input_class(self, app)

    def menu_items(self, app):
        menus = app.request({"op": "menus"})["menus"]
        return {item["label"]: item for menu in menus for item in menu["items"]}

    def right_click(self, app, hand, seconds, at=(400, 300)):
        self.opened_at = at
        hand.move_in_window(*at)
        hand.hold(3, seconds)
        wait_until(lambda: app.state().get("context_menu_open"), what="context menu open")
        # Still open once the button is up, with its items on screen.
        items = wait_until(lambda: self.menu_items(app), what="menu items on screen")
        self.assertTrue(app.state()["context_menu_open"])
        return items

    def choose(self, app, hand, items, label):
        hand.move_to_item(items[label], self.opened_at)
        hand.hold(1, 0.1)
        wait_until(lambda: not app.state()["context_menu_open"], what=f"menu closed after {label}")

    def wait_zoom(self, app, value):
        wait_until(lambda: abs(app.state()["zoom"] - value) < 1e-6, what=f"zoom {value}")

    def assert_no_toolkit_warning(self, app):
        self.assertNotIn("no trigger event", app.stderr())
        self.assertNotIn("Gtk-WARNING", app.stderr())


class HeldRightClick(MenuRig):
    def test_held_clicks_leave_the_menu_open_and_its_zoom_items_apply(self):
        app, hand = self.open_app()
        steps = [(0.15, "Zoom In", 1.1), (0.4, "Zoom In", 1.2), (0.15, "Zoom Out", 1.1), (0.4, "Reset Zoom", 1.0)]
        for seconds, label, zoom in steps:
            with self.subTest(hold=seconds, item=label):
                items = self.right_click(app, hand, seconds)
                self.assertEqual(list(items), ["Back", "Refresh", "Zoom In", "Zoom Out", "Reset Zoom"])
                self.choose(app, hand, items, label)
                self.wait_zoom(app, zoom)
                self.assertEqual(app.state()["zoom_percent"], round(zoom * 100))
        self.assert_no_toolkit_warning(app)

    def test_escape_closes_the_menu_and_the_page_call_resolves_null(self):
        app, hand = self.open_app("recording")
        self.right_click(app, hand, 0.15)
        hand.key("Escape")
        self.assertEqual(wait_until(lambda: app.eval("return window.menuResults"), what="call resolved"), [None])
        self.assertFalse(app.state()["context_menu_open"])
        self.assertEqual(app.state()["zoom_percent"], 100)
        self.assert_no_toolkit_warning(app)

    def test_back_returns_and_refresh_reaches_the_server_again(self):
        app, hand = self.open_app()
        app.request({"op": "navigate", "url": self.origin_url + "second"})
        app.wait_loaded(self.origin_url + "second")
        wait_until(lambda: app.eval("return window.__contextMenuListenerAdded === true"), what="hook on second")
        self.choose(app, hand, self.right_click(app, hand, 0.15), "Back")
        wait_until(lambda: app.state()["url"] == self.origin_url, what="back on the first page")
        app.wait_loaded(self.origin_url)
        wait_until(lambda: app.eval("return window.__contextMenuListenerAdded === true"), what="hook after back")

        app.eval("window.beforeRefresh = true; return true")
        served = len([r for r in self.server.requests if r["path"] == "/"])
        self.choose(app, hand, self.right_click(app, hand, 0.4), "Refresh")
        wait_until(lambda: len([r for r in self.server.requests if r["path"] == "/"]) > served,
                   what="the page asked of the server again")
        wait_until(lambda: app.eval("return document.readyState === 'complete' && !window.beforeRefresh"),
                   what="a new document")
        self.assertEqual(app.state()["url"], self.origin_url)

    def test_keyboard_opens_the_menu_at_the_pointer(self):
        app, hand = self.open_app()
        hand.move_in_window(400, 300)
        hand.hold(1, 0.05)  # focus into the page
        for keys in ("shift+F10", "Menu"):
            with self.subTest(keys=keys):
                hand.key(keys)
                items = wait_until(lambda: self.menu_items(app), what=f"menu from {keys}")
                self.assertIn("Zoom In", items)
                hand.key("Escape")
                wait_until(lambda: not app.state()["context_menu_open"], what="menu closed")
        self.assert_no_toolkit_warning(app)


class OtherMenusEvents(MenuRig):
    def test_check_updates_changes_nothing_in_the_page_or_its_zoom(self):
        app, hand = self.open_app()
        self.choose(app, hand, self.right_click(app, hand, 0.15), "Zoom In")
        self.wait_zoom(app, 1.1)
        app.eval("window.marker = 1; return true")
        app.request({"op": "menu_event", "id": "check_updates"})
        # The update check this starts is what would have happened: wait for its answer.
        wait_until(lambda: "Failed to check for updates" in app.stderr() or app.request({"op": "dialogs"})["dialogs"],
                   what="the update check's answer")
        state = app.state()
        self.assertEqual(state["zoom_percent"], 110)
        self.assertAlmostEqual(state["zoom"], 1.1, places=6)
        self.assertEqual(state["url"], self.origin_url)
        self.assertEqual(app.eval("return window.marker"), 1)


class WaylandHeldRightClick(WaylandRig, MenuRig):
    """The same person's clicks under a Wayland compositor."""

    input_class = WaylandInput

    test_held_clicks_leave_the_menu_open_and_its_zoom_items_apply = \
        HeldRightClick.test_held_clicks_leave_the_menu_open_and_its_zoom_items_apply
    test_escape_closes_the_menu_and_the_page_call_resolves_null = \
        HeldRightClick.test_escape_closes_the_menu_and_the_page_call_resolves_null


if __name__ == "__main__":
    unittest.main()
