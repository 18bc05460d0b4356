"""Permission prompts and the desktop's notification service for end-to-end
tests: a stand-in notification server on the rig's private bus, pages that
ask for permissions, and the prompt read back and answered through the X
server."""

import json
import os
import queue
import subprocess
import struct
import threading
import zlib

from harness import Rig, wait_until
from update_rig import UpdateRig

HERE = os.path.dirname(__file__)
ANSWERS = ("home", ".local", "share", "com.quillmet.desktopapp", "permissions.json")

# What the document saw of its permissions before anything could change them.
PAGE = """<!DOCTYPE html><html><head><title>Permissions</title><script>
window.__early = {permission: Notification.permission};
navigator.permissions.query({name: 'notifications'}).then((s) => window.__early.query = s.state);
window.__results = {};
window.__events = [];
</script></head><body>
<textarea id="text" spellcheck="true" style="width: 600px; height: 120px; font-size: 24px"></textarea>
</body></html>"""


def png(width, height, rgba):
    """A PNG picture of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgba) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class NotificationServer:
    """notification_server.py on the rig's bus; its calls as they come."""

    def __init__(self, rig, *capabilities):
        env = rig.env()
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "notification_server.py"), *capabilities],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.calls = []
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if self.lines.get(timeout=20) != "ready":
            raise AssertionError("the notification stand-in did not start")

    def _read(self):
        for line in self.proc.stdout:
            entry = json.loads(line)
            if entry == "ready":
                self.lines.put(entry)
            else:
                self.calls.append(entry)

    def notifications(self):
        return [c for c in self.calls if c["method"] == "Notify"]

    def act(self, command, ident):
        self.proc.stdin.write(f"{command} {ident}\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(5)


class PermissionRig(Rig):
    dialogs = UpdateRig.dialogs
    wait_dialog = UpdateRig.wait_dialog
    wait_no_dialog = UpdateRig.wait_no_dialog
    click = UpdateRig.click
    key_to_dialog = UpdateRig.key_to_dialog

    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)
        self.server.route("/next", PAGE)
        self.server.route("/icon.png", png(8, 6, (0, 200, 0, 255)), headers={"Content-Type": "image/png"})
        self.notifier = NotificationServer(self, "body", "actions", "body-markup", "icon-static")
        self.addCleanup(self.notifier.close)

    def answers_path(self):
        return os.path.join(self.tmp, *ANSWERS)

    def remembered(self):
        with open(self.answers_path()) as f:
            return json.load(f)

    def open_app(self, **kw):
        kw.setdefault("env", {"QUILLMET_E2E_MOCK_CAPTURE": "1"})
        app = self.start(**kw).ready()
        app.wait_loaded(self.origin_url)
        return app

    def begin(self, app, call, slot):
        """Starts `call` (an expression giving a promise); its outcome lands in
        window.__results[slot]. Started from a timer: some requests hold the
        page's thread until they are answered."""
        app.eval(f"""new Promise((started) => setTimeout(started, 0)).then(() => {call}).then(
                        (ok) => window.__results[{json.dumps(slot)}] = {{ok}},
                        (err) => window.__results[{json.dumps(slot)}] = {{err: String(err.name || err)}});
                     return true;""")

    def outcome(self, app, slot, timeout=15):
        return wait_until(lambda: app.eval(f"return window.__results[{json.dumps(slot)}] ?? null"), timeout,
                          what=f"outcome {slot}")

    def prompts(self, app):
        return [d for d in self.dialogs(app) if d["title"] == "Quillmet" and d["kind"] == "message"]

    def wait_prompt(self, app):
        return self.wait_dialog(app, "Quillmet")
