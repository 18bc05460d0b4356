"""Spell checking in the real window: typed through the X server into a text
field, misspelt words get WebKit's red marks, in the languages of the
user's locale or en_US."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Rig, hold_route, wait_until  # noqa: E402
from permission_rig import PAGE  # noqa: E402


class Spelling(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)

    def marks_in_text_field(self, app):
        box = app.eval("const r = document.getElementById('text').getBoundingClientRect();"
                       "return [r.x, r.y, r.width, r.height].map(Math.round)")
        reply = app.request({"op": "count_red", "x": box[0], "y": box[1], "width": box[2], "height": box[3]})
        return reply if reply["red"] > 20 else None

    def text_end(self, app, text):
        """Where `text` typed at the start of the field ends, in page pixels."""
        return app.eval(f"""const t = document.getElementById('text'), style = getComputedStyle(t);
            const context = document.createElement('canvas').getContext('2d');
            context.font = style.font;
            return t.getBoundingClientRect().x + t.clientLeft + parseFloat(style.paddingLeft) +
                   context.measureText({text!r}).width;""")

    def type_into_text_field(self, app, text):
        window = app.window_id()
        self.display.xdotool("windowactivate", "--sync", window)
        app.eval("const t = document.getElementById('text'); t.value = ''; t.focus(); return true;")
        wait_until(lambda: app.eval("return document.activeElement.id === 'text' && document.hasFocus()"),
                   what="text field focused")
        self.display.xdotool("type", "--delay", "40", text)
        wait_until(lambda: app.eval("return document.getElementById('text').value") == text, what="text typed")

    def test_misspelt_words_are_marked_in_the_locale_language_or_en_us(self):
        for locale in ["en_US.UTF-8", "C.UTF-8", "fr_FR.UTF-8"]:
            with self.subTest(locale):
                app = self.start(env={"LANG": locale, "LC_ALL": locale, "LANGUAGE": ""}).ready()
                app.wait_loaded(self.origin_url)
                # Turned on once the first page is drawn, not before.
                wait_until(lambda: app.request({"op": "spelling"})["enabled"], what="spell checking on")
                self.assertEqual(app.request({"op": "spelling"}), {"enabled": True, "languages": ["en_US"]})

                correct = "This sentence is right but "
                self.type_into_text_field(app, correct + "speling ")
                marks = wait_until(lambda: self.marks_in_text_field(app), what="spelling marks")
                # Only the misspelt word is marked.
                self.assertGreater(marks["leftmost"], self.text_end(app, correct) - 2)
                app.stop()

    def test_turned_on_after_the_first_page_not_while_it_is_on_its_way(self):
        # The dictionaries load on the main thread, which the new web process waits for.
        requested, release = hold_route(self, [self.server], "/", PAGE)
        app = self.start().ready()
        self.assertTrue(requested.wait(30), "the first page was not asked for")
        self.assertFalse(app.request({"op": "spelling"})["enabled"])
        release.set()
        app.wait_loaded(self.origin_url)
        wait_until(lambda: app.request({"op": "spelling"})["enabled"], what="spell checking on")
        self.type_into_text_field(app, "speling ")
        wait_until(lambda: self.marks_in_text_field(app), what="spelling marks")
        app.stop()

    def test_typing_before_the_first_load_has_finished_is_checked(self):
        # An image that never arrives keeps the load from finishing: the first key turns checking on.
        requested, _ = hold_route(self, [self.server], "/held.png", "")
        self.server.route("/", PAGE.replace("</body>", '<img src="/held.png"></body>'))
        app = self.start().ready()
        self.assertTrue(requested.wait(30), "the image was not asked for")
        wait_until(lambda: app.eval("return document.readyState === 'interactive' && "
                                    "document.getElementById('text') !== null"), what="the document")
        self.assertFalse(app.request({"op": "spelling"})["enabled"])
        self.type_into_text_field(app, "speling ")
        self.assertTrue(app.request({"op": "spelling"})["enabled"])
        wait_until(lambda: self.marks_in_text_field(app), what="spelling marks")
        app.stop()


if __name__ == "__main__":
    unittest.main()
