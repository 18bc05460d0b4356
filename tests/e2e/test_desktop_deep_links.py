import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_rig import Recorder  # noqa: E402
from harness import Rig  # noqa: E402

PAGE = "<!DOCTYPE html><html><head><title>Origin</title></head><body>origin</body></html>"

OUTCOME = """
const outcome = (promise) => Promise.race([
  promise.then((ok) => ({ok}), (err) => ({err})),
  new Promise((resolve) => setTimeout(() => resolve({pending: true}), 5000)),
]);
"""


class DeepLinkRig(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)

    def start_app(self, *args, **kw):
        app = self.start(*args, **kw).ready()
        app.wait_loaded(self.origin_url)
        return app


class LaunchLink(DeepLinkRig):
    def test_only_a_lone_link_of_the_scheme_is_taken_in(self):
        cases = [
            (("quillmet://open?x=1",), ["quillmet://open?x=1"]),
            (("QUILLMET://Open",), ["quillmet://Open"]),
            (("--flag", "quillmet://open"), None),
            (("quillmet://open", "quillmet://other"), None),
            (("https://example.com/",), None),
            (("not a url",), None),
            ((), None),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                app = self.start_app(*args)
                self.assertEqual(app.eval("return await window.__QUILLMET__.deepLink.getCurrent()"), expected)
                # The launch line, when there is one, is the first and only output; the
                # announcement at start reaches no listener, so nothing else is printed.
                line = f"deep link URLs: {json.dumps(expected)}\n" if expected else ""
                self.assertEqual(app.stdout(), line)
                app.stop()


class AnnouncedLinks(DeepLinkRig):
    def test_each_decodable_announcement_prints_one_line(self):
        app = self.start_app()
        cases = [
            ("x", None),
            (["quillmet://a"], '["quillmet://a"]'),
            ([], "[]"),
            (["QUILLMET://b", "https://example.com/c"], '["quillmet://b", "https://example.com/c"]'),
            (["quillmet://a", 5], None),
            (["not a url"], None),
            ({"url": "quillmet://a"}, None),
        ]
        printed = ""
        for payload, rendered in cases:
            with self.subTest(payload=payload):
                # The emit resolves after the native listeners have run.
                result = app.eval(OUTCOME + "return await outcome(window.__QUILLMET__.event.emit("
                                  f"'deep-link://new-url', {json.dumps(payload)}))")
                self.assertEqual(result, {"ok": None})
                if rendered is not None:
                    printed += f"deep link URLs: {rendered}\n"
                self.assertEqual(app.stdout(), printed)

    def test_page_listener_gets_the_payload(self):
        app = self.start_app()
        got = app.eval("""
            let handler;
            const got = new Promise((resolve) => { handler = resolve; });
            await window.__QUILLMET__.deepLink.onOpenUrl(handler);
            await window.__QUILLMET__.event.emit('deep-link://new-url', ['quillmet://from-page']);
            return await got;""")
        self.assertEqual(got, ["quillmet://from-page"])


class Registration(DeepLinkRig):
    def test_registration_is_refused_to_pages_and_touches_nothing(self):
        tools = Recorder(os.path.join(self.tmp, "bin"), ["xdg-mime", "update-desktop-database"])
        app = self.start_app(env={"PATH": tools.dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        for function, command in [("register", "register"), ("unregister", "unregister"),
                                  ("isRegistered", "is_registered")]:
            with self.subTest(function):
                result = app.eval(OUTCOME + f"return await outcome(window.__QUILLMET__.deepLink.{function}('quillmet'))")
                self.assertEqual(result, {"err": f"Command plugin:deep-link|{command} not allowed by ACL"})
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local", "share", "applications")))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config", "mimeapps.list")))
        self.assertEqual(tools.calls(), [])


if __name__ == "__main__":
    unittest.main()
