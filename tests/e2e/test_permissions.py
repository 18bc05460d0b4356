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

        # Shown as plain text, with the page's texts and, once the page has
        # fetched it, its icon; a click raises the window and reaches the page,
        # closing it too.
        self.assertTrue(app.eval("""const n = new Notification('Build <b>42</b> & done',
                                               {body: 'All <i>green</i> & merged', icon: '/icon.png'});
                    n.onshow = () => window.__events.push('show');
                    n.onclick = () => window.__events.push('click');
                    n.onclose = () => window.__events.push('close');
                    return n instanceof Notification && n.title === 'Build <b>42</b> & done' &&
                           typeof Notification.requestPermission === 'function';"""))
        shown = wait_until(lambda: len(self.notifier.notifications()) == 2 and self.notifier.notifications(),
                           what="Notify on the bus, then again with the page's icon")
        for call in shown:
            self.assertEqual(call["summary"], "Build <b>42</b> & done")
            self.assertEqual(call["body"], "All &lt;i&gt;green&lt;/i&gt; &amp; merged")
            self.assertEqual((call["app_name"], call["actions"][0]), ("Quillmet", "default"))
        first_icon = dict(shown[0]["hints"]["image-data"], first=None)
        self.assertEqual(first_icon, {"width": 32, "height": 32, "channels": 4, "bytes": 4096, "first": None})
        self.assertEqual((shown[0]["replaces_id"], shown[1]["replaces_id"]), (0, shown[0]["id"]))
        self.assertEqual(shown[1]["hints"]["image-data"],
                         {"width": 8, "height": 6, "channels": 4, "bytes": 8 * 6 * 4, "first": [0, 200, 0, 255]})

        window = app.window_id()
        self.display.xdotool("windowminimize", "--sync", window)
        wait_until(lambda: self.display.xdotool("getactivewindow") != window, what="window minimized")
        self.notifier.act("click", shown[0]["id"])
        wait_until(lambda: "click" in app.eval("return window.__events"), what="onclick")
        wait_until(lambda: self.display.xdotool("getactivewindow") == window, what="window raised and focused")
        self.notifier.act("dismiss", shown[0]["id"])
        wait_until(lambda: "close" in app.eval("return window.__events"), what="onclose")

        # The page's close() takes the bubble off the desktop, also when it
        # comes before the service has answered.
        app.eval("""window.__later = new Notification('Later');
                    const soon = new Notification('Soon'); setTimeout(() => soon.close(), 0); return true;""")
        later = wait_until(lambda: next((c for c in self.notifier.notifications() if c["summary"] == "Later"), None),
                           what="Notify of Later")
        app.eval("window.__later.close(); return true;")
        closed = lambda: {c["id"] for c in self.notifier.calls if c["method"] == "CloseNotification"}
        wait_until(lambda: later["id"] in closed(), what="CloseNotification of Later")
        soon = wait_until(lambda: next((c for c in self.notifier.notifications() if c["summary"] == "Soon"), None),
                          what="Notify of Soon")
        wait_until(lambda: soon["id"] in closed(), what="CloseNotification of Soon")
        app.stop()

        again = self.open_app()
        self.assertEqual(again.eval("return window.__early"), {"permission": "granted", "query": "granted"})
        self.begin(again, "Notification.requestPermission()", "again")
        self.assertEqual(self.outcome(again, "again"), {"ok": "granted"})
        again.eval("new Notification('After the restart'); return true;")
        wait_until(lambda: [c for c in self.notifier.notifications() if c["summary"] == "After the restart"],
                   what="Notify after the restart")
        self.assertEqual(self.prompts(again), [])

    def test_block_is_remembered_and_nothing_reaches_the_desktop(self):
        app = self.open_app()
        self.begin(app, "Notification.requestPermission()", "ask")
        self.click(self.wait_prompt(app), "Block")
        self.assertEqual(self.outcome(app, "ask"), {"ok": "denied"})
        self.assertEqual(app.eval("return Notification.permission"), "denied")
        self.assertEqual(app.eval("return navigator.permissions.query({name: 'notifications'}).then(s => s.state)"),
                         "denied")
        app.eval("new Notification('Not shown'); return true;")
        app.stop()

        again = self.open_app()
        self.assertEqual(again.eval("return window.__early"), {"permission": "denied", "query": "denied"})
        self.begin(again, "Notification.requestPermission()", "again")
        self.assertEqual(self.outcome(again, "again"), {"ok": "denied"})
        again.eval("new Notification('Not shown either'); return true;")
        self.assertEqual(self.prompts(again), [])
        # A Notify sent late would still be on its way: the last call made
        # through the same page and bus has come back by now.
        self.assertEqual(again.eval("return 6 * 7"), 42)
        self.assertEqual(self.notifier.notifications(), [])


