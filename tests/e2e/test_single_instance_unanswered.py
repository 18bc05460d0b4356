"""A later launch that finds the single-instance name held by something that
takes no handover: it says so on one line, exits non-zero and opens nothing."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_rig import BUS_NAME, bus_call, name_owner_pid  # noqa: E402
from harness import Rig, wait_until  # noqa: E402

PAGE = "<!DOCTYPE html><html><head><title>Origin</title></head><body>origin</body></html>"
WINDOW_TITLE = "Quillmet Desktop App"
LINE_START = "Quillmet is already running but not answering"

# Owns the name on a connection of its own and serves nothing there, the way
# any other program on the bus could; says "owned" once it holds the name.
SQUATTER = r"""
import sys
from gi.repository import Gio, GLib
bus = Gio.DBusConnection.new_for_address_sync(sys.argv[1],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
answer = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       GLib.Variant("(su)", (sys.argv[2], 4)), GLib.VariantType("(u)"), 0, -1, None)
print("owned" if answer.unpack()[0] == 1 else "refused", flush=True)
sys.stdin.read()
"""


class UnansweredHandover(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)
        self.probe.setblocking(False)

    def probe_connections(self):
        """Accepts and closes every connection waiting at the probe address; their number."""
        count = 0
        while True:
            try:
                connection, _ = self.probe.accept()
            except BlockingIOError:
                return count
            connection.close()
            count += 1

    def visible_windows(self):
        found = self.display.xdotool("search", "--onlyvisible", "--name", WINDOW_TITLE)
        return [line for line in found.split("\n") if line]

    def assert_refused_launch(self, reason_part, windows_before):
        second = self.start("quillmet://open?x=1")
        status = second.wait_exit(30)
        self.assertNotEqual(status, 0)
        self.assertEqual(status, 101)
        lines = second.stderr().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(LINE_START), lines[0])
        self.assertIn(reason_part, lines[0])
        self.assertEqual(second.stdout(), "")
        # It left before the connectivity check and before any window.
        self.assertEqual(self.probe_connections(), 0)
        self.assertEqual(len(self.visible_windows()), windows_before)

    def test_a_stopped_first_instance(self):
        first = self.start().ready()
        first.wait_loaded(self.origin_url)
        first.window_id()
        self.probe_connections()  # the first launch's own check
        os.kill(first.proc.pid, signal.SIGSTOP)
        try:
            self.assert_refused_launch("Timeout", 1)
            self.assertEqual(name_owner_pid(self), first.proc.pid)
        finally:
            os.kill(first.proc.pid, signal.SIGCONT)
        # Woken again, the first instance is untouched and still serves the next launch.
        self.assertTrue(first.state()["alive"])
        third = self.start()
        self.assertEqual(third.wait_exit(20), 0)
        self.assertEqual(third.stderr(), "")

    def test_a_peer_that_took_the_name_first(self):
        squatter = subprocess.Popen(["/usr/bin/python3", "-c", SQUATTER, self.bus.address, BUS_NAME],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(squatter.wait, 5)
        self.addCleanup(squatter.stdin.close)
        self.assertEqual(squatter.stdout.readline().strip(), "owned")
        self.assert_refused_launch("org.freedesktop.DBus.Error.Unknown", 0)
        # The name stays with the peer; nothing was taken from it.
        self.assertEqual(name_owner_pid(self), squatter.pid)
        squatter.stdin.close()
        squatter.wait(5)
        wait_until(lambda: bus_call(self, "NameHasOwner", BUS_NAME) == "(false,)", what="the peer's name to go")
        # With the name free again a launch is the first instance, with its window.
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        self.assertEqual(name_owner_pid(self), app.proc.pid)


if __name__ == "__main__":
    unittest.main()
