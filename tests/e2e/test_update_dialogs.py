"""The message dialogs and file choosers page script opens through
__QUILLMET__.dialog, read back from GTK and answered through the X server."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import wait_until  # noqa: E402
from update_rig import UpdateRig  # noqa: E402


class PageDialogs(UpdateRig):
    def begin(self, app, call, slot="r"):
        """Starts `call` (an expression giving a promise) without waiting; its
        outcome lands in window.__results[slot]."""
        app.eval(f"""window.__results = window.__results || {{}};
            delete window.__results[{json.dumps(slot)}];
            {call}.then((ok) => window.__results[{json.dumps(slot)}] = {{ok}},
                        (err) => window.__results[{json.dumps(slot)}] = {{err}});
            return true;""")

    def outcome(self, app, slot="r"):
        return wait_until(lambda: app.eval(f"return (window.__results || {{}})[{json.dumps(slot)}] ?? null"),
                          what=f"outcome {slot}")

    def test_message_confirm_and_ask(self):
        app = self.start_app()
        cases = [
            ("message, defaults, text kept literal", "message('Saved <b>x</b> & y')",
             "Quillmet", "Saved <b>x</b> & y", "info", ["OK"], lambda d: self.click(d, "OK"), True),
            ("confirm as a warning, cancelled", "confirm('Delete it?', {title: 'Confirm', kind: 'warning'})",
             "Confirm", "Delete it?", "warning", ["Cancel", "OK"], lambda d: self.click(d, "Cancel"), False),
            ("confirm accepted", "confirm('Go on?', 'Continue')",
             "Continue", "Go on?", "info", ["Cancel", "OK"], lambda d: self.click(d, "OK"), True),
            ("ask with own labels", "ask('Proceed?', {title: 'Question', kind: 'error', okLabel: 'Go', "
                                    "cancelLabel: 'Stay'})",
             "Question", "Proceed?", "error", ["Stay", "Go"], lambda d: self.click(d, "Go"), True),
            ("ask closed with Escape", "ask('Proceed?')",
             "Quillmet", "Proceed?", "info", ["No", "Yes"], lambda d: self.key_to_dialog("Quillmet", "Escape"), False),
            ("message with its own OK label", "message('Done', {okLabel: 'Got it'})",
             "Quillmet", "Done", "info", ["Got it"], lambda d: self.click(d, "Got it"), True),
        ]
        for name, call, title, message, kind, buttons, answer, expected in cases:
            with self.subTest(name):
                self.begin(app, f"window.__QUILLMET__.dialog.{call}")
                dialog = self.wait_dialog(app, title)
                self.assertEqual((dialog["text"], dialog["secondary_text"], dialog["message_type"]),
                                 (title, message, kind))
                self.assertEqual([l["text"] for l in dialog["labels"]], [title, message])
                self.assertFalse(dialog["use_markup"])
                self.assertEqual([b["label"] for b in dialog["buttons"]], buttons)
                self.assertTrue(dialog["modal"])
                # The main thread is free while the dialog waits.
                self.assertEqual(app.eval("return 6 * 7"), 42)
                answer(dialog)
                self.assertEqual(self.outcome(app), {"ok": expected})
                self.wait_no_dialog(app)

        refusals = [
            ("unknown kind", "plugin:dialog|confirm", {"message": "m", "kind": "fatal"},
             "invalid args `kind` for command `confirm`: unknown variant `fatal`, expected one of `info`, "
             "`warning`, `error`"),
            ("no message", "plugin:dialog|message", {},
             "invalid args `message` for command `message`: command message missing required key message"),
            ("title not text", "plugin:dialog|ask", {"message": "m", "title": 3},
             "invalid args `title` for command `ask`: invalid type: integer `3`, expected a string"),
            ("filters not a list", "plugin:dialog|open", {"filters": "txt"},
             "invalid args `filters` for command `open`: expected a sequence of {name, extensions} objects"),
        ]
        for name, command, args, text in refusals:
            with self.subTest(name):
                self.begin(app, f"window.__QUILLMET__.core.invoke({json.dumps(command)}, {json.dumps(args)})")
                self.assertEqual(self.outcome(app), {"err": text})
        self.assertEqual(self.dialogs(app), [])

    def test_a_second_dialog_while_one_is_open(self):
        app = self.start_app()
        self.begin(app, "window.__QUILLMET__.dialog.confirm('First?', 'First')", "first")
        self.wait_dialog(app, "First")
        self.begin(app, "window.__QUILLMET__.dialog.confirm('Second?', 'Second')", "second")
        self.click(self.wait_dialog(app, "Second"), "OK")
        self.assertEqual(self.outcome(app, "second"), {"ok": True})
        self.click(self.wait_dialog(app, "First"), "Cancel")
        self.assertEqual(self.outcome(app, "first"), {"ok": False})

    def test_file_choosers(self):
        app = self.start_app()
        folder = os.path.join(self.tmp, "documents")
        os.makedirs(folder)
        existing = os.path.join(folder, "notes.txt")
        with open(existing, "w") as f:
            f.write("notes")

        def choose(title, typed):
            wait_until(lambda: [d for d in self.dialogs(app) if d["kind"] == "file" and d["title"] == title
                                and d["mapped"]], what=f"file chooser {title!r}")
            if typed is None:
                self.key_to_dialog(title, "Escape")
                return
            self.key_to_dialog(title, "ctrl+a")
            self.display.xdotool("type", "--delay", "20", typed)
            self.display.xdotool("key", "Return")

        cases = [
            ("open a typed path", "open({title: 'Pick a file', defaultPath: %s})" % json.dumps(folder),
             "Pick a file", existing, existing),
            ("open cancelled", "open({title: 'Pick a file'})", "Pick a file", None, None),
            ("save under the default name", "save({title: 'Save as', defaultPath: %s})"
             % json.dumps(os.path.join(folder, "report.txt")), "Save as", "", os.path.join(folder, "report.txt")),
        ]
        for name, call, title, typed, expected in cases:
            with self.subTest(name):
                self.begin(app, f"window.__QUILLMET__.dialog.{call}")
                if typed == "":
                    wait_until(lambda: [d for d in self.dialogs(app) if d["title"] == title and d["mapped"]],
                               what="save chooser")
                    self.key_to_dialog(title, "Return")
                else:
                    choose(title, typed)
                self.assertEqual(self.outcome(app), {"ok": expected} if expected else {"ok": None})
                wait_until(lambda: not [d for d in self.dialogs(app) if d["kind"] == "file"], what="chooser gone")
        self.assertFalse(os.path.exists(os.path.join(folder, "report.txt")))


if __name__ == "__main__":
    unittest.main()
