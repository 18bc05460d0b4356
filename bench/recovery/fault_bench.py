"""The window's return after real faults, read from the screen.

Each figure is the time from a fault's end to the page's first paint in a new
colour, measured by paint_probe (which runs the command that ends the fault
and watches a pixel), under a private Xvfb with openbox:

- network back: the application runs in a network namespace whose link went
  down while a link was clicked (the failure page shows); the command brings
  the link and its default route back;
- origin answers: the origin hangs up on every request (the failure page
  shows) until the command tells it to answer;
- process replaced: the web process is stopped (SIGSTOP), a click makes the
  "not responding" bar come, and the command is a click on its Reload;
- start with a black-holed probe against a normal start: exec to the origin's
  first paint, in the namespace, with the probe's packets dropped or answered.

Also the time from the click on a stopped page to the bar, and `chromium
--app`'s return after the same network fault where /usr/bin/chromium exists.
Prints the figures (medians); exits 0 whatever they are. Root only (network
namespaces).

  /usr/bin/python3 bench/recovery/fault_bench.py [runs]   (after cmake --build build)
"""

import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "startup"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import startup_bench as startup  # noqa: E402
from harness import Display, HttpsServer, SessionBus, TestCA, control_request  # noqa: E402
from netns_rig import Namespace  # noqa: E402

FIRST, SECOND = "3366cc", "cc6633"
FRESH = {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}


def page(colour, link=False):
    body = "<a href='/next' style='display:block;width:100vw;height:100vh'></a>" if link else ""
    return (f"<!DOCTYPE html><html><body style='margin:0;background:#{colour};height:100vh'>{body}"
            "</body></html>")


class Cleanups:
    def __init__(self):
        self.actions = []

    def addCleanup(self, action, *args, **kw):  # noqa: N802 (the test rig's name)
        self.actions.append((action, args, kw))

    def close(self):
        for action, args, kw in reversed(self.actions):
            try:
                action(*args, **kw)
            except Exception:  # noqa: BLE001
                pass


def probe_paint(env, colour, command):
    out = subprocess.run([startup.PROBE, "400", "900", colour, "30", "--", *command], env=env, capture_output=True,
                         text=True).stdout.split()
    return (None if not out or out[0] == "timeout" else float(out[0])), (int(out[1]) if len(out) > 1 else 0)


