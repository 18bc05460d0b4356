"""Cold start and memory of Quillmet beside other ways to give a web page its
own window: chromium's app mode, GNOME Web's application mode and a bare
WebKitGTK window (the floor from bench/startup).

Under a private Xvfb with openbox every program in turn (alternating, several
runs) opens the same local page of one solid colour in a fresh profile; the
time from exec until that colour is on screen and the PSS of the program's
whole process tree 3 s later are read with bench/startup's paint_probe and PSS
code. Missing peers are installed with apt-get (through sudo when not root);
a peer that cannot be installed or started is reported in its row. Prints
medians and ratios to Quillmet; exits 0 whatever the figures.

  /usr/bin/python3 bench/peers/peers.py [runs]   (QUILLMET_BUILD_DIR, QUILLMET_E2E_APP as for
  bench/startup/startup_bench.py)

Quillmet runs four ways: as it starts, with QUILLMET_NO_STARTUP_TUNING=1
(what the start-up tuning gains), and "in the field" (bench/startup/field.py:
one library of WebKit's tree of another build first on the library path), at
the first run, which works the search order out after its first paint, and
at later runs, which use the order kept. The first run's cost of working the
order out is printed too. The accessibility bus runs on the session bus, as
on a desktop (QUILLMET_BENCH_NO_A11Y=1: without it, as before). QUILLMET_PEERS_OTHER=/path/to/quillmet-e2e
adds another build of the e2e program to the same runs (an earlier commit's,
to compare before and after a change).
"""

import configparser
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "startup"))
import field  # noqa: E402
import startup_bench  # noqa: E402
from startup_bench import kill_tree, pss_mb  # noqa: E402

COLOUR = startup_bench.COLOUR
PAGE = startup_bench.PAGE
# Inside the page area of every window measured here.
PROBE_X, PROBE_Y = 400, 400
SETTLE = 3.0
TIMEOUT = 30


def ensure_installed(program, package):
    """The path of `program`, installing `package` when missing; else the reason."""
    found = shutil.which(program)
    if found:
        return found, None
    command = ["apt-get", "install", "-y", "--no-install-recommends", package]
    if os.geteuid() != 0:
        if not shutil.which("sudo"):
            return None, f"{package} is not installed and there is no sudo to install it"
        command = ["sudo", "-n", *command]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    result = subprocess.run(command, env=env, capture_output=True, text=True)
    found = shutil.which(program)
    if found:
        return found, None
    tail = (result.stderr or result.stdout).strip().splitlines()[-1:] or ["no output"]
    return None, f"could not install {package}: {tail[0]}"


def measure(command, env):
    """(seconds or None, PSS MB or None, failure text or None)."""
    try:
        out = subprocess.run([startup_bench.PROBE, str(PROBE_X), str(PROBE_Y), COLOUR, str(TIMEOUT), "--",
                              *command], env=env, capture_output=True, text=True, timeout=TIMEOUT + 30)
    except subprocess.TimeoutExpired:
        return None, None, "the probe did not return"
    words = out.stdout.split()
    if len(words) < 2:
        return None, None, f"could not start: {out.stderr.strip()[:120] or 'no output'}"
    pid = int(words[1])
    if words[0] == "timeout":
        alive = os.path.exists(f"/proc/{pid}")
        kill_tree(pid)
        return None, None, "the page never showed" + ("" if alive else " (the program exited)")
    seconds = float(words[0])
    time.sleep(SETTLE)
    memory = pss_mb(pid)
    kill_tree(pid)
    time.sleep(0.3)
    return seconds, memory, None


