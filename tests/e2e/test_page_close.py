import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_rig import Pointer  # noqa: E402
from harness import Rig, wait_until  # noqa: E402
from update_rig import UpdateRig  # noqa: E402
from window_rig import click_at, press, wait_dialog, wait_no_dialog, wm_close  # noqa: E402

LEAVE = "Leave page?"
LEAVE_TEXT = "This page is asking you to confirm that you want to leave. Changes you made may not be saved."

# A draft that asks before it is thrown away, as editors do. The engine asks
# only once the person has used the page, so the tests type into it first.
DRAFT = """<!DOCTYPE html><html><head><title>Draft</title><script>
window.__pointer = null;
window.addEventListener("mousemove", (e) => { window.__pointer = [e.clientX, e.clientY]; });
window.addEventListener("beforeunload", (e) => {
  if (document.getElementById("draft").value) { e.preventDefault(); e.returnValue = ""; }
});
</script></head><body><textarea id="draft" style="width:400px;height:100px"></textarea></body></html>"""



def type_draft(rig, app, text):
    Pointer(rig, app).click("draft")
    rig.display.xdotool("type", "--delay", "20", text)
    wait_until(lambda: app.eval("return document.getElementById('draft').value") == text, what="typed draft")


class CloseAsksThePage(Rig):
    def test_window_manager_close_stays_after_stay_and_closes_after_leave(self):
        self.server.route("/", DRAFT)
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        type_draft(self, app, "unsaved words")
        window = app.window_id()

        wm_close(self, window)
        dialog = wait_dialog(app, LEAVE)
        self.assertEqual(dialog["secondary_text"], LEAVE_TEXT)
        self.assertEqual([b["label"] for b in dialog["buttons"]], ["Stay on Page", "Leave Page"])
        self.assertTrue(dialog["modal"] and dialog["has_parent"])
        press(self, dialog, "Stay on Page")
        wait_no_dialog(app)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(app.eval("return document.getElementById('draft').value"), "unsaved words")

        wm_close(self, window)
        press(self, wait_dialog(app, LEAVE), "Leave Page")
        self.assertEqual(app.wait_exit(), 0)

    def test_close_window_menu_item_asks_too(self):
        self.server.route("/", DRAFT)
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        type_draft(self, app, "more words")
        # Window → Close Window: a click on the menu bar's Window, then its item's mnemonic.
        bar = app.request({"op": "widgets", "name": "GtkMenuBar"})["tree"]
        window_menu = next(item for item in bar["children"] if item["children"][0].get("text") == "Window")
        click_at(self, window_menu)
        for key in ("Down", "Down", "Down", "Return"):
            time.sleep(0.2)
            self.display.xdotool("key", key)
        press(self, wait_dialog(app, LEAVE), "Stay on Page")
        wait_no_dialog(app)
        self.assertIsNone(app.proc.poll())
        self.assertTrue(app.state()["alive"])

    def test_page_without_a_question_closes_at_once(self):
        self.server.route("/", DRAFT)
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        wm_close(self, app.window_id())
        self.assertEqual(app.wait_exit(), 0)

    def test_page_that_does_not_answer_is_closed_anyway(self):
        self.server.route("/", DRAFT)
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        type_draft(self, app, "x")
        # The page's thread stops answering for ten minutes, right after it said so.
        app.eval("setTimeout(() => { fetch('/report', {method: 'POST', body: '\"hanging\"'});"
                 "const end = Date.now() + 600000; while (Date.now() < end) {} }, 100); return 1")
        wait_until(lambda: self.server.reports == ["hanging"], what="the page to hang")
        wm_close(self, app.window_id())
        self.assertEqual(app.wait_exit(timeout=30), 0)


class RestartAsksThePage(UpdateRig):
    def recording_image(self, record):
        """A program for this machine that only creates `record`: the updater
        installs nothing that does not start as a program does."""
        source = os.path.join(self.tmp, "record.c")
        with open(source, "w") as f:
            f.write("#include <fcntl.h>\nint main(void) { return creat(%s, 0600) < 0; }\n" % json.dumps(record))
        program = os.path.join(self.tmp, "record")
        subprocess.run(["cc", "-o", program, source], check=True)
        with open(program, "rb") as f:
            return f.read()

    def test_restart_after_restart_required_keeps_the_page_when_the_user_stays(self):
        record = os.path.join(self.tmp, "restarted")
        self.offer("2.0.0", self.recording_image(record))
        self.server.route("/", DRAFT)
        app = self.start_app()
        type_draft(self, app, "draft kept")
        self.check_from_menu_event(app)
        self.click(self.wait_dialog(app, "Update Available"), "OK")
        self.click(self.wait_dialog(app, "Restart Required"), "OK")
        press(self, wait_dialog(app, LEAVE), "Stay on Page")
        wait_no_dialog(app)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(app.eval("return document.getElementById('draft').value"), "draft kept")
        self.assertFalse(os.path.exists(record))

        # Asked again (the update is installed: the check offers the restart at
        # once), the user leaves: the application restarts into the new image.
        self.check_from_menu_event(app)
        self.click(self.wait_dialog(app, "Restart Required"), "OK")
        press(self, wait_dialog(app, LEAVE), "Leave Page")
        self.assertEqual(app.wait_exit(), 0)
        wait_until(lambda: os.path.exists(record), what="the new image to run")


if __name__ == "__main__":
    unittest.main()
