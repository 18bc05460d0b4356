"""Permissions asked once and remembered, and notifications that reach the
desktop's notification service: a real window, the prompt answered through
the X server, a stand-in notification server on the private bus."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import HttpsServer, wait_until  # noqa: E402
from permission_rig import PAGE, PermissionRig  # noqa: E402


class Notifications(PermissionRig):
    def test_allow_reaches_the_desktop_and_survives_a_restart(self):
        app = self.open_app()
        self.assertEqual(app.eval("return window.__early"), {"permission": "default", "query": "prompt"})

        # A page asking in a loop gets one prompt.
        for slot in range(12):
            self.begin(app, "Notification.requestPermission()", f"ask{slot}")
        prompt = self.wait_prompt(app)
        self.assertEqual(prompt["text"], "Allow Quillmet to show notifications?")
        self.assertEqual(prompt["secondary_text"],
                         f"Asked by {self.origin_url.rstrip('/')}. Quillmet remembers your answer until you "
                         "choose Settings \u2192 Reset Permissions.")
        self.assertFalse(prompt["use_markup"])
        self.assertEqual([b["label"] for b in prompt["buttons"]], ["Block", "Allow"])
        self.assertEqual(len(self.prompts(app)), 1)
        self.click(prompt, "Allow")
        for slot in range(12):
            self.assertEqual(self.outcome(app, f"ask{slot}"), {"ok": "granted"})
        self.wait_no_dialog(app)
        self.assertEqual(self.remembered(),
                         {"version": 1, "answers": {self.origin_url.rstrip("/"): {"notifications": "allow"}}})

        # Shown as plain text, with the page's texts; a click raises the window
        # and reaches the page, closing it too.
        app.eval("""const n = new Notification('Build <b>42</b> & done', {body: 'All <i>green</i> & merged'});
                    n.onshow = () => window.__events.push('show');
                    n.onclick = () => window.__events.push('click');
                    n.onclose = () => window.__events.push('close');
                    window.__n = n; return true;""")
        shown = wait_until(self.notifier.notifications, what="Notify on the bus")
        self.assertEqual(len(shown), 1)
        self.assertEqual(shown[0]["summary"], "Build <b>42</b> & done")
        self.assertEqual(shown[0]["body"], "All &lt;i&gt;green&lt;/i&gt; &amp; merged")
        self.assertEqual((shown[0]["app_name"], shown[0]["actions"][0]), ("Quillmet", "default"))
        self.assertEqual(shown[0]["hints"]["image-data"], {"width": 32, "height": 32, "channels": 4, "bytes": 4096})

        window = app.window_id()
        self.display.xdotool("windowminimize", "--sync", window)
        wait_until(lambda: self.display.xdotool("getactivewindow") != window, what="window minimized")
        self.notifier.act("click", shown[0]["id"])
        wait_until(lambda: "click" in app.eval("return window.__events"), what="onclick")
        wait_until(lambda: self.display.xdotool("getactivewindow") == window, what="window raised and focused")
        self.notifier.act("dismiss", shown[0]["id"])
        wait_until(lambda: "close" in app.eval("return window.__events"), what="onclose")
        app.stop()

        again = self.open_app()
        self.assertEqual(again.eval("return window.__early"), {"permission": "granted", "query": "granted"})
        self.begin(again, "Notification.requestPermission()", "again")
        self.assertEqual(self.outcome(again, "again"), {"ok": "granted"})
        again.eval("new Notification('After the restart'); return true;")
        wait_until(lambda: len(self.notifier.notifications()) == 2, what="second Notify")
        self.assertEqual(self.notifier.notifications()[1]["summary"], "After the restart")
        self.assertEqual(self.prompts(again), [])


if __name__ == "__main__":
    unittest.main()
