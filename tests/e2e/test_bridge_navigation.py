"""A page that keeps many bridge calls in flight while the window navigates,
reloads and waits on slow loads, and pages that flood the bridge or send it
outsized arguments: the application stays alive, answers afterwards, and
keeps the window responsive."""

import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import HttpsServer, Rig, peak_rss_mb, send_page, wait_until  # noqa: E402

# At least IN_FLIGHT calls outstanding at all times, topped up from a
# setTimeout(0) loop: answered ones, refused ones (a command no page is
# granted) and program commands. With `go` in the query the page navigates
# itself there after `after` ms.
BUSY = """<!DOCTYPE html><html><head><title>Busy</title><script>
const IN_FLIGHT = 60;
window.__tally = {sent: 0, settled: 0, document: Math.random()};
const invoke = window.__QUILLMET__.core.invoke;
const commands = [['plugin:app|version', {}], ['plugin:window|set_title', {title: 'x'}], ['greet', {name: 'n'}],
                  ['plugin:window|title', {}], ['plugin:path|join', {paths: ['a', 'b']}]];
let pending = 0;
function pump() {
  while (pending < IN_FLIGHT) {
    const [cmd, args] = commands[window.__tally.sent++ % commands.length];
    pending++;
    invoke(cmd, args).then(() => {}, () => {}).finally(() => { pending--; window.__tally.settled++; });
  }
  setTimeout(pump, 0);
}
pump();
const query = new URLSearchParams(location.search);
if (query.get('go')) setTimeout(() => { location.href = query.get('go'); }, Number(query.get('after') || 50));
</script></head><body>busy</body></html>"""


def slow(delay):
    def handler(request):
        time.sleep(delay)
        send_page(request, BUSY)
    return handler


class CallsInFlightWhileNavigating(Rig):
    rounds = int(os.environ.get("QM_ROUNDS", "30"))

    def setUp(self):
        super().setUp()
        self.other = HttpsServer(self.ca, host="127.0.0.1")
        self.addCleanup(self.other.close)
        # "localhost" is another host than the origin's 127.0.0.1: its pages are remote.
        self.other_url = f"https://localhost:{self.other.port}/"
        for server in (self.server, self.other):
            server.route("/", BUSY)
            server.route("/busy", BUSY)
            server.route("/slow", handler=slow(0.4))
        self.server.route("/quiet", "<!DOCTYPE html><title>Quiet</title>")
        self.random = random.Random(29)

    def targets(self):
        origin, other = self.origin_url, self.other_url
        return [origin + "busy", other + "busy", origin + "slow", other + "slow",
                # The page itself goes on while the window's load is under way.
                origin + "busy?after=20&go=" + other + "busy", other + "busy?after=20&go=" + origin + "slow",
                origin + "busy?after=0&go=" + origin + "busy"]

    def assert_alive(self, app, when):
        if app.proc.poll() is not None:
            self.fail(f"the application ended with {app.proc.returncode} {when}: {app.stderr()[-3000:]}")

    def tally(self, app):
        try:
            return app.eval("return window.__tally || null") or {"sent": 0, "document": None}
        except AssertionError:
            return {"sent": 0, "document": None}  # the document went while the script ran
        except (OSError, ValueError):
            self.assert_alive(app, "while the page was read")
            raise

    def calls_in_a_new_document(self, app, before, count):
        """Waits until a document other than `before` has made `count` calls; its tally."""
        return wait_until(lambda: (lambda t: t["document"] not in (None, before) and t["sent"] >= count and t)(
            self.tally(app)), timeout=60, what=f"{count} calls in a new document")

    def test_the_application_survives_and_answers(self):
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        document = self.calls_in_a_new_document(app, None, 200)["document"]
        for n in range(self.rounds):
            self.assert_alive(app, f"in round {n}")
            step = self.random.choice(["navigate", "navigate", "reload"])
            if step == "reload":
                app.request({"op": "reload"})
            else:
                app.request({"op": "navigate", "url": self.random.choice(self.targets())})
            # Sometimes the next step comes while this load is still under way.
            if self.random.random() < 0.5:
                time.sleep(self.random.uniform(0.0, 0.15))
            else:
                document = self.calls_in_a_new_document(app, document, 100)["document"]
        self.assert_alive(app, "after the rounds")
        app.request({"op": "navigate", "url": self.origin_url + "busy"})
        app.wait_loaded(self.origin_url + "busy")
        self.calls_in_a_new_document(app, None, 1000)
        app.request({"op": "navigate", "url": self.origin_url + "quiet"})
        app.wait_loaded(self.origin_url + "quiet")
        self.assertEqual(app.eval("return await window.__QUILLMET__.core.invoke('plugin:app|version', {})"), "1.0.8")
        self.assertIsNone(app.proc.poll())


