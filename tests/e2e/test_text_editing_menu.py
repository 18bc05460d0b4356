"""The context menu on text: a held right-click on a text field or on selected
text shows the engine's editing and spelling entries above the usual items,
and each acts on the page; anywhere else the menu is the usual one."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Rig, wait_until  # noqa: E402

USUAL = ["Back", "Refresh", "—", "Zoom In", "Zoom Out", "—", "Reset Zoom"]

PAGE = """<!DOCTYPE html><html><head><title>Form</title><style>
body { margin: 0; font: 24px sans-serif; }
#text { position: absolute; left: 20px; top: 20px; width: 700px; height: 60px; font: 24px sans-serif; }
#words { position: absolute; left: 20px; top: 120px; margin: 0; }
#secret { position: absolute; left: 20px; top: 180px; width: 300px; font: 24px sans-serif; }
#blank { position: absolute; left: 20px; top: 240px; width: 700px; height: 300px; }
</style></head><body>
<textarea id="text" spellcheck="true"></textarea>
<p id="words">Plain words to select here</p>
<input id="secret" type="password">
<div id="blank"></div>
</body></html>"""


class TextEditingMenu(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)

    def open_app(self, url=None):
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        if url:
            app.request({"op": "navigate", "url": url})
            app.wait_loaded(url)
        else:
            wait_until(lambda: app.eval("return window.__contextMenuListenerAdded === true"), what="right-click hook")
        self.window = app.window_id()
        self.display.xdotool("windowactivate", "--sync", self.window)
        return app

    def page_point(self, app, element_id, x_fraction=0.5, text=None):
        """A point over an element (or over `text` inside it) in window coordinates."""
        if text is None:
            box = app.eval(f"const r = document.getElementById('{element_id}').getBoundingClientRect();"
                           f"return [r.left + r.width * {x_fraction}, r.top + r.height / 2]")
        else:
            box = app.eval(f"""const element = document.getElementById('{element_id}');
                const style = getComputedStyle(element), r = element.getBoundingClientRect();
                const context = document.createElement('canvas').getContext('2d');
                context.font = style.font;
                const value = element.value !== undefined ? element.value : element.textContent;
                const before = value.slice(0, value.indexOf({text!r}));
                const left = r.left + element.clientLeft + parseFloat(style.paddingLeft);
                return [left + context.measureText(before).width + context.measureText({text!r}).width / 2,
                        r.top + element.clientTop + parseFloat(style.paddingTop) + parseFloat(style.fontSize) * 0.6]""")
        state = app.state()
        return round(state["webview_x"] + box[0]), round(state["webview_y"] + box[1])

    def menu_layout(self, app):
        menus = app.request({"op": "menu_layout"})["menus"]
        return menus[0] if len(menus) == 1 else None

    def right_click(self, app, point):
        self.display.xdotool("mousemove", "--window", self.window, *point)
        self.display.xdotool("mousedown", 3)
        time.sleep(0.15)  # a person's hold: the menu must still be open after the release
        self.display.xdotool("mouseup", 3)
        return wait_until(lambda: self.menu_layout(app), what="context menu on screen")

    def choose(self, app, menu, label):
        item = next(i for i in menu if i["label"] == label)
        self.display.xdotool("mousemove", item["x"] + item["width"] // 2, item["y"] + item["height"] // 2)
        self.display.xdotool("mousedown", 1)
        time.sleep(0.1)
        self.display.xdotool("mouseup", 1)
        wait_until(lambda: not app.request({"op": "menu_layout"})["menus"], what=f"menu closed after {label}")

    def type_into_text(self, app, text):
        self.display.xdotool("mousemove", "--window", self.window, *self.page_point(app, "text", 0.9))
        self.display.xdotool("click", 1)
        wait_until(lambda: app.eval("return document.activeElement.id === 'text' && document.hasFocus()"),
                   what="text field focused")
        self.display.xdotool("type", "--delay", "30", text)
        wait_until(lambda: app.eval("return document.getElementById('text').value") == text, what="text typed")

    def labels(self, menu):
        return [item["label"] for item in menu]

    def field_value(self, app):
        return app.eval("return document.getElementById('text').value")

    def double_click(self, point):
        self.display.xdotool("mousemove", "--window", self.window, *point)
        self.display.xdotool("click", "--repeat", 2, "--delay", 80, 1)

    def test_a_misspelt_word_gets_guesses_and_one_replaces_it(self):
        app = self.open_app()
        wait_until(lambda: app.request({"op": "extras"})["spell_checking"], what="spell checking on")
        self.type_into_text(app, "This is speling here")
        menu = self.right_click(app, self.page_point(app, "text", text="speling"))
        labels = self.labels(menu)
        self.assertIn("spelling", labels)
        # Guesses, then the editing entries that apply with nothing selected, then the usual items.
        guesses = labels[:labels.index("—")]
        self.assertIn("spelling", guesses)
        self.assertEqual(labels[len(guesses):], ["—", "Paste", "Select All", "—"] + USUAL)
        self.choose(app, menu, "spelling")
        wait_until(lambda: self.field_value(app) == "This is spelling here", what="the word replaced")

    def test_selected_text_in_a_field_is_cut_and_pasted_back(self):
        app = self.open_app()
        self.type_into_text(app, "hello world")
        self.double_click(self.page_point(app, "text", text="world"))
        wait_until(lambda: app.eval("const t = document.getElementById('text');"
                                    "return t.value.slice(t.selectionStart, t.selectionEnd)") == "world",
                   what="word selected")
        menu = self.right_click(app, self.page_point(app, "text", text="world"))
        self.assertEqual(self.labels(menu), ["Cut", "Copy", "Paste", "Select All", "—"] + USUAL)
        self.choose(app, menu, "Cut")
        # A word selected by a double-click goes with its space, as the engine cuts it.
        wait_until(lambda: self.field_value(app) == "hello", what="the word cut")

        menu = self.right_click(app, self.page_point(app, "text", 0.9))
        self.assertEqual(self.labels(menu), ["Paste", "Select All", "—"] + USUAL)
        self.choose(app, menu, "Paste")
        wait_until(lambda: self.field_value(app) == "hello world", what="the word pasted back")

        # From the keyboard's menu key too, with the focus in the field.
        self.display.xdotool("key", "Menu")
        menu = wait_until(lambda: self.menu_layout(app), what="menu from the Menu key")
        self.assertEqual(self.labels(menu), ["Paste", "Select All", "—"] + USUAL)
        self.display.xdotool("key", "Escape")
        wait_until(lambda: not app.request({"op": "menu_layout"})["menus"], what="menu closed")
        self.assertFalse(app.state()["context_menu_open"])

    def test_selected_page_text_is_copied(self):
        app = self.open_app()
        self.double_click(self.page_point(app, "words", text="select"))
        wait_until(lambda: app.eval("return getSelection().toString()") == "select", what="word selected")
        menu = self.right_click(app, self.page_point(app, "words", text="select"))
        self.assertEqual(self.labels(menu), ["Copy", "—"] + USUAL)
        self.choose(app, menu, "Copy")
        self.type_into_text(app, "got ")
        menu = self.right_click(app, self.page_point(app, "text", 0.9))
        self.choose(app, menu, "Paste")
        wait_until(lambda: self.field_value(app) == "got select", what="the copied word pasted")

    def test_a_password_is_neither_cut_nor_copied(self):
        app = self.open_app()
        point = self.page_point(app, "secret")
        self.display.xdotool("mousemove", "--window", self.window, *point)
        self.display.xdotool("click", 1)
        self.display.xdotool("type", "--delay", "30", "hunter2")
        self.display.xdotool("key", "ctrl+a")
        wait_until(lambda: app.eval("const p = document.getElementById('secret');"
                                    "return p.value === 'hunter2' && p.selectionEnd - p.selectionStart === 7"),
                   what="password typed and selected")
        menu = self.right_click(app, point)
        labels = self.labels(menu)
        self.assertEqual(labels[-len(USUAL) - 1:], ["—"] + USUAL)
        self.assertNotIn("Cut", labels)
        self.assertNotIn("Copy", labels)
        self.display.xdotool("key", "Escape")

    def test_anywhere_else_the_menu_is_the_usual_one(self):
        app = self.open_app()
        for where, point in [("blank area", self.page_point(app, "blank")),
                             ("unselected page text", self.page_point(app, "words", text="Plain"))]:
            with self.subTest(where):
                menu = self.right_click(app, point)
                self.assertEqual(self.labels(menu), USUAL)
                self.display.xdotool("key", "Escape")
                wait_until(lambda: not app.state()["context_menu_open"], what="menu closed")
        self.assertEqual(app.eval("return getSelection().toString()"), "")

    def test_a_page_of_another_host_keeps_the_engines_menu(self):
        other = self.origin_url.replace("127.0.0.1", "localhost")
        app = self.open_app(other)
        self.type_into_text(app, "hello")
        menu = self.right_click(app, self.page_point(app, "text", 0.9))
        labels = self.labels(menu)
        self.assertIn("Paste", labels)
        self.assertNotIn("Zoom In", labels)
        self.display.xdotool("key", "Escape")


if __name__ == "__main__":
    unittest.main()
