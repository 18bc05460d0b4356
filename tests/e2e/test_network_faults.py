"""Real network faults around the window: a link that goes down and comes
back, a connection that black-holes, a probe address a firewall drops, and a
network that lets only a proxy through. The application runs in a network
namespace of its own (netns_rig)."""

import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import HttpsServer, send_page, wait_until  # noqa: E402
from netns_rig import NetnsRig  # noqa: E402

HTML = {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}
HOME = ("<!DOCTYPE html><html><head><title>Home</title></head><body style='margin:0'>"
        "<a id='next' href='/next' style='display:block;width:100vw;height:100vh'>next</a></body></html>")
NEXT = "<!DOCTYPE html><html><head><title>Next</title></head><body>next</body></html>"


def run_in(net, *args):
    return subprocess.run(["ip", "netns", "exec", net.name, *args], check=True, capture_output=True,
                          text=True).stdout


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class NetworkFaults(NetnsRig):
    def setUp(self):
        super().setUp()
        self.origin_server = HttpsServer(self.ca, host=self.net.host_ip)
        self.addCleanup(self.origin_server.close)
        self.origin_server.route("/", HOME, headers=HTML)
        self.origin_server.route("/next", NEXT, headers=HTML)
        self.origin = f"https://{self.net.host_ip}:{self.origin_server.port}/"
        self.probe_listener = socket.socket()
        self.probe_listener.bind((self.net.host_ip, 0))
        self.probe_listener.listen(16)
        self.addCleanup(self.probe_listener.close)

    def open_app(self, probe=None, env=None):
        probe = probe or f"{self.net.host_ip}:{self.probe_listener.getsockname()[1]}"
        app = self.start_in_namespace(settings={"web_origin": self.origin, "probe_address": probe}, env=env).ready()
        return app

    def click_link(self, app):
        window = app.window_id()
        self.display.xdotool("mousemove", "--window", window, 400, 400)
        self.display.xdotool("click", 1)

    def test_a_click_while_the_link_is_down_fails_at_once_and_the_page_comes_when_it_is_back(self):
        app = self.open_app()
        app.wait_loaded(self.origin)
        self.net.link_down()
        clicked = time.monotonic()
        self.click_link(app)
        app.wait_loaded("recovery://localhost/failed/no-connection", timeout=20)
        told = time.monotonic() - clicked
        self.assertEqual(app.eval("return document.querySelector('h1').textContent"), "No connection")
        self.assertLess(told, 8, "the failure page should come at once, not after the network's timeouts")
        self.net.link_up()
        back = time.monotonic()
        app.wait_loaded(self.origin + "next", timeout=30)
        # Within 3 s on a quiet machine (bench/recovery measures it); generous here.
        self.assertLess(time.monotonic() - back, 20)
        # Back goes to the page before, not to the failure page.
        app.request({"op": "eval", "script": "history.back(); return true"})
        app.wait_loaded(self.origin, timeout=15)
        wait_until(lambda: app.state()["page_title"] == "Home", what="the page before")

    def test_a_load_stuck_on_a_dead_connection_starts_again_when_the_network_changes(self):
        app = self.open_app()
        app.wait_loaded(self.origin)
        asked = lambda: [r for r in self.origin_server.requests if r["path"] == "/next"]  # noqa: E731
        # The server's packets vanish while the user clicks: the request waits
        # on whatever connection the engine chose, kept or new.
        self.net.drop(f"ip daddr {self.net.host_ip} tcp dport {self.origin_server.port}")
        self.click_link(app)
        wait_until(lambda: app.state()["loading"], what="the pending load")
        time.sleep(1.5)  # the load has waited on its connection (a restart skips loads younger than 1 s)
        self.assertEqual(asked(), [])
        # Those connections stay dead for good; a new one would get through.
        target = f"{self.net.host_ip}:{self.origin_server.port}"
        listing = run_in(self.net, "ss", "-Htna", "dst", target)
        ports = sorted({line.split()[-2].rsplit(":", 1)[1] for line in listing.splitlines() if line.strip()})
        self.assertTrue(ports, listing)
        self.net.flush()
        self.net.drop(f"ip daddr {self.net.host_ip} tcp sport {{ {', '.join(ports)} }}")
        # The network changes (a route comes), as when a link returns.
        changed = time.monotonic()
        self.net.ip("route", "add", "192.0.2.0/24", "via", self.net.host_ip)
        app.wait_loaded(self.origin + "next", timeout=30)
        self.assertLess(time.monotonic() - changed, 20)

    def slow_origin(self):
        def late(request):
            time.sleep(3)
            send_page(request, HOME, HTML)
        self.origin_server.route("/", handler=late)

    def test_a_dropped_probe_never_shows_the_offline_page_while_the_origin_answers(self):
        self.net.drop("ip daddr 192.0.2.53 tcp dport 53")
        # The origin answers after the probe's verdict: the start's own connection to it decides.
        self.slow_origin()
        app = self.open_app(probe="192.0.2.53:53")
        app.wait_loaded(self.origin)
        # Past the probe's limit (its verdict is in by then): never the offline page.
        time.sleep(max(0.0, app.started + 3.0 - time.monotonic()))
        events, _ = app.web_events()
        self.assertFalse([e for e in events if e.get("uri", "").startswith("offline:")], events)
        self.assertEqual(app.state()["url"], self.origin)

    def start_proxy(self):
        port = free_port(self.net.host_ip)
        config = os.path.join(self.tmp, f"tinyproxy-{port}.conf")
        with open(config, "w") as f:
            f.write(f"Port {port}\nListen {self.net.host_ip}\nAllow {self.net.ns_ip}\nTimeout 60\n"
                    "MaxClients 50\nLogLevel Critical\n")
        proxy = subprocess.Popen(["tinyproxy", "-d", "-c", config], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proxy.terminate(), proxy.wait(5)))
        wait_until(lambda: self._listening(self.net.host_ip, port), what="the proxy listening")
        # Nothing but the proxy: the origin, the probe and everything else are dropped.
        self.net.drop(f"ip daddr != {self.net.host_ip} tcp dport != 0")
        self.net.drop(f"ip daddr {self.net.host_ip} tcp dport != {port}")
        return port

    def test_a_proxy_only_network_reaches_the_origin_through_the_proxy(self):
        port = self.start_proxy()
        proxy = f"http://{self.net.host_ip}:{port}"
        # Named by the environment, then by the desktop's settings (GNOME's, as GLib reads them).
        config = os.path.join(self.tmp, "config")
        os.makedirs(os.path.join(config, "glib-2.0", "settings"))
        with open(os.path.join(config, "glib-2.0", "settings", "keyfile"), "w") as f:
            f.write(f"[system/proxy]\nmode='manual'\n[system/proxy/https]\nhost='{self.net.host_ip}'\nport={port}\n")
        cases = [("environment", {"https_proxy": proxy, "http_proxy": proxy, "no_proxy": ""}),
                 ("desktop", {"XDG_CURRENT_DESKTOP": "GNOME", "GSETTINGS_BACKEND": "keyfile",
                              "XDG_CONFIG_HOME": config})]
        # The origin answers after the probe's verdict: the start's own connection to it decides.
        self.slow_origin()
        for name, env in cases:
            with self.subTest(name):
                app = self.open_app(env=env)
                try:
                    app.wait_loaded(self.origin, timeout=30)
                    time.sleep(max(0.0, app.started + 3.0 - time.monotonic()))
                    events, _ = app.web_events()
                    self.assertFalse([e for e in events if e.get("uri", "").startswith("offline:")], events)
                finally:
                    app.stop()

    @staticmethod
    def _listening(host, port):
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
