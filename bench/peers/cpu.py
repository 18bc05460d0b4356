"""CPU a window spends on a page that only waits, and on one that animates,
beside `chromium --app` and a bare WebKitGTK window, with compositing off as
on a machine without a GPU.

Under a private Xvfb with openbox, with the accessibility bus running as on a
desktop (QUILLMET_BENCH_NO_A11Y=1: without it), each program in turn opens:
  - a page whose only work is a 1 s timer that changes one line of text;
  - the same page with nothing to scroll (WebKit shows its overlay scrollbar at load and fades
    it out over a few seconds, at 60 frames a second, where there is);
  - a page with a CSS spinner (a 64 px ring turning once a second).
After the first paint and 2 s to settle, the CPU time (user + system) of the
program's whole process tree is read over the measuring window (30 s for the
timer, 60 s for the spinner; QUILLMET_CPU_SECONDS scales both), with the UI
process's own share. Prints medians and ratios to Chromium; exits 0 whatever
the figures.

  /usr/bin/python3 bench/peers/cpu.py [runs]   (QUILLMET_BUILD_DIR, QUILLMET_E2E_APP as for
  bench/startup/startup_bench.py)
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "startup"))
sys.path.insert(0, HERE)
import field  # noqa: E402
import startup_bench  # noqa: E402
from peers import ensure_installed  # noqa: E402
from startup_bench import kill_tree, tree  # noqa: E402

COLOUR = startup_bench.COLOUR
TICKS = os.sysconf("SC_CLK_TCK")
BODY = f"margin:0;background:#{COLOUR};height:100vh;font:16px sans-serif"
TIMER = (f"<!DOCTYPE html><html><body style='{BODY}'><p id=t>0</p><script>"
         "setInterval(() => { document.getElementById('t').textContent = Date.now(); }, 1000);"
         "</script></body></html>")
# The same page with nothing to scroll: the paragraph's margin no longer makes the page 16 px
# taller than the window, so WebKit's overlay scrollbar is not shown at load and faded out.
TIMER_UNSCROLLED = TIMER.replace("<p id=t>", "<p id=t style='margin:0'>")
SPINNER = (f"<!DOCTYPE html><html><head><style>.s{{width:64px;height:64px;margin:16px;border:8px solid #ddd;"
           "border-top-color:#222;border-radius:50%;animation:r 1s linear infinite}"
           "@keyframes r{to{transform:rotate(360deg)}}</style></head>"
           f"<body style='{BODY}'><div class=s></div></body></html>")


def cpu_seconds(pid):
    """{pid: (comm, CPU seconds)} of the live process tree of `pid`."""
    found = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                text = f.read()
            comm = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            found[p] = (comm, (int(fields[11]) + int(fields[12])) / TICKS)
        except (OSError, ValueError, IndexError):
            pass
    return found


def measure(command, env, seconds):
    """(tree CPU s, UI process CPU s) over `seconds` after the first paint, or the failure."""
    out = subprocess.run([startup_bench.PROBE, "400", "400", COLOUR, "30", "--", *command], env=env,
                         capture_output=True, text=True).stdout.split()
    if len(out) < 2:
        return "could not start"
    pid = int(out[1])
    if out[0] == "timeout":
        kill_tree(pid)
        return "the page never showed"
    time.sleep(2)
    before = cpu_seconds(pid)
    time.sleep(seconds)
    after = cpu_seconds(pid)
    kill_tree(pid)
    time.sleep(0.3)
    # Processes that lived through the whole window (a helper that exits takes its time with it).
    total = sum(after[p][1] - before[p][1] for p in after if p in before)
    ui = after[pid][1] - before[pid][1] if pid in after and pid in before else 0.0
    return total, ui


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    scale = float(os.environ.get("QUILLMET_CPU_SECONDS", "1"))
    rig = startup_bench.BenchRig("quillmet-cpu-")
    rig.server.route("/timer", TIMER)
    rig.server.route("/spinner", SPINNER)
    rig.server.route("/timer-unscrolled", TIMER_UNSCROLLED)
    accessibility = os.environ.get("QUILLMET_BENCH_NO_A11Y", "") in ("", "0")

    def base_env():
        env = rig.display.env()
        env.update(HOME=tempfile.mkdtemp(dir=rig.tmp), DBUS_SESSION_BUS_ADDRESS=rig.bus.address,
                   WEBKIT_DISABLE_COMPOSITING_MODE="1")
        if not accessibility:
            env["NO_AT_BRIDGE"] = "1"
        return env

    a11y_note = "absent (QUILLMET_BENCH_NO_A11Y)"
    if accessibility:
        failed = field.start_accessibility_bus(base_env())
        a11y_note = f"absent: {failed}" if failed else "running"
    chromium, chromium_missing = ensure_installed("chromium", "chromium")

    def quillmet(url):
        env = base_env()
        env["QUILLMET_E2E_SETTINGS"] = startup_bench.write_settings(env["HOME"], url, f"127.0.0.1:{rig.server.port}",
                                                                    rig.ca)
        return [startup_bench.APP], env

    def floor(url):
        return [startup_bench.FLOOR, url, "--no-compositing"], base_env()

    def chromium_app(url):
        command = [chromium, f"--app={url}", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--window-position=0,0", "--window-size=1280,1024",
                   "--disable-gpu", f"--user-data-dir={tempfile.mkdtemp(dir=rig.tmp)}"]
        if os.geteuid() == 0:
            command.append("--no-sandbox")  # chromium refuses to run as root with its sandbox
        return command, base_env()

    programs = [("quillmet", quillmet, None), ("bare WebKitGTK, no compositing", floor, None),
                ("chromium --app", chromium_app, chromium_missing)]
    pages = [("1 s timer", "/timer", 30 * scale), ("timer, no scroll", "/timer-unscrolled", 30 * scale),
             ("CSS spinner", "/spinner", 60 * scale)]
    results = {(p, g): [] for p, _, _ in programs for g, _, _ in pages}
    failures = {}
    for _ in range(runs):
        for page, path, seconds in pages:
            for name, make, missing in programs:
                if missing:
                    failures[(name, page)] = missing
                    continue
                got = measure(*make(rig.url.rstrip("/") + path), seconds)
                if isinstance(got, str):
                    failures[(name, page)] = got
                else:
                    results[(name, page)].append(got)

    print(f"CPU seconds over the window, median of {runs} runs alternating, {os.cpu_count()} cores, "
          f"compositing off; accessibility bus {a11y_note}")
    print(f"{'page':16} {'program':32} {'window s':>8} {'tree CPU s':>10} {'UI CPU s':>9} {'/chromium':>9}")
    for page, _, seconds in pages:
        reference = results[("chromium --app", page)]
        ref = statistics.median([r[0] for r in reference]) if reference else None
        for name, _, _ in programs:
            values = results[(name, page)]
            if not values:
                print(f"{page:16} {name:32} {seconds:8.0f} {'-':>10} {'-':>9} {'-':>9}   "
                      f"{failures.get((name, page), 'no result')}")
                continue
            total = statistics.median([v[0] for v in values])
            ui = statistics.median([v[1] for v in values])
            ratio = f"{total / ref:.2f}x" if ref else "-"
            print(f"{page:16} {name:32} {seconds:8.0f} {total:10.2f} {ui:9.2f} {ratio:>9}")
    print(f"load average at the end: {os.getloadavg()[0]:.1f} (other work on the machine adds to every figure)")
    rig.close()
    return 0


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # a benchmark reports; it does not fail the run
        print(f"cpu benchmark stopped: {error}")
    sys.exit(0)
