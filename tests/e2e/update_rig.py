"""The update server and dialogs for end-to-end tests of the updater: a
minisign key made at test time, a manifest and package served over the rig's
loopback HTTPS server, an application image in a temp dir for the installer to
replace, and the app's open dialogs read back and answered through the X
server."""

import base64
import functools
import hashlib
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time

from desktop_rig import BUS_NAME, BusMonitor, bus_call, name_owner_pid
from harness import E2E_APP, Rig, control_request, wait_until

PAGE = "<!DOCTYPE html><html><head><title>Updates</title></head><body>updates</body></html>"
MANIFEST_PATH = "/releases/latest.json"
TOOLKIT_LOG = re.compile(r"^(\*\* )?\(.+?:\d+\): ")


def runnable(body, size=300):
    """`size` bytes that start as a program for this machine does (an ELF
    header: 64-bit, little-endian, position-independent, x86-64), then `body`
    over and over: what the installer takes as an image."""
    header = struct.pack("<4sBBBBB7sHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 0, b"\0" * 7, 3, 62, 1, 0, 0, 0, 0,
                         64, 0, 0, 0, 0, 0)
    return (header + body * (size // max(1, len(body)) + 1))[:size]


class MinisignKey:
    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        self.dir = directory
        self.pub = os.path.join(directory, "key.pub")
        self.sec = os.path.join(directory, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.sec], check=True, capture_output=True)
        with open(self.pub, "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()

    def sign(self, data, trusted="quillmet test"):
        """The update signature of `data`: base64 of the .minisig file, its
        trusted comment `trusted` (None: minisign's own default)."""
        path = os.path.join(self.dir, f"package-{time.monotonic_ns()}")
        with open(path, "wb") as f:
            f.write(data)
        comment = [] if trusted is None else ["-t", trusted]
        subprocess.run(["minisign", "-S", "-s", self.sec, "-m", path] + comment, check=True, capture_output=True)
        with open(path + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        os.remove(path)
        os.remove(path + ".minisig")
        return signature


class Restarted:
    """The process a restart started. It is not the test's child: it is read
    through the control socket it took over from the old process and through
    /proc, watched through a pidfd and closed through the socket."""

    def __init__(self, test, control, pid):
        self.control = control
        self.pid = pid
        self.pidfd = os.pidfd_open(pid)
        test.addCleanup(self.stop)

    def request(self, payload, timeout=30):
        return control_request(self.control, payload, timeout)

    def _proc(self, name):
        with open(f"/proc/{self.pid}/{name}", "rb") as f:
            return f.read()

    def argv(self):
        return [a.decode() for a in self._proc("cmdline").split(b"\0")[:-1]]

    def environ(self):
        return dict(e.decode(errors="replace").split("=", 1) for e in self._proc("environ").split(b"\0") if b"=" in e)

    def exe(self):
        return os.readlink(f"/proc/{self.pid}/exe")

    def running(self):
        return not select.select([self.pidfd], [], [], 0)[0]

    def wait_exit(self, timeout):
        return bool(select.select([self.pidfd], [], [], timeout)[0])

    def stop(self):
        if self.running():
            try:
                self.request({"op": "close"}, timeout=5)
            except (OSError, ValueError):
                pass
            if not self.wait_exit(10):
                os.kill(self.pid, signal.SIGKILL)
                self.wait_exit(10)
        os.close(self.pidfd)


@functools.cache
def stripped_application():
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "image")
        subprocess.run(["strip", "--strip-debug", "-o", path, E2E_APP], check=True, capture_output=True)
        with open(path, "rb") as f:
            return f.read()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class UpdateRig(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)
        self.key = MinisignKey(os.path.join(self.tmp, "keys"))
        # What the installer replaces: never the build's own binary.
        self.image_dir = os.path.join(self.tmp, "image")
        os.makedirs(self.image_dir)
        self.image = os.path.join(self.image_dir, "Quillmet.AppImage")
        shutil.copy2(E2E_APP, self.image)
        self.endpoint = f"https://127.0.0.1:{self.server.port}{MANIFEST_PATH}"

    # The update server.

    def serve_no_update(self):
        self.server.route(MANIFEST_PATH, "", status=204, headers={})

    def serve_manifest(self, manifest):
        self.server.route(MANIFEST_PATH, json.dumps(manifest), headers={"Content-Type": "application/json"})

    def offer(self, version, package, signature=None, path="/package.bin", chunks=None, content_length=True,
              notes=None, pub_date=None):
        """Offers `package` as `version`; `signature` defaults to a good one."""
        manifest = {"version": version, "platforms": {"linux-x86_64": {
            "url": f"https://127.0.0.1:{self.server.port}{path}",
            "signature": self.key.sign(package, f"quillmet test version:{version}") if signature is None
            else signature}}}
        if notes is not None:
            manifest["notes"] = notes
        if pub_date is not None:
            manifest["pub_date"] = pub_date
        self.serve_manifest(manifest)
        self.serve_package(path, package, chunks, content_length)
        return manifest

    def serve_package(self, path, package, chunks=None, content_length=True):
        """Writes the package in separate pieces of `chunks` bytes, a pause
        between them; with `content_length` False it goes chunked, without a
        Content-Length."""
        sizes = chunks or [len(package)]

        def handler(request):
            request.send_response(200)
            request.send_header("Content-Type", "application/octet-stream")
            if content_length:
                request.send_header("Content-Length", str(len(package)))
            else:
                request.send_header("Transfer-Encoding", "chunked")
            request.end_headers()
            at = 0
            for size in sizes:
                piece = package[at:at + size]
                at += size
                request.wfile.write(piece if content_length else b"%x\r\n" % len(piece) + piece + b"\r\n")
                request.wfile.flush()
                if at < len(package):
                    time.sleep(0.3)
            if not content_length:
                request.wfile.write(b"0\r\n\r\n")
                request.wfile.flush()

        self.server.route(path, handler=handler)

    def requests_for(self, path):
        return [r for r in self.server.requests if r["path"].split("?")[0] == path]

    # The application.

    def start_app(self, *args, env=None, appimage=True, binary=None):
        """The application with `APPIMAGE` naming the image to replace, or,
        with `appimage` False, without it (then the running executable is
        the image: start it as `binary`)."""
        full_env = {"APPIMAGE": self.image} if appimage else {}
        full_env.update(env or {})
        app = self.start(*args, settings={"update_endpoint": self.endpoint, "update_pubkey": self.key.pubkey},
                         env=full_env, binary=binary).ready()
        app.wait_loaded(self.origin_url)
        return app

    def application_package(self):
        """A new image that is the real application: the rig's build without
        its debug sections, marked so that its bytes differ from the old image."""
        return stripped_application() + b"\0new image\0"

    def check_shows_only_no_updates(self, app):
        """A later check that ends at "No Updates Available", answered: what an
        earlier flow would still have shown comes to the main thread before
        its dialog, and what it would have fetched before its request."""
        self.serve_no_update()
        self.check_from_menu_event(app)
        self.wait_dialog(app, "No Updates Available")
        self.assertEqual([d["title"] for d in self.dialogs(app)], ["No Updates Available"])
        self.key_to_dialog("No Updates Available", "Return")
        self.wait_no_dialog(app)

    # Restarts.

    def watch_name(self):
        """Watches the single-instance name's owners and requests on the bus;
        returns the monitor and the name's present owner."""
        monitor = BusMonitor(self, f"type='signal',member='NameOwnerChanged',arg0='{BUS_NAME}'",
                             "type='method_call',member='RequestName'")
        self.addCleanup(monitor.close)
        owner = bus_call(self, "GetNameOwner", BUS_NAME)
        self.assertIsNotNone(owner, "the application does not own the single-instance name")
        return monitor, re.search(r"'([^']+)'", owner).group(1)

    def wait_restarted(self, app, monitor, old_owner):
        """After `app` restarted: checks that the single-instance name was free
        when the new process asked for it, and returns that process once it
        answers on the control socket."""
        def asked():
            with monitor.lock:
                messages = list(monitor.messages)
            for index, message in enumerate(messages):
                if message["kind"] == "method call" and message["member"] == "RequestName" and \
                        message["strings"][:1] == [BUS_NAME] and message["sender"] != old_owner:
                    return index, messages
            return None
        index, messages = wait_until(asked, 30, what="the new process to ask for the single-instance name")
        released = [i for i, m in enumerate(messages) if m["member"] == "NameOwnerChanged" and
                    m["strings"] == [BUS_NAME, old_owner, ""]]
        self.assertTrue(released and released[0] < index,
                        f"the name was still owned when the new process asked for it: {messages}")
        new_owner = messages[index]["sender"]

        def answering():
            try:
                state = app.request({"op": "state"}, timeout=5)
            except (OSError, ValueError):
                return None
            return state if state.get("pid") not in (None, app.proc.pid) else None
        state = wait_until(answering, 30, what="the restarted application to answer")
        restarted = Restarted(self, app.control, state["pid"])
        # It is the first instance now: it owns the name, so it did not hand over and leave.
        owner = bus_call(self, "GetNameOwner", BUS_NAME)
        self.assertEqual(re.search(r"'([^']+)'", owner or "''").group(1), new_owner)
        self.assertEqual(name_owner_pid(self), restarted.pid)
        return restarted

    def check_from_menu_event(self, app):
        self.assertEqual(app.request({"op": "menu_event", "id": "check_updates"}), {"ok": True})

    def check_from_menu_bar(self, app):
        """Chooses Settings > Check for Updates… with the keyboard: F10 opens
        the menu bar at its first menu, Settings is the fourth."""
        window = app.window_id()
        self.display.xdotool("windowactivate", "--sync", window)
        self.display.xdotool("mousemove", "--window", window, 400, 300)
        # A pause after each key lets the menu that opens take the keyboard first.
        for key in ["F10", "Right", "Right", "Right", "Down", "Return"]:
            self.display.xdotool("key", key)
            time.sleep(0.2)

    # Dialogs.

    def dialogs(self, app):
        return app.request({"op": "dialogs"})["dialogs"]

    def wait_dialog(self, app, title, count=1, timeout=20):
        """The open dialog titled `title` once it is on screen and stands still
        (the one taking input when `count` of them are open)."""
        previous = {}

        def settled():
            found = [d for d in self.dialogs(app) if d["title"] == title and d["mapped"]]
            if len(found) != count:
                return None
            top = next((d for d in found if d["has_grab"]), None)
            if top is None:
                return None
            place = [(b["x"], b["y"], b["width"]) for b in top["buttons"]]
            stable = previous.get("place") == place and all(b["width"] > 0 for b in top["buttons"])
            previous["place"] = place
            return top if stable else None

        return wait_until(settled, timeout, interval=0.15, what=f"dialog {title!r}")

    def wait_no_dialog(self, app, title=None, timeout=15):
        wait_until(lambda: not [d for d in self.dialogs(app) if title is None or d["title"] == title], timeout,
                   what=f"dialog {title!r} gone")

    def click(self, dialog, label):
        """Clicks the button labelled `label` through the X server."""
        button = next(b for b in dialog["buttons"] if b["label"] == label)
        self.display.xdotool("mousemove", button["x"] + button["width"] // 2, button["y"] + button["height"] // 2)
        self.display.xdotool("click", "1")

    def key_to_dialog(self, title, key):
        """Gives the dialog titled `title` the focus and presses `key`."""
        window = wait_until(lambda: self.display.xdotool("search", "--onlyvisible", "--name", f"^{title}$"),
                            what=f"X window {title!r}").split("\n")[-1]
        self.display.xdotool("windowactivate", "--sync", window)
        self.display.xdotool("key", key)

    def active_window_name(self):
        return self.display.xdotool("getactivewindow", "getwindowname").strip()

    def program_stderr(self, app):
        """Standard error without the toolkit's own log records (the web
        process warns when it finds no accessibility bus, for one)."""
        return "".join(line for line in app.stderr().splitlines(keepends=True)
                       if line.strip() and not TOOLKIT_LOG.match(line))