def epiphany_profile(root, url):
    """A web-application profile as GNOME Web's application mode expects it:
    a directory named after the application with its desktop file inside."""
    app_id = "quillmetbench"
    profile = os.path.join(root, f"org.gnome.Epiphany.WebApp_{app_id}")
    os.makedirs(profile, exist_ok=True)
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry["Desktop Entry"] = {
        "Name": "Bench", "Type": "Application", "Terminal": "false",
        "Exec": f"epiphany --application-mode --profile={profile} {url}",
        "StartupWMClass": f"org.gnome.Epiphany.WebApp_{app_id}",
    }
    with open(os.path.join(profile, f"org.gnome.Epiphany.WebApp_{app_id}.desktop"), "w") as f:
        entry.write(f, space_around_delimiters=False)
    # Marks the profile as set up, so that no first-run work is timed.
    open(os.path.join(profile, ".app"), "w").close()
    return profile


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rig = startup_bench.BenchRig("quillmet-peers-")
    tmp, display, bus, ca, url = rig.tmp, rig.display, rig.bus, rig.ca, rig.url
    # An answering probe keeps Quillmet on its page, not its offline page.
    probe = f"127.0.0.1:{rig.server.port}"

    accessibility = os.environ.get("QUILLMET_BENCH_NO_A11Y", "") in ("", "0")

    def base_env():
        env = display.env()
        env.update(HOME=tempfile.mkdtemp(dir=tmp), DBUS_SESSION_BUS_ADDRESS=bus.address)
        if not accessibility:
            env["NO_AT_BRIDGE"] = "1"
        return env

    a11y_note = "absent (QUILLMET_BENCH_NO_A11Y)"
    if accessibility:
        failed = field.start_accessibility_bus(base_env())
        a11y_note = f"absent: {failed}" if failed else "running (at-spi-bus-launcher and registry)"
        accessibility = failed is None

    def quillmet():
        env = base_env()
        env["QUILLMET_E2E_SETTINGS"] = startup_bench.write_settings(env["HOME"], url, probe, ca)
        return [startup_bench.APP], env

    def quillmet_untuned():
        command, env = quillmet()
        env["QUILLMET_NO_STARTUP_TUNING"] = "1"
        return command, env

    field_libraries = field.other_build_directory(tmp)

    def quillmet_field_first():
        command, env = quillmet()
        env["LD_LIBRARY_PATH"] = field_libraries
        return command, env

    kept = field.keep_order(*quillmet_field_first())

    def quillmet_field_later():
        command, env = quillmet_field_first()
        field.give_kept_order(env["HOME"], kept)
        return command, env

    other = os.environ.get("QUILLMET_PEERS_OTHER", "")

    def quillmet_other():
        command, env = quillmet()
        return [other], env

    def floor():
        return [startup_bench.FLOOR, url], base_env()

    def floor_no_compositing():
        return [startup_bench.FLOOR, url, "--no-compositing"], base_env()

    chromium, chromium_missing = ensure_installed("chromium", "chromium")

    def chromium_app():
        env = base_env()
        command = [chromium, f"--app={url}", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--window-position=0,0",
                   "--window-size=1280,1024", f"--user-data-dir={tempfile.mkdtemp(dir=tmp)}"]
        if os.geteuid() == 0:
            command.append("--no-sandbox")  # chromium refuses to run as root with its sandbox
        return command, env

    epiphany, epiphany_missing = ensure_installed("epiphany", "epiphany-browser")

    def epiphany_app():
        env = base_env()
        profile = epiphany_profile(tempfile.mkdtemp(dir=tmp), url)
        if os.geteuid() == 0:
            # As for chromium: its web process sandbox cannot be set up as root
            # here, and without this the page never loads.
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        return [epiphany, "--application-mode", f"--profile={profile}", url], env

    cases = [("quillmet", quillmet, None), ("quillmet, tuning off", quillmet_untuned, None),
             ("quillmet, field, first run", quillmet_field_first, None),
             ("quillmet, field, later runs", quillmet_field_later,
              None if kept else "no order was kept after a first run")]
    if other:
        cases.append(("quillmet, other build", quillmet_other,
                      None if os.access(other, os.X_OK) else f"{other} is not a program"))
    cases += [("bare WebKitGTK (floor)", floor, None),
             ("bare WebKitGTK, no compositing", floor_no_compositing, None),
             ("chromium --app", chromium_app, chromium_missing),
             ("epiphany --application-mode", epiphany_app, epiphany_missing)]
    results = {name: [] for name, _, _ in cases}
    failures = {name: missing for name, _, missing in cases if missing}
    runnable = [(name, make) for name, make, missing in cases if not missing]
    for name, make in runnable:  # warm the page cache once
        measure(*make())
    for _ in range(runs):
        for name, make in runnable:
            seconds, memory, failure = measure(*make())
            if failure:
                failures.setdefault(name, failure)
            else:
                results[name].append((seconds, memory))

    def median(values):
        return statistics.median(values) if values else None

    figures = {name: (median([v[0] for v in values]), median([v[1] for v in values]))
               for name, values in results.items()}
    q = figures["quillmet"]
    print(f"{'program':32} {'start→paint s':>14} {'PSS MB':>8} {'start/Q':>8} {'PSS/Q':>7} {'ok':>5}   "
          f"(median, {runs} runs alternating, {os.cpu_count()} cores)")
    for name, _, _ in cases:
        t, m = figures[name]
        ok = f"{len(results[name])}/{runs}"
        if t is None:
            print(f"{name:32} {'-':>14} {'-':>8} {'-':>8} {'-':>7} {ok:>5}   {failures.get(name, 'no result')}")
            continue
        rt = f"{t / q[0]:.2f}x" if q[0] else "-"
        rm = f"{m / q[1]:.2f}x" if q[1] else "-"
        note = f"   ({failures[name]})" if name in failures else ""
        print(f"{name:32} {t:14.3f} {m:8.1f} {rt:>8} {rm:>7} {ok:>5}{note}")
    chromium_figures = figures.get("chromium --app")
    if chromium_figures and chromium_figures[0] and q[0]:
        for name in ("quillmet", "quillmet, tuning off", "quillmet, field, first run", "quillmet, field, later runs",
                     "quillmet, other build"):
            if figures.get(name, (None, None))[0]:
                t, m = figures[name]
                print(f"{name} / chromium --app: start {t / chromium_figures[0]:.2f}x, "
                      f"PSS {m / chromium_figures[1]:.2f}x")
    cost = field.order_cost(startup_bench.BUILD, field_libraries)
    if cost:
        print(f"first run in the field: working the order out took {cost[0]:.3f} s CPU ({cost[1]:.3f} s wall) "
              f"on a thread at nice 19 after the first paint (median of 5, tests/e2e/order_probe)")
    print(f"accessibility bus: {a11y_note}; load average at the end: {os.getloadavg()[0]:.1f}")
    rig.close()
    return 0


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # a benchmark reports; it does not fail the run
        print(f"peers benchmark stopped: {error}")
    sys.exit(0)
