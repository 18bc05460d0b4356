"""Cold start and memory of Quillmet beside a bare WebKitGTK window (the floor).

Under a private Xvfb with openbox, each program in turn (alternating, several
runs) is started on the same local page of one solid colour; the time from
exec until that colour is on screen is read from the screen, and PSS summed
over the program's whole process tree is read 3 s later. Also: time to the
offline page with a refused probe, and with a probe that never answers; and
Quillmet "in the field" (field.py: one library of WebKit's tree of another
build first on the library path) at its first run and at later runs that use
the search order the first one kept. Prints figures and ratios; exits 0
whatever they are. QUILLMET_BENCH_A11Y=1 runs everything with the
accessibility bus running, as on a desktop.

  /usr/bin/python3 bench/startup/startup_bench.py [runs]   (from the build's environment,
  see docs/performance.md: QUILLMET_E2E_APP, QUILLMET_BUILD_DIR)
"""

import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from harness import Display, HttpsServer, SessionBus, TestCA  # noqa: E402

import field  # noqa: E402

BUILD = os.environ.get("QUILLMET_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
APP = os.environ.get("QUILLMET_E2E_APP", os.path.join(BUILD, "tests", "e2e", "quillmet-e2e"))
PROBE = os.path.join(BUILD, "bench", "startup", "paint_probe")
FLOOR = os.path.join(BUILD, "bench", "startup", "floor_webview")
COLOUR = "3366cc"
OFFLINE_BACKGROUND = "0f1117"
PAGE = f"<!DOCTYPE html><html><body style='margin:0;background:#{COLOUR};height:100vh'></body></html>"


def write_settings(directory, url, probe, ca):
    """The test build's settings for a benchmark run: the page as origin, the
    given probe address, an update endpoint that is never asked."""
    path = os.path.join(directory, "settings.json")
    with open(path, "w") as f:
        json.dump({"web_origin": url, "probe_address": probe, "update_ca_bundle": ca.ca_cert,
                   "update_endpoint": "https://127.0.0.1:9/releases/latest.json", "update_pubkey": ""}, f)
    return path


def tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_mb(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def kill_tree(pid):
    for p in reversed(tree(pid)):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


def measure(display, command, env, colour, x=400, y=900, settle=3.0):
    out = subprocess.run([PROBE, str(x), str(y), colour, "20", "--", *command], env=env, capture_output=True,
                         text=True).stdout.split()
    pid = int(out[1])
    seconds = None if out[0] == "timeout" else float(out[0])
    time.sleep(settle)
    memory = pss_mb(pid)
    kill_tree(pid)
    time.sleep(0.3)
    return seconds, memory


class BenchRig:
    """What every start-up benchmark runs in: a private X server with openbox,
    a session bus, a test CA and a plain HTTP server on loopback with the
    one-colour page at "/"."""

    def __init__(self, prefix):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.display = Display(width=1280, height=1024)
        self.bus = SessionBus()
        self.ca = TestCA(self.tmp)
        self.server = HttpsServer(self.ca, tls=False)
        self.server.route("/", PAGE)
        self.url = f"http://127.0.0.1:{self.server.port}/"

    def close(self):
        self.server.close()
        self.bus.close()
        self.display.close()
        shutil.rmtree(self.tmp, True)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rig = BenchRig("quillmet-bench-")
    tmp, display, bus, ca, url = rig.tmp, rig.display, rig.bus, rig.ca, rig.url
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    closed.close()
    sink = socket.socket()
    sink.bind(("127.0.0.1", 0))
    sink.listen(0)
    fillers = [socket.socket() for _ in range(4)]
    for f in fillers:
        f.setblocking(False)
        f.connect_ex(sink.getsockname())

    accessibility = os.environ.get("QUILLMET_BENCH_A11Y", "") not in ("", "0")
    quiet = {} if accessibility else {"NO_AT_BRIDGE": "1"}

    def app_env(probe):
        home = tempfile.mkdtemp(dir=tmp)
        settings = write_settings(home, url, probe, ca)
        env = display.env()
        env.update(HOME=home, QUILLMET_E2E_SETTINGS=settings, DBUS_SESSION_BUS_ADDRESS=bus.address, **quiet)
        return env

    def floor_env():
        env = display.env()
        env.update(HOME=tempfile.mkdtemp(dir=tmp), DBUS_SESSION_BUS_ADDRESS=bus.address, **quiet)
        return env

    a11y_note = "absent (QUILLMET_BENCH_A11Y=1 to run it)"
    if accessibility:
        failed = field.start_accessibility_bus(floor_env())
        a11y_note = f"absent: {failed}" if failed else "running"
    answering = f"127.0.0.1:{listener.getsockname()[1]}"
    field_libraries = field.other_build_directory(tmp)

    def field_env(kept=None):
        env = app_env(answering)
        env["LD_LIBRARY_PATH"] = field_libraries
        if kept:
            field.give_kept_order(env["HOME"], kept)
        return env

    kept = field.keep_order([APP], field_env())

    cases = {
        "quillmet": lambda: measure(display, [APP], app_env(answering), COLOUR),
        "quillmet, field, first run": lambda: measure(display, [APP], field_env(), COLOUR),
        "quillmet, field, later runs": lambda: measure(display, [APP], field_env(kept), COLOUR),
        "floor (defaults)": lambda: measure(display, [FLOOR, url], floor_env(), COLOUR),
        "floor (no compositing)": lambda: measure(display, [FLOOR, url, "--no-compositing"], floor_env(), COLOUR),
        "quillmet offline, probe refused": lambda: measure(
            display, [APP], app_env(f"127.0.0.1:{closed_port}"), OFFLINE_BACKGROUND),
        "quillmet offline, probe unanswered": lambda: measure(
            display, [APP], app_env(f"127.0.0.1:{sink.getsockname()[1]}"), OFFLINE_BACKGROUND),
    }
    results = {name: [] for name in cases}
    for name, run in cases.items():
        run()  # warm the page cache once
    for _ in range(runs):
        for name, run in cases.items():
            results[name].append(run())

    def median(values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else float("nan")

    print(f"{'program':36} {'start→paint s':>14} {'PSS MB':>9}   (median of {runs} runs, {os.cpu_count()} cores)")
    figures = {}
    for name, values in results.items():
        t = median([v[0] for v in values])
        m = median([v[1] for v in values])
        figures[name] = (t, m)
        print(f"{name:36} {t:14.3f} {m:9.1f}")
    q = figures["quillmet"]
    for floor in ("floor (defaults)", "floor (no compositing)"):
        f = figures[floor]
        print(f"quillmet / {floor:26} start {q[0] / f[0]:5.2f}x   PSS {q[1] / f[1]:5.2f}x")
    for name in ("quillmet, field, first run", "quillmet, field, later runs"):
        t = figures[name][0]
        print(f"{name} / quillmet: start {t / q[0]:5.2f}x   / floor (no compositing) "
              f"{t / figures['floor (no compositing)'][0]:5.2f}x")
    if not kept:
        print("no search order was kept after a first run in the field: the later runs are first runs too")
    cost = field.order_cost(BUILD, field_libraries)
    if cost:
        print(f"working the order out in the field: {cost[0]:.3f} s CPU, {cost[1]:.3f} s wall (after the first "
              f"paint, at nice 19)")
    print(f"accessibility bus: {a11y_note}; load average at the end: {os.getloadavg()[0]:.1f}")
    refused = figures["quillmet offline, probe refused"][0]
    unanswered = figures["quillmet offline, probe unanswered"][0]
    # The probe's 1.5 s limit runs from its attempt, which starts right after
    # the single-instance check and overlaps the rest of the start.
    print(f"an unanswered probe adds {unanswered - refused:.3f} s to the offline page over a refused one "
          f"(its limit: 1.5 s from the attempt)")
    rig.close()


if __name__ == "__main__":
    main()
