"""Helpers for the desktop-integration tests: the single-instance bus names,
a monitor on the rig's private bus, recording stand-ins for the desktop's
programs, and clicks on page elements through the X server."""

import json
import os
import re
import stat
import subprocess
import threading

from harness import wait_until

BUS_NAME = "org.com_quillmet_desktopapp.SingleInstance"
OBJECT_PATH = "/org/com_quillmet_desktopapp/SingleInstance"
INTERFACE = "org.SingleInstance.DBus"


def gdbus(rig, *args):
    return subprocess.run(["gdbus", *args, "--address", rig.bus.address], capture_output=True, text=True,
                          timeout=10)


def dbus_send(rig, destination, path, method, *args):
    """A call sent as written: dbus-send does not check it against the object's interface."""
    return subprocess.run(["dbus-send", f"--bus={rig.bus.address}", "--print-reply", f"--dest={destination}", path,
                           method, *args], capture_output=True, text=True, timeout=10)


def bus_call(rig, method, *args):
    """A call on the bus daemon itself; returns gdbus's printed reply, or None on an error reply."""
    out = gdbus(rig, "call", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", f"org.freedesktop.DBus.{method}", *args)
    return out.stdout.strip() if out.returncode == 0 else None


def name_owner_pid(rig):
    """The process that owns the single-instance name, or None."""
    reply = bus_call(rig, "GetConnectionUnixProcessID", BUS_NAME)
    if reply is None:
        return None
    return int(re.search(r"(\d+),\)", reply).group(1))


class BusMonitor:
    """dbus-monitor on the rig's bus, keeping the method calls it sees."""

    HEADER = re.compile(r"^(method call|method return|error|signal) .*?sender=(\S+) .*?member=(\S+)")
    STRING = re.compile(r'^\s*string "(.*)"$')

    def __init__(self, rig, *rules):
        self.proc = subprocess.Popen(["dbus-monitor", "--address", rig.bus.address, *rules],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.messages = []
        self.lock = threading.Lock()
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        # The monitor says NameLost for its own unique name once it has become a monitor.
        if not self.ready.wait(10):
            raise AssertionError("dbus-monitor did not start")

    def _read(self):
        current = None
        for line in self.proc.stdout:
            header = self.HEADER.match(line)
            if header:
                current = {"kind": header.group(1), "sender": header.group(2), "member": header.group(3),
                           "array": [], "strings": []}
                with self.lock:
                    self.messages.append(current)
                if header.group(3) == "NameLost":
                    self.ready.set()
                continue
            if current is None:
                continue
            if line.strip() == "array [":
                current["in_array"] = True
            elif line.strip() == "]":
                current["in_array"] = False
            else:
                text = self.STRING.match(line)
                if text:
                    value = text.group(1)
                    (current["array"] if current.get("in_array") else current["strings"]).append(value)

    def calls(self, member):
        with self.lock:
            return [m for m in self.messages if m["kind"] == "method call" and m["member"] == member]

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()


class Recorder:
    """Recording stand-ins for desktop programs in a directory of their own.
    Each call appends one line: the program's name and its arguments, joined
    by tabs."""

    def __init__(self, directory, names):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.log = os.path.join(directory, "calls.log")
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n"
                        'line="${0##*/}"\n'
                        'for arg in "$@"; do line="$line\t$arg"; done\n'
                        f"printf '%s\\n' \"$line\" >> '{self.log}'\n")
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]

    def wait_calls(self, count, what="stand-in calls"):
        return wait_until(lambda: len(self.calls()) >= count and self.calls(), what=what)


# Every click and auxclick on the window as the page saw it after the
# opener's listener (which the shell adds at document start, so before this
# one). It only records: whatever the click then does is the application's
# and WebKit's doing, which a test waits for (`Sentinel`) before it checks.
CLICK_RECORDER = """<script>
window.__clicks = [];
window.__pointer = null;
window.addEventListener("mousemove", (e) => { window.__pointer = [e.clientX, e.clientY]; });
for (const type of ["click", "auxclick"]) {
  window.addEventListener(type, (e) => {
    const anchor = e.composedPath().find((n) => n.nodeName && n.nodeName.toUpperCase() === "A");
    window.__clicks.push({type, id: anchor ? anchor.id : null, button: e.button, prevented: e.defaultPrevented,
                          ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey});
  });
}
</script>"""

# A link into a hidden frame of the page: clicking it asks WebKit for a
# navigation the test can name, which comes after any request that an earlier
# click caused.
SENTINEL = ('<a id="sentinel" href="/sentinel" target="sentinel">sentinel</a>'
            '<iframe name="sentinel" style="display:none"></iframe>')


class Sentinel:
    """Proves what an input did not cause: clicks the page's `SENTINEL` link
    and returns the window's events from `since` up to the sentinel's own
    navigation, without those of the sentinel's frame."""

    def __init__(self, app, pointer, origin):
        self.app = app
        self.pointer = pointer
        self.origin = origin
        self.count = 0

    def events_since(self, since):
        self.count += 1
        target = f"{self.origin}sentinel?n={self.count}"
        self.app.eval(f"document.getElementById('sentinel').href = {json.dumps(target)}; return true")
        self.pointer.click("sentinel")
        arrived = self.app.wait_web_event(lambda e: e["kind"] == "navigation" and e["uri"] == target, since,
                                          what=f"the sentinel navigation {target}")
        events, _ = self.app.web_events(since)
        return [e for e in events if e["seq"] < arrived["seq"] and
                not e.get("uri", "").startswith(self.origin + "sentinel")]


class Pointer:
    """Clicks on page elements through the X server. The webview's place in
    the window is measured once from a real pointer motion."""

    def __init__(self, rig, app):
        self.rig = rig
        self.app = app
        self.window = app.window_id()
        self.offset = None

    def _calibrate(self):
        display = self.rig.display
        app = self.app
        app.eval("window.__pointer = null; return true")
        x, y = 200, 200
        for attempt in range(20):
            display.xdotool("mousemove", "--window", self.window, x + attempt, y)
            seen = app.eval("return window.__pointer")
            if seen:
                self.offset = (x + attempt - seen[0], y - seen[1])
                return
        raise AssertionError("the page saw no pointer motion")

    def center(self, element_id):
        rect = self.app.eval(f"const r = document.getElementById({json.dumps(element_id)}).getBoundingClientRect();"
                             "return [r.left + r.width / 2, r.top + r.height / 2]")
        return int(rect[0]), int(rect[1])

    def click(self, element_id, button=1, modifiers=()):
        if self.offset is None:
            self._calibrate()
        cx, cy = self.center(element_id)
        display = self.rig.display
        display.xdotool("mousemove", "--window", self.window, cx + self.offset[0], cy + self.offset[1])
        for key in modifiers:
            display.xdotool("keydown", key)
        display.xdotool("click", button)
        for key in reversed(modifiers):
            display.xdotool("keyup", key)
