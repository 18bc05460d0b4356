"""What the start-up benchmarks need to measure "in the field", on a machine
whose libraries are not the build machine's, and as on a desktop, with the
accessibility bus running.

In the field: one library of WebKit's tree, a copy with another build id,
first on the library path of every Quillmet run (to the program, a Debian
point update since the build). The build's search order then does not
apply; the first run works the order out after its first paint and keeps it
in the user's cache, and later runs use the kept order. Each run still gets
a fresh home: later runs get only the kept order copied into it.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import elf_facts  # noqa: E402

OTHER_BUILD_OF = "libbrotlicommon.so.1"
CACHE = os.path.join(".cache", "com.quillmet.desktopapp", "library-order")


def other_build_directory(tmp):
    """A directory holding a copy of one library of WebKit's tree with another build id."""
    directory = tempfile.mkdtemp(prefix="qm30-field-", dir=tmp)
    original = next(p for p in (f"/usr/lib/x86_64-linux-gnu/{OTHER_BUILD_OF}", f"/lib/x86_64-linux-gnu/{OTHER_BUILD_OF}")
                    if os.path.exists(p))
    elf_facts.copy_as_other_build(original, directory)
    return directory


def keep_order(command, env, timeout=120):
    """Runs the program once with `env` until it has kept its order; returns
    the kept file's bytes, or None when none came."""
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = os.path.join(env["HOME"], CACHE)
    deadline = time.monotonic() + timeout
    kept = None
    while time.monotonic() < deadline and proc.poll() is None:
        if os.path.exists(path):
            with open(path, "rb") as f:
                kept = f.read()
            break
        time.sleep(0.1)
    proc.kill()
    proc.wait()
    return kept


def give_kept_order(home, kept):
    path = os.path.join(home, CACHE)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "wb") as f:
        f.write(kept)
    os.chmod(path, 0o600)


def order_cost(build, directory, runs=5):
    """(CPU s, wall s) medians of working the order out for the libraries of
    the field, by the program's own code (tests/e2e/order_probe); None when
    the probe was not built."""
    probe = os.path.join(build, "tests", "e2e", "order_probe")
    if not os.access(probe, os.X_OK):
        return None
    env = dict(os.environ, LD_LIBRARY_PATH=directory)
    env.pop("LD_PRELOAD", None)
    figures = []
    for _ in range(runs):
        out = subprocess.run([probe, "--cost"], env=env, capture_output=True, text=True).stdout.split()
        if len(out) == 2:
            figures.append((float(out[0]), float(out[1])))
    if not figures:
        return None
    figures.sort()
    return figures[len(figures) // 2]


def start_accessibility_bus(env):
    """Starts the accessibility bus on the session bus of `env` as a desktop
    session has it running before any program starts; the reason when it
    cannot be started, else None."""
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        return "at-spi2-core is not installed"
    result = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                             "org.a11y.Bus.GetAddress"], env=env, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        return f"the accessibility bus did not start: {result.stderr.strip()[:120]}"
    address = result.stdout.split('"')[1] if '"' in result.stdout else ""
    # Its registry too, which a desktop has running as well.
    subprocess.run(["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.a11y.atspi.Registry",
                    "/org/a11y/atspi/registry", "org.freedesktop.DBus.Peer.Ping"], env=env, capture_output=True,
                   timeout=30)
    return None