def wait(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = predicate()
        except (OSError, ValueError, KeyError):
            value = None
        if value:
            return value
        time.sleep(0.05)
    return None


class Bench:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="quillmet-fault-bench-")
        self.cleanups = Cleanups()
        self.display = Display(width=1280, height=1024)
        self.bus = SessionBus(f"unix:path={self.tmp}/bus")
        self.ca = TestCA(self.tmp)
        self.net = Namespace(self.cleanups)
        self.server = HttpsServer(self.ca, host=self.net.host_ip)
        self.origin = f"https://{self.net.host_ip}:{self.server.port}/"
        self.probe = socket.socket()
        self.probe.bind((self.net.host_ip, 0))
        self.probe.listen(64)

    def env(self, probe=None, control=None):
        home = tempfile.mkdtemp(dir=self.tmp)
        settings = os.path.join(home, "settings.json")
        with open(settings, "w") as f:
            json.dump({"web_origin": self.origin, "update_ca_bundle": self.ca.ca_cert,
                       "probe_address": probe or f"{self.net.host_ip}:{self.probe.getsockname()[1]}",
                       "update_endpoint": "https://127.0.0.1:9/releases/latest.json", "update_pubkey": "",
                       "webview_trusted_cert": self.ca.cert,
                       "webview_trusted_hosts": f"127.0.0.1,localhost,{self.net.host_ip}"}, f)
        env = self.display.env()
        env.update(HOME=home, DBUS_SESSION_BUS_ADDRESS=self.bus.address, NO_AT_BRIDGE="1",
                   QUILLMET_E2E_SETTINGS=settings)
        if control:
            env["QUILLMET_E2E_CONTROL"] = control
        return env

    def start(self, colour, probe=None, control=None):
        """The application in the namespace, until `colour` is on screen: (seconds, pid)."""
        return probe_paint(self.env(probe, control), colour, [*self.net.prefix(), startup.APP])

    def click(self, x, y):
        self.display.xdotool("mousemove", x, y)
        self.display.xdotool("click", 1)

    def network_back(self):
        self.net.link_up()
        self.server.route("/", page(FIRST, link=True), headers=FRESH)
        self.server.route("/next", page(SECOND), headers=FRESH)
        control = os.path.join(self.tmp, f"control-{time.monotonic_ns()}")
        _, pid = self.start(FIRST, control=control)
        self.net.link_down()
        self.click(400, 500)
        shown = wait(lambda: control_request(control, {"op": "state"})["url"].startswith("recovery:"))
        up = ["sh", "-c", f"ip -n {self.net.name} link set {self.net.inner} up && "
                          f"ip -n {self.net.name} route replace default via {self.net.host_ip}"]
        seconds = probe_paint(self.display.env(), SECOND, up)[0] if shown else None
        startup.kill_tree(pid)
        time.sleep(1.0)
        return seconds

    def chromium(self, url):
        profile = tempfile.mkdtemp(dir=self.tmp)
        return [*self.net.prefix(), "chromium", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                "--disable-gpu", "--ignore-certificate-errors", f"--user-data-dir={profile}",
                "--window-position=0,0", "--window-size=1280,1024", f"--app={url}"]

    def chromium_network_back(self):
        """The same fault for `chromium --app`: its error page reloads by itself."""
        self.net.link_up()
        self.server.route("/", page(FIRST, link=True), headers=FRESH)
        self.server.route("/next", page(SECOND), headers=FRESH)
        started, pid = probe_paint(self.display.env(), FIRST, self.chromium(self.origin))
        if started is None:
            startup.kill_tree(pid)
            return None
        self.net.link_down()
        self.click(400, 500)
        time.sleep(3.0)  # its error page has no address this benchmark can read; it is up well within this
        up = ["sh", "-c", f"ip -n {self.net.name} link set {self.net.inner} up && "
                          f"ip -n {self.net.name} route replace default via {self.net.host_ip}"]
        seconds = probe_paint(self.display.env(), SECOND, up)[0]
        startup.kill_tree(pid)
        time.sleep(1.0)
        return seconds

    def origin_answers(self):
        answering = threading.Event()

        def hang_up_or_answer(request):
            if not answering.is_set():
                request.close_connection = True
                request.connection.shutdown(socket.SHUT_RDWR)
                return
            body = page(SECOND).encode()
            request.send_response(200)
            for name, value in FRESH.items():
                request.send_header(name, value)
            request.send_header("Content-Length", str(len(body)))
            request.end_headers()
            request.wfile.write(body)
        self.server.route("/", page(FIRST, link=True), headers=FRESH)
        self.server.route("/next", handler=hang_up_or_answer)
        control = os.path.join(self.tmp, f"control-{time.monotonic_ns()}")
        _, pid = self.start(FIRST, control=control)
        self.click(400, 500)
        shown = wait(lambda: control_request(control, {"op": "state"})["url"].startswith("recovery:"))
        flag = os.path.join(self.tmp, f"answer-{time.monotonic_ns()}")
        watcher = threading.Thread(target=lambda: wait(lambda: os.path.exists(flag) and (answering.set() or True),
                                                       timeout=40), daemon=True)
        watcher.start()
        seconds = probe_paint(self.display.env(), SECOND, ["touch", flag])[0] if shown else None
        startup.kill_tree(pid)
        time.sleep(1.0)
        return seconds

    def process_replaced(self):
        self.server.route("/", page(FIRST), headers=FRESH)
        control = os.path.join(self.tmp, f"control-{time.monotonic_ns()}")
        _, pid = self.start(FIRST, control=control)
        victim = next((p for p in startup.tree(pid) if open(f"/proc/{p}/comm").read().startswith("WebKitWebProces")),
                      None)
        if not victim:
            startup.kill_tree(pid)
            return None, None
        os.kill(victim, signal.SIGSTOP)
        clicked = time.monotonic()
        self.click(400, 500)

        def reload_button():
            tree = control_request(control, {"op": "widgets", "name": "not-responding"})["tree"]
            if not tree or not tree["visible"]:
                return None
            found = []

            def walk(node):
                if node.get("label") == "Reload" and node["visible"]:
                    found.append(node)
                for child in node.get("children", []):
                    walk(child)
            walk(tree)
            return found[0] if found else None
        button = wait(reload_button, timeout=40)
        to_bar = time.monotonic() - clicked if button else None
        self.server.route("/", page(SECOND), headers=FRESH)
        seconds = None
        if button:
            x, y = button["x"] + button["width"] // 2, button["y"] + button["height"] // 2
            self.display.xdotool("mousemove", x, y)
            seconds = probe_paint(self.display.env(), SECOND, ["xdotool", "click", "1"])[0]
        try:
            os.kill(victim, signal.SIGCONT)  # when Reload did not end it
        except ProcessLookupError:
            pass
        startup.kill_tree(pid)
        return to_bar, seconds

    def start_pair(self):
        self.server.route("/", page(FIRST), headers=FRESH)
        # Each window gone from the screen before the next start is timed.
        normal, pid = self.start(FIRST)
        startup.kill_tree(pid)
        time.sleep(1.0)
        self.net.drop("ip daddr 192.0.2.53 tcp dport 53")
        dropped, pid = self.start(FIRST, probe="192.0.2.53:53")
        startup.kill_tree(pid)
        time.sleep(1.0)
        self.net.flush()
        return normal, dropped

    def close(self):
        self.server.close()
        self.probe.close()
        self.cleanups.close()
        self.bus.close()
        self.display.close()


def main():
    if os.geteuid() != 0:
        print("fault_bench: needs root (network namespaces)")
        return
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    bench = Bench()
    figures = {k: [] for k in ("network back", "chromium --app: network back", "origin answers", "stopped page -> bar", "process replaced",
                               "normal start", "start, probe black-holed")}
    try:
        for _ in range(runs):
            figures["network back"].append(bench.network_back())
            if os.path.exists("/usr/bin/chromium"):
                figures["chromium --app: network back"].append(bench.chromium_network_back())
            figures["origin answers"].append(bench.origin_answers())
            bar, replaced = bench.process_replaced()
            figures["stopped page -> bar"].append(bar)
            figures["process replaced"].append(replaced)
            normal, dropped = bench.start_pair()
            figures["normal start"].append(normal)
            figures["start, probe black-holed"].append(dropped)
    finally:
        bench.close()

    def median(values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else float("nan")

    print(f"{'figure (fault end -> first paint)':40} {'seconds':>8}   (median of {runs} runs, {os.cpu_count()} cores)")
    for name, values in figures.items():
        shown = ", ".join("timeout" if v is None else f"{v:.3f}" for v in values)
        print(f"{name:40} {median(values):8.3f}   [{shown}]")
    extra = median(figures["start, probe black-holed"]) - median(figures["normal start"])
    print(f"black-holed probe costs the start {extra:+.3f} s (goal: at most +0.3 s)")
    print("Chromium: only the network's return is measured here (the others have no like fault or no address to read).")


if __name__ == "__main__":
    main()
