"""Recovery from a dead web process beside a cold start.

Under a private Xvfb with openbox, Quillmet is started on a local page of one
colour (the cold start: exec to that colour on screen). The page is then
served in a second colour and the window's web process is killed with
SIGKILL; the recovery is the time from the kill to the reloaded page's second
colour on screen, read from the screen the same way. Prints both and their
ratio (goal: recovery at most 0.5x a cold start); exits 0 whatever they are.

  /usr/bin/python3 bench/recovery/recovery_bench.py [runs]   (after cmake --build build)
"""

import os
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "startup"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import startup_bench as startup  # noqa: E402

FIRST, SECOND = "3366cc", "cc6633"
# The reload must ask the server again, as the web application's pages do.
FRESH = {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}


def page(colour):
    return f"<!DOCTYPE html><html><body style='margin:0;background:#{colour};height:100vh'></body></html>"


def web_process(pid):
    for p in startup.tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return p
        except OSError:
            pass
    return None


def paint_after(command, env, colour):
    out = startup.subprocess.run([startup.PROBE, "400", "900", colour, "20", "--", *command], env=env,
                                 capture_output=True, text=True).stdout.split()
    return (None if out[0] == "timeout" else float(out[0])), int(out[1])


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rig = startup.BenchRig("quillmet-recovery-bench-")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    cold, recovery = [], []
    try:
        for run in range(runs + 1):  # the first run warms the page cache and is not counted
            rig.server.route("/", page(FIRST), headers=FRESH)
            home = tempfile.mkdtemp(dir=rig.tmp)
            env = rig.display.env()
            env.update(HOME=home, DBUS_SESSION_BUS_ADDRESS=rig.bus.address, NO_AT_BRIDGE="1",
                       QUILLMET_E2E_SETTINGS=startup.write_settings(home, rig.url,
                                                                    f"127.0.0.1:{listener.getsockname()[1]}", rig.ca))
            started, pid = paint_after([startup.APP], env, FIRST)
            time.sleep(1.0)  # let the start settle, as a window in use has
            rig.server.route("/", page(SECOND), headers=FRESH)
            victim = web_process(pid)
            recovered, _ = paint_after(["kill", "-9", str(victim)], env, SECOND) if victim else (None, 0)
            startup.kill_tree(pid)
            time.sleep(0.3)
            if run:
                cold.append(started)
                recovery.append(recovered)
    finally:
        rig.close()

    def median(values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else float("nan")

    c, r = median(cold), median(recovery)
    print(f"{'figure':44} {'seconds':>8}   (median of {runs} runs, {os.cpu_count()} cores)")
    print(f"{'cold start: exec -> first paint':44} {c:8.3f}")
    print(f"{'recovery: web process killed -> new paint':44} {r:8.3f}")
    print(f"recovery / cold start {r / c:5.2f}x (goal: at most 0.50x)")
    print("runs:", ", ".join(f"{a:.3f}/{b:.3f}" if a and b else "timeout" for a, b in zip(cold, recovery)))


if __name__ == "__main__":
    main()
