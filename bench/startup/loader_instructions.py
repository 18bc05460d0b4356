"""Instructions WebKit's web process runs from exec until GTK finds no
display (its dynamic loader's symbol lookups are most of it), counted by
valgrind's callgrind: a figure the machine's load does not move.

Four ways: on this machine's libraries with no order and with the build's
search order preloaded, and "in the field" (field.py: one library of the
tree of another build first on the library path) with no order, as at the
first run there, and with the order the program works out for those
libraries (its own code, tests/e2e/order_probe), as at later runs. The
orders are preloaded by the paths the process finds the libraries at, as
the program preloads them (without its own web-process library, which only
opens LLVM and is the same in every case). Prints the counts; exits 0
whatever they are.

  /usr/bin/python3 bench/startup/loader_instructions.py   (QUILLMET_BUILD_DIR as for startup_bench.py)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import field  # noqa: E402
import startup_bench  # noqa: E402

WEB_PROCESS = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"


def loaded_paths(library_path=None):
    """soname -> path of what the web process loads."""
    env = dict(os.environ, LD_TRACE_LOADED_OBJECTS="1")
    env.pop("LD_PRELOAD", None)
    env.pop("LD_LIBRARY_PATH", None)
    if library_path:
        env["LD_LIBRARY_PATH"] = library_path
    out = subprocess.run([WEB_PROCESS], env=env, capture_output=True, text=True).stdout
    return {line.split()[0]: line.split()[2] for line in out.splitlines()
            if "=>" in line and len(line.split()) > 2 and line.split()[2].startswith("/")}


def build_order():
    """The build's order as sonames, from the e2e tests' environment."""
    try:
        with open(os.path.join(startup_bench.BUILD, "tests", "e2e", "CTestTestfile.cmake")) as f:
            text = f.read()
    except OSError:
        return []
    found = re.search(r"QUILLMET_FRONT_SONAMES=([^;\"]*)", text)
    return [s for s in found.group(1).split(":") if s] if found else []


def machine_order(library_path):
    probe = os.path.join(startup_bench.BUILD, "tests", "e2e", "order_probe")
    env = dict(os.environ, LD_LIBRARY_PATH=library_path)
    env.pop("LD_PRELOAD", None)
    out = subprocess.run([probe], env=env, capture_output=True, text=True).stdout.strip()
    return [entry.split("=")[0] for entry in out.split(":") if "=" in entry]


def instructions(preload, library_path=None):
    env = dict(os.environ)
    for name in ("LD_PRELOAD", "LD_LIBRARY_PATH", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    if library_path:
        env["LD_LIBRARY_PATH"] = library_path
    if preload:
        env["LD_PRELOAD"] = ":".join(preload)
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", WEB_PROCESS], env=env,
                         capture_output=True, text=True).stderr
    found = re.search(r"Collected : (\d+)", out)
    return int(found.group(1)) if found else None


def main():
    if not shutil.which("valgrind") or not os.path.exists(WEB_PROCESS):
        print("loader instructions: needs valgrind and WebKitGTK 4.1's web process; skipped")
        return
    tmp = tempfile.mkdtemp(prefix="qm30-loader-")
    try:
        library_path = field.other_build_directory(tmp)
        here, there = loaded_paths(), loaded_paths(library_path)
        build, machine = build_order(), machine_order(library_path)
        cases = [("this machine, no order", [], None),
                 ("this machine, the build's order", [here[s] for s in build if s in here], None),
                 ("field, no order (first run)", [], library_path),
                 ("field, order worked out there (later runs)", [there[s] for s in machine if s in there],
                  library_path)]
        base = None
        print(f"{'web process, exec to gtk_init':44} {'preloaded':>9} {'instructions':>14} {'/ no order':>10}")
        for name, preload, path in cases:
            if name.endswith("order") and not preload and name != "this machine, no order":
                print(f"{name:44} {'-':>9} {'-':>14}   (no such order here)")
                continue
            count = instructions(preload, path)
            if count is None:
                print(f"{name:44} {len(preload):9} {'-':>14}   (valgrind gave no count)")
                continue
            base = base or count
            print(f"{name:44} {len(preload):9} {count:14,} {count / base:9.2f}x")
    finally:
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # a benchmark reports; it does not fail the run
        print(f"loader instructions benchmark stopped: {error}")
    sys.exit(0)