# With `?flood` the page sends 100,000 calls as fast as it can once loaded,
# refused and answered ones.
KEYS = """<!DOCTYPE html><html><head><title>Keys</title><script>
window.__keys = [];
window.__flood = {settled: 0};
window.addEventListener('keydown', (e) => window.__keys.push(e.key));
if (location.search === '?flood') window.addEventListener('load', () => setTimeout(() => {
  for (let i = 0; i < 100000; i++)
    window.__QUILLMET__.core.invoke(i % 2 ? 'plugin:window|set_title' : 'greet', {name: 'n', title: 't'})
      .then(() => {}, () => {}).finally(() => { window.__flood.settled++; });
}, 0));
</script></head><body style="margin:0"><div style="width:100vw;height:100vh">keys</div></body></html>"""

OUTCOME = """
const outcome = (promise) => Promise.race([
  promise.then((ok) => ({ok}), (err) => ({err: String(err)})),
  new Promise((resolve) => setTimeout(() => resolve({pending: true}), 60000)),
]);
const invoke = window.__QUILLMET__.core.invoke;
"""


class FloodsAndOutsizedCalls(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", KEYS)

    def page_value(self, app, expression):
        # The page's answer can wait behind the flood's messages for longer than one request does.
        try:
            return app.eval("return " + expression)
        except AssertionError:
            return None

    def test_a_flood_leaves_the_window_answering_keys(self):
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        window = app.window_id()
        self.display.xdotool("mousemove", "--window", window, 300, 200)
        self.display.xdotool("click", "1")
        app.request({"op": "navigate", "url": self.origin_url + "?flood"})
        wait_until(lambda: (self.page_value(app, "location.search === '?flood' && window.__flood.settled") or 0) > 0,
                   timeout=120, what="the flood's first answers")
        # A key pressed while the flood is answered reaches the page (how soon: bench/bridge).
        self.display.xdotool("key", "q")
        wait_until(lambda: "q" in (self.page_value(app, "window.__keys") or []), timeout=120, what="the key press")
        wait_until(lambda: self.page_value(app, "window.__flood.settled") == 100000, timeout=300,
                   what="every call answered")
        self.assertIsNone(app.proc.poll())
        self.assertEqual(app.eval("return await window.__QUILLMET__.core.invoke('plugin:app|version', {})"), "1.0.8")

    def test_outsized_and_deep_arguments_are_refused_without_copies(self):
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        before = peak_rss_mb(app.proc.pid)
        got = app.eval(OUTCOME + """
            const big = 'x'.repeat(100 * 1024 * 1024);
            let deep = 'a';
            for (let i = 0; i < 100000; i++) deep = [deep];
            const forged = new Promise((resolve) => {
              document.addEventListener('__QUILLMET__:reply', (e) => {
                if (e.detail.startsWith('forged ')) resolve(JSON.parse(e.detail.slice(7)));
              });
              document.dispatchEvent(new CustomEvent('__QUILLMET__:call', {detail: 'forged ' + big}));
            });
            return {
              big: await outcome(invoke('greet', {name: big})),
              bigRemote: await outcome(invoke('plugin:event|emit', {event: 'x://y', payload: big})),
              forged: await outcome(forged),
              deep: await outcome(invoke('plugin:event|emit', {event: 'x://y', payload: deep})),
            };""")
        self.assertEqual(got["big"], {"err": "invalid args for command `greet`: the call is larger than 16 MiB"})
        self.assertEqual(got["bigRemote"],
                         {"err": "invalid args for command `plugin:event|emit`: the call is larger than 16 MiB"})
        # Sent past the page side: the bridge's world keeps only the mark.
        self.assertEqual(got["forged"], {"ok": {"err": "invalid args for command ``: the call is larger than 16 MiB"}})
        # Too deep for the page's own serialiser, or for the bridge: refused either way.
        self.assertIn("err", got["deep"])
        # No copy of the 100 MB argument was made in the application's process.
        self.assertLess(peak_rss_mb(app.proc.pid) - before, 100)
        self.assertEqual(app.eval("return await window.__QUILLMET__.core.invoke('plugin:app|version', {})"), "1.0.8")


if __name__ == "__main__":
    unittest.main()
