"""Failed loads of the web application: our own page naming the failure, and
the window coming back by itself to the page that failed."""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import ClosingListener, HttpsServer, Rig, refusing_port, wait_until  # noqa: E402

PAGE = "<!DOCTYPE html><html><head><title>%s</title></head><body>%s</body></html>"

READ_PAGE = """return {
  title: document.title,
  heading: document.querySelector('h1')?.textContent,
  text: document.querySelector('p')?.textContent,
  button: document.querySelector('a.button')?.textContent,
  background: getComputedStyle(document.body).backgroundColor,
  font: getComputedStyle(document.body).fontFamily,
  cardBackground: getComputedStyle(document.querySelector('.card')).backgroundColor,
  cardRadius: getComputedStyle(document.querySelector('.card')).borderRadius,
  identifier: window.quillmet_platform_identifier ?? null,
}"""

BRIDGE_CALLS = """const outcome = (p) => Promise.race([p.then((ok) => ({ok}), (err) => ({err})),
  new Promise((r) => setTimeout(() => r({pending: true}), 2000))]);
const core = window.__QUILLMET__.core;
return [await outcome(core.invoke('plugin:app|version')), await outcome(core.invoke('greet', {name: 'x'})),
        await outcome(core.invoke('plugin:opener|open_url', {url: 'https://example.com/'})),
        await outcome(core.invoke('plugin:updater|check'))];"""


def without_timings(outcomes):
    """The bridge calls' outcomes without the milliseconds a transfer error
    names ("… after 10 ms: …"): how long a refused connection took is the
    machine's, not the page's."""
    return json.loads(re.sub(r"after \d+ ms", "after N ms", json.dumps(outcomes)))


def has_default_route():
    with open("/proc/net/route") as f:
        return any(line.split()[1] == "00000000" for line in f.readlines()[1:])


class FailedLoads(Rig):
    def show_failure(self, app, slug):
        url = f"recovery://localhost/failed/{slug}"
        app.wait_loaded(url)
        return app.eval(READ_PAGE)

    def assert_offline_look(self, page):
        self.assertEqual(page["background"], "rgb(15, 17, 23)")
        self.assertEqual(page["cardBackground"], "rgb(26, 29, 39)")
        self.assertEqual(page["cardRadius"], "24px")
        self.assertIn("Open Sans", page["font"])
        self.assertIsNone(page["identifier"])

    def test_each_kind_of_failure_is_named_in_plain_words(self):
        refused_port = refusing_port(self)
        name_kind = ("unreachable", "Quillmet's server could not be reached") if has_default_route() else \
            ("no-connection", "No connection")
        cases = [
            ("refused", {"web_origin": f"https://127.0.0.1:{refused_port}/"}, "unreachable",
             "Quillmet's server could not be reached"),
            ("name not found", {"web_origin": "https://quillmet-e2e.invalid/"}, *name_kind),
            # The origin's certificate is one no root signed, and no exception is made for it.
            ("certificate", {"webview_trusted_hosts": "localhost"}, "certificate", "The connection is not secure"),
        ]
        self.server.route("/", PAGE % ("Origin", "origin"))
        for name, settings, slug, heading in cases:
            with self.subTest(name):
                app = self.start(settings=settings).ready()
                page = self.show_failure(app, slug)
                self.assertEqual(page["heading"], heading)
                self.assertEqual(page["button"], "Try again")
                self.assert_offline_look(page)
                self.assertNotIn("Error", page["text"])
                if slug == "certificate":
                    self.assertIn("cannot be bypassed", page["text"])
                    self.assertFalse([r for r in self.server.requests if r["path"] == "/"])
                if name == "refused":
                    # No more reach than the offline page has.
                    ours = without_timings(app.eval(BRIDGE_CALLS))
                    app.request({"op": "navigate", "url": "offline://localhost/"})
                    app.wait_loaded("offline://localhost/")
                    self.assertEqual(ours, without_timings(app.eval(BRIDGE_CALLS)))
                app.stop()

    def test_the_window_returns_to_the_page_that_failed_once_the_server_is_back(self):
        down = ClosingListener()
        app = self.start(settings={"web_origin": f"https://127.0.0.1:{down.port}/"}).ready()
        self.show_failure(app, "unreachable")
        # The user goes on to another page of the application, which fails too.
        tried = len(down.times)
        deep = f"https://127.0.0.1:{down.port}/deep/page?x=1"
        app.request({"op": "navigate", "url": deep})
        wait_until(lambda: len(down.times) > tried, what="the deep page asked for")
        wait_until(lambda: not app.state()["loading"] and app.state()["url"].startswith("recovery:"),
                   what="the failure page again")
        down.close()

        back = HttpsServer(self.ca, port=down.port)
        self.addCleanup(back.close)
        back.route("/", PAGE % ("Origin", "origin"))
        back.route("/deep/page", PAGE % ("Deep", "deep"))
        app.wait_loaded(deep, timeout=30)
        self.assertEqual(app.eval("return window.quillmet_platform_identifier"),
                         "quillmet_version=1.0.8;code=0123abcd")
        self.assertEqual([r["path"] for r in back.requests if not r["path"].startswith("/favicon")], ["/deep/page?x=1"])

    def test_retries_wait_longer_each_time_and_try_again_retries_at_once(self):
        listener = ClosingListener()
        self.addCleanup(listener.close)
        app = self.start(settings={"web_origin": f"https://127.0.0.1:{listener.port}/"}).ready()
        self.show_failure(app, "unreachable")
        attempts = wait_until(lambda: (lambda a: a if len(a) >= 3 else None)(listener.attempts()), timeout=30,
                              what="two retries")
        first, second = attempts[1] - attempts[0], attempts[2] - attempts[1]
        # About 2 s, then about 4 s: a fixed interval of either length fails one of the two.
        self.assertTrue(1.5 < first < 3.8, first)
        self.assertTrue(3.2 < second < 8.0, second)
        self.assertLess(second, 12)
        # Still the failure page, not the engine's: each retry kept it.
        state = wait_until(lambda: (lambda s: s if not s["loading"] else None)(app.state()), what="the retry over")
        self.assertTrue(state["url"].startswith("recovery://localhost/failed/unreachable?"), state["url"])

        # The next retry is eight seconds away; the button does not wait for it.
        app.wait_loaded("recovery://localhost/failed/unreachable")
        rect = app.eval("const r = document.querySelector('a.button').getBoundingClientRect();"
                        "return [r.x + r.width / 2, r.y + r.height / 2]")
        state = app.state()
        self.display.xdotool("mousemove", "--window", app.window_id(), int(state["webview_x"] + rect[0]),
                             int(state["webview_y"] + rect[1]))
        clicked = time.monotonic()
        self.display.xdotool("click", 1)
        after = wait_until(lambda: [t for t in listener.times if t > clicked], timeout=5,
                           what="an attempt after Try again")
        self.assertLess(after[0] - clicked, 3.0)
        self.assertLess(after[0] - attempts[2], 7.0)


if __name__ == "__main__":
    unittest.main()
