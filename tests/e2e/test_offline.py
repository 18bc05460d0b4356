import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AttemptWatch, ClosingListener, HttpsServer, Rig, refusing_port, unanswered_port, wait_until  # noqa: E402,E501

OFFLINE_TITLE = "No Connection — Quillmet"


class OfflinePage(Rig):
    def expect_offline(self, app, url="offline://localhost/"):
        # The document itself must be the new one, not the page it replaces.
        app.wait_loaded(url)
        state = wait_until(lambda: (lambda s: s if s.get("page_title") == OFFLINE_TITLE and s["url"] == url and
                                    "status" in s else None)(app.state()), what="offline page")
        self.assertEqual(state["status"], 200)
        self.assertEqual(state["mime_type"], "text/html")
        self.assertEqual(app.eval("return document.characterSet"), "UTF-8")
        return state

    def test_refused_probe_shows_offline_page_exactly(self):
        # An origin that refuses, so that the offline page stays: a reachable one is returned to.
        app = self.start(settings={"probe_address": f"127.0.0.1:{refusing_port(self)}",
                                   "web_origin": f"https://127.0.0.1:{refusing_port(self)}/"}).ready()
        self.expect_offline(app)
        page = app.eval("""
            const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
            return {
              lang: document.documentElement.lang,
              charset: document.characterSet,
              viewport: document.querySelector('meta[name=viewport]').content,
              headOrder: [...document.head.children].map(e => e.tagName),
              body: [...document.body.children].map(e => e.tagName + '.' + e.className),
              card: [...document.querySelector('.card').children].map(e => [e.tagName, e.textContent]),
              scripts: document.scripts.length,
              bodyBackground: css('body', 'backgroundColor'),
              cardBackground: css('.card', 'backgroundColor'),
              cardRadius: css('.card', 'borderRadius'),
              h1Size: css('h1', 'fontSize'),
              pColor: css('p', 'color'),
              gradient: css('body', 'backgroundImage'),
            };""")
        self.assertEqual(page["lang"], "en")
        self.assertEqual(page["charset"], "UTF-8")
        self.assertEqual(page["viewport"], "width=device-width, initial-scale=1.0")
        self.assertEqual(page["headOrder"], ["META", "META", "TITLE", "STYLE"])
        self.assertEqual(page["body"], ["DIV.card"])
        self.assertEqual(page["card"], [["H1", "Unable to start Quillmet."],
                                        ["P", "Please check your internet connection and restart the app."]])
        self.assertEqual(page["scripts"], 0)
        self.assertEqual(page["bodyBackground"], "rgb(15, 17, 23)")
        self.assertEqual(page["cardBackground"], "rgb(26, 29, 39)")
        self.assertEqual(page["cardRadius"], "24px")
        self.assertEqual(page["h1Size"], "21px")
        self.assertEqual(page["pColor"], "rgb(139, 143, 168)")
        self.assertIn("radial-gradient", page["gradient"])
        # The offline page is not a page of the web application.
        self.assertIsNone(app.eval("return window.quillmet_platform_identifier ?? null"))

    def offline_page_after(self, port):
        """When the offline page committed (the test's clock), and how long after the
        window's first navigation it was asked for, with an origin that cannot be
        reached either."""
        app = self.start(settings={"probe_address": f"127.0.0.1:{port}",
                                   "web_origin": f"https://127.0.0.1:{refusing_port(self)}/"}).ready()
        committed = app.wait_web_event(lambda e: e["kind"] == "load" and e["event"] == "committed" and
                                       e["uri"] == "offline://localhost/", what="the offline page's commit")
        self.expect_offline(app)
        events, _ = app.web_events()
        app.stop()
        navigations = [e for e in events if e["kind"] == "navigation"]
        offline = next(e for e in navigations if e["uri"] == "offline://localhost/")
        return committed["t"], offline["t"] - navigations[0]["t"]

    def test_a_probe_that_fails_while_the_origin_answers_never_shows_the_offline_page(self):
        self.server.route("/", "<title>Origin</title>")
        for name, port in [("refused", refusing_port(self)), ("unanswered", unanswered_port(self))]:
            with self.subTest(name):
                app = self.start(settings={"probe_address": f"127.0.0.1:{port}"}).ready()
                app.wait_loaded(self.origin_url)
                wait_until(lambda: app.state()["page_title"] == "Origin", what="origin page title")
                # Past the probe's 1.5 s limit from the start (its verdict is in by
                # then), and still no offline page at any moment.
                time.sleep(max(0.0, app.started + 3.0 - time.monotonic()))
                events, _ = app.web_events()
                self.assertFalse([e for e in events if e.get("uri", "").startswith("offline:")], events)
                self.assertEqual(app.state()["url"], self.origin_url)
                app.stop()

    def test_probe_that_never_answers_gives_up_at_one_and_a_half_seconds(self):
        self.server.route("/", "<title>Origin</title>")
        _, refused_wait = self.offline_page_after(refusing_port(self))
        port = unanswered_port(self)
        attempt = AttemptWatch(self, port)
        unanswered_at, _ = self.offline_page_after(port)
        # The limit, as the kernel saw it: from the connection attempt to the
        # moment the probe closed it unanswered.
        self.assertIsNotNone(attempt.started, "no connection attempt reached the probe address")
        wait_until(lambda: attempt.ended is not None, timeout=5, what="the attempt given up")
        limit = attempt.ended - attempt.started
        self.assertAlmostEqual(limit, 1.5, delta=0.3)
        # The page waited for that verdict (to the watch's resolution).
        self.assertGreater(unanswered_at, attempt.ended - 0.05)
        # A refused probe does not wait: its verdict is in by the time the window
        # first navigates, so the offline page is asked for with it. Measured
        # within the one start-up, as two start-ups' lengths differ by more than
        # the limit on a loaded machine. Had it waited, the gap would be the
        # limit less the window's own start (0.2 s quiet, 0.9 s loaded).
        self.assertLess(refused_wait, limit / 3, f"limit {limit:.3f} s")

    def test_every_offline_url_gets_the_same_page(self):
        app = self.start(settings={"probe_address": f"127.0.0.1:{refusing_port(self)}",
                                   "web_origin": f"https://127.0.0.1:{refusing_port(self)}/"}).ready()
        self.expect_offline(app)
        for url in ["offline://localhost/some/path?query=1#frag", "offline://elsewhere/", "offline://localhost/x.css"]:
            app.request({"op": "navigate", "url": url})
            self.expect_offline(app, url)

    def test_offline_page_returns_to_the_web_application_once_it_is_reachable(self):
        # The origin refuses at first: the probe's failure is then the offline page's case.
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        port = held.getsockname()[1]
        app = self.start(settings={"probe_address": f"127.0.0.1:{refusing_port(self)}",
                                   "web_origin": f"https://127.0.0.1:{port}/"}).ready()
        self.expect_offline(app)
        held.close()
        # It tries again by itself, and keeps the offline page while the origin is down.
        down = ClosingListener(port)
        tried = len(down.attempts())
        wait_until(lambda: len(down.attempts()) > tried, timeout=20, what="a retry")
        state = wait_until(lambda: (lambda s: s if not s["loading"] else None)(app.state()), what="the retry over")
        self.assertEqual((state["url"], state["page_title"]), ("offline://localhost/", OFFLINE_TITLE))
        self.assertEqual(app.eval("return document.querySelector('p').textContent"),
                         "Please check your internet connection and restart the app.")
        down.close()
        back = HttpsServer(self.ca, port=down.port)
        self.addCleanup(back.close)
        back.route("/", "<title>Origin</title>")
        app.wait_loaded(f"https://127.0.0.1:{down.port}/", timeout=30)
        wait_until(lambda: app.state()["page_title"] == "Origin", what="origin page title")
        self.assertEqual(app.eval("return window.quillmet_platform_identifier"),
                         "quillmet_version=1.0.8;code=0123abcd")

    def test_reachable_probe_keeps_the_web_application(self):
        self.server.route("/", "<title>Origin</title>")
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        wait_until(lambda: app.state()["page_title"] == "Origin", what="origin page title")
        # Nothing was sent to the probe address and its connection is closed.
        conn, _ = self.probe.accept()
        conn.settimeout(2)
        self.assertEqual(conn.recv(16), b"")
        conn.close()


if __name__ == "__main__":
    unittest.main()