class Prompts(PermissionRig):
    def test_each_permission_names_itself(self):
        """Each kind of request is asked about with its own words; the answer
        is kept per permission."""
        app = self.open_app()
        cases = [
            ("geolocation", "new Promise((ok, no) => navigator.geolocation.getCurrentPosition("
                            "(p) => ok('position'), (e) => e.code === 1 ? no({name: 'denied'}) : ok('allowed')))",
             "Allow Quillmet to know your location?", "Allow", {"ok": "allowed"}),
            ("camera", "navigator.mediaDevices.getUserMedia({video: true}).then(() => 'stream')",
             "Allow Quillmet to use your camera?", "Block", {"err": "NotAllowedError"}),
            ("microphone", "navigator.mediaDevices.getUserMedia({audio: true}).then(() => 'stream')",
             "Allow Quillmet to use your microphone?", "Block", {"err": "NotAllowedError"}),
            ("clipboard-read", "navigator.clipboard.readText().then((text) => typeof text)",
             "Allow Quillmet to see text and images you copy?", "Allow", {"ok": "string"}),
            ("display-capture", "navigator.mediaDevices.getDisplayMedia({video: true}).then(() => 'stream')",
             "Allow Quillmet to share your screen?", "Block", {"err": "NotAllowedError"}),
        ]
        for permission, call, text, answer, expected in cases:
            with self.subTest(permission):
                self.begin(app, call, permission)
                prompt = self.wait_prompt(app)
                self.assertEqual(prompt["text"], text)
                self.click(prompt, answer)
                self.assertEqual(self.outcome(app, permission), expected)
                self.wait_no_dialog(app)
                if permission in ("clipboard-read", "display-capture"):
                    continue  # not names this engine's Permissions API knows
                state = "granted" if answer == "Allow" else "denied"
                self.assertEqual(app.eval(f"return navigator.permissions.query({{name: '{permission}'}})"
                                          ".then(s => s.state)"), state)
        self.assertEqual(self.remembered()["answers"][self.origin_url.rstrip("/")],
                         {"geolocation": "allow", "camera": "block", "microphone": "block",
                          "clipboard-read": "allow", "display-capture": "block"})

    def test_requests_made_while_the_prompt_is_open_share_it_and_its_answer(self):
        app = self.open_app()
        cases = [
            ("notifications", "Notification.requestPermission()", "Allow", {"ok": "granted"}),
            ("geolocation", "new Promise((ok) => navigator.geolocation.getCurrentPosition("
                            "() => ok('position'), (e) => ok(e.code === 1 ? 'denied' : 'allowed')))",
             "Allow", {"ok": "allowed"}),
            ("camera", "navigator.mediaDevices.getUserMedia({video: true}).then(() => 'stream')",
             "Block", {"err": "NotAllowedError"}),
        ]
        # A clipboard read holds the page's thread until it is answered: the page cannot ask twice.
        for permission, call, answer, expected in cases:
            with self.subTest(permission):
                self.begin(app, call, f"{permission}-first")
                prompt = self.wait_prompt(app)
                # Asked again, twice, with the prompt on screen: no answer yet, and no other prompt.
                self.begin(app, call, f"{permission}-second")
                self.begin(app, call, f"{permission}-third")
                app.eval("return await new Promise((r) => setTimeout(r, 300))")
                self.assertEqual(app.eval(f"return [window.__results['{permission}-second'] ?? null, "
                                          f"window.__results['{permission}-third'] ?? null]"), [None, None])
                self.assertEqual(len(self.prompts(app)), 1)
                self.click(prompt, answer)
                for slot in ("first", "second", "third"):
                    self.assertEqual(self.outcome(app, f"{permission}-{slot}"), expected)
                self.wait_no_dialog(app)

    def test_a_page_asking_for_everything_at_once_gets_one_prompt_for_each(self):
        app = self.open_app()
        calls = {
            "notifications": "Notification.requestPermission()",
            "geolocation": "new Promise((ok) => navigator.geolocation.getCurrentPosition("
                           "() => ok('position'), (e) => ok(e.code === 1 ? 'denied' : 'allowed')))",
            "camera": "navigator.mediaDevices.getUserMedia({video: true}).then(() => 'stream')",
            "microphone": "navigator.mediaDevices.getUserMedia({audio: true}).then(() => 'stream')",
            "clipboard-read": "navigator.clipboard.readText().then((text) => typeof text)",
        }
        # All in one go, three times over; the clipboard read last, as it holds the page's thread.
        slots = [(f"{permission}-{round_}", call) for round_ in range(3) for permission, call in calls.items()
                 if permission != "clipboard-read"] + [("clipboard-read-0", calls["clipboard-read"])]
        starts = "".join(f"""Promise.resolve().then(() => {call}).then(
                                 (ok) => window.__results[{json.dumps(slot)}] = {{ok}},
                                 (err) => window.__results[{json.dumps(slot)}] = {{err: String(err.name || err)}});"""
                         for slot, call in slots)
        app.eval(f"setTimeout(() => {{ {starts} }}, 0); return true;")
        texts = []
        for _ in calls:
            prompt = self.wait_prompt(app)
            self.assertEqual(len(self.prompts(app)), 1)
            self.assertNotIn(prompt["text"], texts)
            texts.append(prompt["text"])
            self.click(prompt, "Block")
            wait_until(lambda: not self.prompts(app) or self.prompts(app)[0]["text"] != prompt["text"],
                       what="the next prompt")
        self.wait_no_dialog(app)
        for slot, _ in slots:
            self.assertIsNotNone(self.outcome(app, slot))
        self.assertEqual(set(self.remembered()["answers"][self.origin_url.rstrip("/")].values()), {"block"})

    def test_another_origin_is_refused_without_a_prompt(self):
        other = HttpsServer(self.ca, host="127.0.0.1")
        self.addCleanup(other.close)
        other.route("/", PAGE)
        other_url = f"https://localhost:{other.port}/"
        app = self.open_app()
        app.request({"op": "navigate", "url": other_url})
        app.wait_loaded(other_url)
        self.assertEqual(app.eval("return window.__early"), {"permission": "denied", "query": "denied"})
        self.begin(app, "Notification.requestPermission()", "ask")
        self.begin(app, "new Promise((ok, no) => navigator.geolocation.getCurrentPosition(ok, (e) => ok(e.code)))",
                   "where")
        self.assertEqual(self.outcome(app, "ask"), {"ok": "denied"})
        self.assertEqual(self.outcome(app, "where"), {"ok": 1})  # PERMISSION_DENIED
        self.assertEqual(self.prompts(app), [])
        self.assertFalse(os.path.exists(self.answers_path()))

    def test_a_frame_of_another_origin_is_refused_without_a_prompt(self):
        """A frame in the application's own page does not borrow its origin
        (unless the page delegates a permission to it with `allow`)."""
        other = HttpsServer(self.ca, host="127.0.0.1")
        self.addCleanup(other.close)
        other.route("/frame", """<!DOCTYPE html><script>
            const report = (what) => fetch('/report', {method: 'POST', body: JSON.stringify(what)});
            report({permission: Notification.permission});
            Notification.requestPermission().then((answer) => report({asked: answer}));
            navigator.geolocation.getCurrentPosition(() => report({where: 0}), (e) => report({where: e.code}));
            </script>""")
        self.server.route("/framed", PAGE.replace("</body>", f'<iframe src="https://localhost:{other.port}/frame">'
                                                             '</iframe></body>'))
        app = self.open_app()
        app.request({"op": "navigate", "url": self.origin_url + "framed"})
        wait_until(lambda: len(other.reports) == 3, what="the frame's three reports")
        self.assertCountEqual(other.reports, [{"permission": "default"}, {"asked": "denied"}, {"where": 1}])
        self.assertEqual(self.prompts(app), [])
        self.assertFalse(os.path.exists(self.answers_path()))

    def test_a_prompt_outlived_by_its_document_blocks_only_that_document(self):
        app = self.open_app()
        self.begin(app, "Notification.requestPermission()", "ask")
        self.wait_prompt(app)
        app.request({"op": "navigate", "url": self.origin_url + "next"})
        app.wait_loaded(self.origin_url + "next")
        self.wait_no_dialog(app)
        self.assertFalse(os.path.exists(self.answers_path()))
        # The next document is asked again.
        self.begin(app, "Notification.requestPermission()", "next")
        self.click(self.wait_prompt(app), "Allow")
        self.assertEqual(self.outcome(app, "next"), {"ok": "granted"})

    def test_a_dismissed_prompt_is_not_shown_again_in_the_same_document(self):
        app = self.open_app()
        self.begin(app, "Notification.requestPermission()", "first")
        self.wait_prompt(app)
        self.key_to_dialog("Quillmet", "Escape")
        self.assertEqual(self.outcome(app, "first"), {"ok": "denied"})
        self.begin(app, "Notification.requestPermission()", "second")
        self.assertEqual(self.outcome(app, "second"), {"ok": "denied"})
        self.assertEqual(self.prompts(app), [])
        self.assertFalse(os.path.exists(self.answers_path()))
        # Nothing was remembered: after a reload the page may ask again.
        app.eval("location.reload(); return true;")
        wait_until(lambda: app.eval("return window.__results.first === undefined"), what="reloaded")
        self.begin(app, "Notification.requestPermission()", "third")
        self.click(self.wait_prompt(app), "Block")
        self.assertEqual(self.outcome(app, "third"), {"ok": "denied"})

    def test_one_prompt_at_a_time(self):
        app = self.open_app()
        self.begin(app, "Notification.requestPermission()", "notify")
        self.begin(app, "new Promise((ok) => navigator.geolocation.getCurrentPosition(() => ok(0), (e) => ok(e.code)))",
                   "where")
        first = self.wait_prompt(app)
        self.assertEqual(first["text"], "Allow Quillmet to show notifications?")
        self.assertEqual(len(self.prompts(app)), 1)
        self.click(first, "Allow")
        second = wait_until(lambda: next((p for p in self.prompts(app) if "location" in p["text"]), None),
                            what="the second prompt")
        self.assertEqual(len(self.prompts(app)), 1)
        self.assertEqual(self.outcome(app, "notify"), {"ok": "granted"})
        self.click(self.wait_prompt(app), "Block")
        self.assertEqual(self.outcome(app, "where"), {"ok": 1})
        del second


