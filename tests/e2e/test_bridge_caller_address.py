"""The access decision judges a call by the document that made it: a page of
another host keeps calling a component command while a load of the origin is
under way (held by the server), and none of its calls is answered as local."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import HttpsServer, Rig, hold_route, wait_until  # noqa: E402

ORIGIN_PAGE = "<!DOCTYPE html><html><head><title>Origin</title></head><body>origin</body></html>"

# Four loops of `plugin:app|version`, each call made as soon as the one before
# settled; the outcomes are counted in a global the test reads back. With
# `go` set the page itself navigates there once its loops run.
REMOTE_PAGE = """<!DOCTYPE html><html><head><title>Remote</title><script>
window.__tally = {sent: 0, ok: [], refused: {}};
const invoke = window.__QUILLMET__.core.invoke;
async function loop() {
  for (;;) {
    window.__tally.sent++;
    try {
      window.__tally.ok.push(await invoke('plugin:app|version', {}));
    } catch (error) {
      window.__tally.refused[error] = (window.__tally.refused[error] || 0) + 1;
    }
  }
}
for (let i = 0; i < 4; i++) loop();
const go = new URLSearchParams(location.search).get('go');
if (go) setTimeout(() => { location.href = go; }, 100);
</script></head><body>remote</body></html>"""

REFUSED = "Command plugin:app|version not allowed by ACL"


class CallerAddressDuringALoad(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", ORIGIN_PAGE)
        self.other = HttpsServer(self.ca, host="127.0.0.1")
        self.addCleanup(self.other.close)
        # "localhost" is another host than the origin's 127.0.0.1, on the same certificate.
        self.other_url = f"https://localhost:{self.other.port}/"
        self.other.route("/", REMOTE_PAGE)
        self.requested, self.release = hold_route(self, [self.server, self.other], "/held", ORIGIN_PAGE)
        self.held_url = self.origin_url + "held"
        # The same calling page served by the origin.
        self.server.route("/calling", REMOTE_PAGE)

    def tally(self, app):
        return app.eval("return JSON.parse(JSON.stringify(window.__tally))")

    def remote_page_calls_through_the_load(self, app):
        """Waits for the held request, lets the page on screen make a few hundred more
        calls while the load waits for its answer; their tally."""
        self.assertTrue(self.requested.wait(30), "the held load never reached the server")
        before = self.tally(app)["sent"]
        return wait_until(lambda: (lambda t: t["sent"] >= before + 400 and t)(self.tally(app)), timeout=60,
                          what="calls made while the load is held")

    def assert_all_refused(self, tally):
        self.assertEqual(len(tally["ok"]), 0, f"{len(tally['ok'])} calls of the remote page were answered as local")
        self.assertEqual(list(tally["refused"]), [REFUSED])
        self.assertGreater(tally["refused"][REFUSED], 400)

    def assert_origin_answers_after_commit(self, app):
        self.release.set()
        app.wait_loaded(self.held_url)
        self.assertEqual(app.eval("return await window.__QUILLMET__.core.invoke('plugin:app|version', {})"), "1.0.8")

    def start_on_remote_page(self, url):
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        app.request({"op": "navigate", "url": url})
        if "?go=" not in url:
            app.wait_loaded(url)
        return app

    def test_the_application_loads_the_origin(self):
        app = self.start_on_remote_page(self.other_url)
        wait_until(lambda: self.tally(app)["sent"] > 0, what="the remote page's calls")
        app.request({"op": "navigate", "url": self.held_url})
        tally = self.remote_page_calls_through_the_load(app)
        # The window already names the origin while the remote page is the one running.
        self.assertTrue(app.state()["url"].startswith(self.held_url))
        self.assertEqual(app.eval("return location.href"), self.other_url)
        self.assert_all_refused(tally)
        self.assert_origin_answers_after_commit(app)

    def test_the_remote_page_starts_the_navigation(self):
        url = self.other_url + "?go=" + self.held_url
        app = self.start_on_remote_page(url)
        tally = self.remote_page_calls_through_the_load(app)
        self.assertTrue(app.eval("return location.href").startswith(self.other_url))
        self.assert_all_refused(tally)
        self.assert_origin_answers_after_commit(app)

    def test_the_origin_page_keeps_its_answers_while_a_remote_page_loads(self):
        app = self.start_on_remote_page(self.origin_url + "calling")
        app.request({"op": "navigate", "url": self.other_url + "held"})
        tally = self.remote_page_calls_through_the_load(app)
        self.assertEqual(tally["refused"], {})
        self.assertGreater(len(tally["ok"]), 400)
        self.assertEqual(set(tally["ok"]), {"1.0.8"})
        self.release.set()
        app.wait_loaded(self.other_url + "held")
        self.assertEqual(app.eval("return await window.__QUILLMET__.core.invoke('plugin:app|version', {})"
                                  ".catch((error) => error)"), REFUSED)


OUTCOME = """
const outcome = (promise) => Promise.race([
  promise.then((ok) => ({ok}), (err) => ({err})),
  new Promise((resolve) => setTimeout(() => resolve({pending: true}), 5000)),
]);
const invoke = window.__QUILLMET__.core.invoke;
"""


class HostileCalls(Rig):
    """What a page can send at the bridge: floods without the key, arguments
    that are not text, names and values of any length."""

    def setUp(self):
        super().setUp()
        self.server.route("/", ORIGIN_PAGE)
        self.server.route("/second", ORIGIN_PAGE)

    def test_unreadable_and_outsized_calls_are_answered(self):
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        got = app.eval(OUTCOME + r"""
            const big = 'x'.repeat(1 << 20);
            let deep = 'a';
            for (let i = 0; i < 2000; i++) deep = [deep];
            return {
              surrogate: await outcome(invoke('greet', {name: 'a\ud800b'})),
              surrogateInName: await outcome(invoke('gr\udc00eet', {})),
              pair: await outcome(invoke('greet', {name: '\ud83d\ude00'})),
              deep: await outcome(invoke('plugin:event|emit', {event: 'x://y', payload: deep})),
              longName: await outcome(invoke('plugin:' + big + '|x', {})),
              longUnknown: await outcome(invoke(big, {})),
              longValue: await outcome(invoke('plugin:webview|set_webview_zoom', {value: big})),
            };""")
        self.assertEqual(got["surrogate"], {"err": "invalid args for command `greet`: the arguments hold a lone "
                                                   "UTF-16 surrogate, which is not text"})
        self.assertEqual(got["surrogateInName"], {"err": "invalid args for command `gr\ufffdeet`: the arguments "
                                                         "hold a lone UTF-16 surrogate, which is not text"})
        # A proper pair is text like any other.
        self.assertEqual(got["pair"], {"ok": "Hello, \U0001F600! You've been greeted from C++!"})
        self.assertEqual(got["deep"], {"err": "invalid args for command `plugin:event|emit`: the arguments nest "
                                              "deeper than 512 levels"})
        ellipsis = "\u2026"
        for name, start, end in [("longName", "Command plugin:xxx", "xxx" + ellipsis + " not allowed by ACL"),
                                 ("longUnknown", "Command xxx", "xxx" + ellipsis + " not found"),
                                 ("longValue", "invalid args `value` for command `set_webview_zoom`: invalid type: "
                                               'string "xxx', "xxx" + ellipsis + ", expected f64")]:
            with self.subTest(name):
                text = got[name]["err"]
                self.assertTrue(text.startswith(start) and text.endswith(end), text[:80] + " … " + text[-80:])
                self.assertLess(len(text), 400)
        # The window lives on and answers as before.
        self.assertEqual(app.eval("return await window.__QUILLMET__.core.invoke('plugin:app|version', {})"), "1.0.8")


if __name__ == "__main__":
    unittest.main()
