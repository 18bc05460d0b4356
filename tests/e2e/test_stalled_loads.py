"""Loads that do not end by themselves: a first byte that is late, a server
error with no page, history around our own pages, and pages of other sites
in the window."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import HttpsServer, Rig, send_page, wait_until  # noqa: E402
from window_rig import click_at, shown_bar  # noqa: E402

PAGE = "<!DOCTYPE html><html><head><title>%s</title></head><body style='height:100vh'>%s</body></html>"
HTML = {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}


def bar(app, name="page-address"):
    """The texts and buttons of the named bar above the page, when it is shown."""
    return shown_bar(app, name)


class Stalls(Rig):
    def stall(self, release):
        """A handler that answers only once `release` is set (or the test ends)."""
        self.addCleanup(release.set)

        def handler(request):
            release.wait(300)
            send_page(request, PAGE % ("Late", "late"), HTML)
        return handler

    def origin_requests(self, path="/"):
        return [r for r in self.server.requests if r["path"] == path]

    def press_key(self, app, key):
        window = app.window_id()
        self.display.xdotool("windowactivate", "--sync", window)
        self.display.xdotool("mousemove", "--window", window, 400, 400)
        self.display.xdotool("click", 1)
        self.display.xdotool("key", key)

    def test_f5_starts_a_new_request_while_the_first_byte_is_late(self):
        release = threading.Event()
        self.server.route("/", handler=self.stall(release))
        app = self.start().ready()
        wait_until(lambda: self.origin_requests(), what="the first request")
        self.assertEqual(app.state()["url"], self.origin_url)
        for key, count in (("F5", 2), ("ctrl+r", 3)):
            with self.subTest(key):
                self.press_key(app, key)
                wait_until(lambda: len(self.origin_requests()) >= count, timeout=10, what=f"a new request after {key}")
        release.set()
        app.wait_loaded(self.origin_url)

    def test_a_first_byte_that_never_comes_shows_the_failure_page_after_thirty_seconds_and_retries(self):
        release = threading.Event()
        self.server.route("/", handler=self.stall(release))
        app = self.start().ready()
        began = wait_until(lambda: self.origin_requests() and time.monotonic(), what="the first request")
        app.wait_loaded("recovery://localhost/failed/no-answer", timeout=60)
        self.assertGreater(time.monotonic() - began, 29)
        self.assertEqual(app.eval("return document.querySelector('h1').textContent"), "The server did not answer")
        # It keeps trying, and arrives once the server answers.
        release.set()
        app.wait_loaded(self.origin_url, timeout=60)
        # The window's title follows the document's a moment later.
        wait_until(lambda: app.state()["page_title"] == "Late", what="the late page's title")

    def test_an_empty_server_error_is_our_page_that_waits_as_the_server_asks(self):
        asked = []

        def unavailable(request):
            asked.append(time.monotonic())
            request.send_response(503)
            request.send_header("Retry-After", "5")
            request.send_header("Content-Length", "0")
            request.end_headers()
        self.server.route("/", handler=unavailable)
        app = self.start().ready()
        page = app.wait_loaded("recovery://localhost/failed/server-error")
        self.assertIn("status=503", page["url"])
        self.assertEqual(app.eval("return document.querySelector('h1').textContent"),
                         "Quillmet's server is having trouble")
        self.assertIn("(503)", app.eval("return document.querySelector('p').textContent"))
        # The retries come when the server asked, not after the usual 2 s, 4 s.
        wait_until(lambda: len(asked) >= 3, timeout=40, what="two retries")
        self.assertGreater(asked[1] - asked[0], 4.5, asked)
        self.assertGreater(asked[2] - asked[1], 4.5, asked)
        self.server.route("/", PAGE % ("Origin", "origin"), headers=HTML)
        app.wait_loaded(self.origin_url, timeout=30)

    def test_a_server_error_with_a_page_of_its_own_is_the_servers(self):
        for status in (500, 502):
            with self.subTest(status):
                self.server.route("/", PAGE % ("Broken", f"server says {status}"), status=status, headers=HTML)
                app = self.start().ready()
                app.wait_loaded(self.origin_url)
                self.assertEqual(app.eval("return document.body.textContent"), f"server says {status}")
                self.assertEqual(app.state()["status"], status)
                app.stop()

    def test_back_and_forward_after_a_return_go_to_real_pages(self):
        def hang_up(request):
            # The connection ends with no answer at all.
            request.close_connection = True
            request.connection.shutdown(socket.SHUT_RDWR)
        self.server.route("/", PAGE % ("Home", "home"), headers=HTML)
        self.server.route("/next", handler=hang_up)
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        # The user follows a link that fails; the window comes back by itself once it answers.
        app.eval(f"location.href = {self.origin_url + 'next'!r}; return true")
        app.wait_loaded("recovery://localhost/failed/")
        self.server.route("/next", PAGE % ("Next", "next"), headers=HTML)
        app.wait_loaded(self.origin_url + "next", timeout=30)
        # Alt+Left goes to the page before, not to the failure page; Alt+Right comes back.
        self.press_key(app, "alt+Left")
        app.wait_loaded(self.origin_url, timeout=15)
        wait_until(lambda: app.state()["page_title"] == "Home", what="the page before")
        self.press_key(app, "alt+Right")
        app.wait_loaded(self.origin_url + "next", timeout=15)
        # The load names its address when it starts; the document with the title comes after.
        wait_until(lambda: app.state()["page_title"] == "Next", what="the page after")
        self.assertEqual(app.state()["url"], self.origin_url + "next")

    def test_a_redirect_to_a_plain_http_host_is_named_in_a_bar_with_a_way_back(self):
        portal = HttpsServer(self.ca, tls=False)
        self.addCleanup(portal.close)
        portal.route("/login", PAGE % ("Portal", "sign in to the network"), headers=HTML)
        portal_url = f"http://127.0.0.1:{portal.port}/login"
        self.server.route("/", "", status=302, headers={"Location": portal_url})
        app = self.start().ready()
        app.wait_loaded(portal_url)
        shown = wait_until(lambda: bar(app), what="the address bar")
        self.assertEqual(shown["labels"], [f"Not secure \u2014 127.0.0.1:{portal.port}"])
        self.assertEqual(list(shown["buttons"]), ["Back to Quillmet"])
        # The origin answers now; the button brings the window back to it, and the bar goes.
        self.server.route("/", PAGE % ("Origin", "origin"), headers=HTML)
        click_at(self, shown["buttons"]["Back to Quillmet"])
        app.wait_loaded(self.origin_url)
        wait_until(lambda: bar(app) is None, what="no bar on the origin's page")
        self.assertEqual(app.eval("return window.quillmet_platform_identifier"),
                         "quillmet_version=1.0.8;code=0123abcd")


if __name__ == "__main__":
    unittest.main()