class RememberedAnswers(PermissionRig):
    def test_a_corrupt_file_means_ask_again_and_is_rewritten(self):
        for name, content in [("not JSON", b"{\"version\": 1, \"answ"), ("not ours", b"[1, 2, 3]"),
                              ("unknown answer", b'{"version": 1, "answers": {"%s": {"notifications": "maybe"}}}'
                               % self.origin_url.rstrip("/").encode())]:
            with self.subTest(name):
                os.makedirs(os.path.dirname(self.answers_path()), exist_ok=True)
                with open(self.answers_path(), "wb") as f:
                    f.write(content)
                app = self.open_app()
                self.assertEqual(app.eval("return window.__early"), {"permission": "default", "query": "prompt"})
                self.assertEqual(self.remembered(), {"version": 1, "answers": {}})
                self.begin(app, "Notification.requestPermission()", "ask")
                self.click(self.wait_prompt(app), "Allow")
                self.assertEqual(self.outcome(app, "ask"), {"ok": "granted"})
                app.stop()

    def test_reset_from_the_settings_menu(self):
        app = self.open_app()
        self.begin(app, "Notification.requestPermission()", "ask")
        self.click(self.wait_prompt(app), "Allow")
        self.assertEqual(self.outcome(app, "ask"), {"ok": "granted"})
        self.assertEqual(len(self.remembered()["answers"]), 1)
        # Settings is the fourth menu; Reset Permissions its second entry.
        window = app.window_id()
        self.display.xdotool("windowactivate", "--sync", window)
        for key in ["F10", "Right", "Right", "Right", "Down", "Down", "Return"]:
            self.display.xdotool("key", key)
            time.sleep(0.2)
        wait_until(lambda: self.remembered()["answers"] == {}, what="answers forgotten")
        self.assertEqual(self.notifier.calls, [])  # the update check was not chosen instead
        app.stop()

        again = self.open_app()
        self.assertEqual(again.eval("return window.__early"), {"permission": "default", "query": "prompt"})
        self.begin(again, "Notification.requestPermission()", "again")
        self.click(self.wait_prompt(again), "Block")
        self.assertEqual(self.outcome(again, "again"), {"ok": "denied"})


if __name__ == "__main__":
    unittest.main()
