import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_rig import BUS_NAME, INTERFACE, OBJECT_PATH, BusMonitor, bus_call, dbus_send, gdbus, name_owner_pid  # noqa: E402
from harness import E2E_APP, Rig, wait_until  # noqa: E402
from wayland_rig import WaylandRig  # noqa: E402

PAGE = "<!DOCTYPE html><html><head><title>Origin</title></head><body>origin</body></html>"
WINDOW_TITLE = "Quillmet Desktop App"



def drain_probe(rig):
    """Accepts and closes every connection waiting at the rig's probe address; their number."""
    rig.probe.setblocking(False)
    count = 0
    while True:
        try:
            connection, _ = rig.probe.accept()
        except BlockingIOError:
            return count
        connection.close()
        count += 1

class SingleInstanceRig(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)

    def start_first(self, *args, **kw):
        app = self.start(*args, **kw).ready()
        app.wait_loaded(self.origin_url)
        app.window_id()
        return app

    def visible_windows(self):
        found = self.display.xdotool("search", "--onlyvisible", "--name", WINDOW_TITLE)
        return [line for line in found.split("\n") if line]

    def launch_second(self, *args, deleted_cwd=False):
        if not deleted_cwd:
            return self.start(*args)
        # The directory goes away after the shell has entered it, before the program runs.
        gone = os.path.join(self.tmp, "gone")
        os.makedirs(gone)
        return self.start("-c", 'rmdir "$PWD" && exec "$0" "$@"', E2E_APP, *args, binary="/bin/sh", cwd=gone)


class SecondLaunch(SingleInstanceRig):
    def test_second_launch_hands_over_and_leaves_the_first_untouched(self):
        first = self.start_first()
        before = first.state()
        drain_probe(self)  # the first launch's own connectivity check
        monitor = BusMonitor(self, f"type='method_call',interface='{INTERFACE}'")
        self.addCleanup(monitor.close)

        cases = [
            ("no arguments", (), False, os.path.realpath(self.tmp)),
            ("a deep link", ("quillmet://open?x=1",), False, os.path.realpath(self.tmp)),
            ("two arguments", ("--flag", "quillmet://open"), False, os.path.realpath(self.tmp)),
            ("deleted working directory", (), True, ""),
        ]
        for label, args, deleted_cwd, cwd in cases:
            with self.subTest(label):
                seen = len(monitor.calls("ExecuteCallback"))
                second = self.launch_second(*args, deleted_cwd=deleted_cwd)
                self.assertEqual(second.wait_exit(20), 0)
                self.assertEqual(second.stdout(), "")
                self.assertEqual(second.stderr(), "")
                calls = wait_until(lambda: monitor.calls("ExecuteCallback")[seen:], what="handover call")
                self.assertEqual(len(calls), 1)
                self.assertEqual(calls[0]["array"], [E2E_APP, *args])
                self.assertEqual(calls[0]["strings"], [cwd])

        # A second launch leaves before the connectivity check: it connects nowhere.
        self.assertEqual(drain_probe(self), 0)
        # One window, the first's, on the page it had; only the lone link was taken in.
        self.assertEqual(len(self.visible_windows()), 1)
        self.assertEqual(name_owner_pid(self), first.proc.pid)
        after = first.state()
        self.assertEqual((after["alive"], after["url"], after["title"]), (True, before["url"], before["title"]))
        self.assertEqual(first.eval("return await window.__QUILLMET__.deepLink.getCurrent()"),
                         ["quillmet://open?x=1"])
        self.assertEqual(first.stdout(), 'deep link URLs: ["quillmet://open?x=1"]\n')

    def test_introspection_shows_the_handover_interface(self):
        self.start_first()
        out = gdbus(self, "introspect", "--dest", BUS_NAME, "--object-path", OBJECT_PATH, "--xml")
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.split("\n")
        start = lines.index(next(line for line in lines if line.strip() == f'<interface name="{INTERFACE}">'))
        block = lines[start:start + 6]
        indent = len(block[0]) - len(block[0].lstrip())
        expected = [
            (0, f'<interface name="{INTERFACE}">'),
            (2, '<method name="ExecuteCallback">'),
            (4, '<arg name="argv" type="as" direction="in"/>'),
            (4, '<arg name="cwd" type="s" direction="in"/>'),
            (2, "</method>"),
            (0, "</interface>"),
        ]
        self.assertEqual([(len(line) - len(line.lstrip()) - indent, line.strip()) for line in block], expected)

    def test_a_malformed_handover_gets_an_error_and_changes_nothing(self):
        first = self.start_first()
        cases = [
            ("ExecuteCallback", ["array:string:a"], "InvalidArgs"),
            ("ExecuteCallback", ["string:a", "string:b"], "InvalidArgs"),
            ("ExecuteCallback", [], "InvalidArgs"),
            ("Other", [], "UnknownMethod"),
        ]
        for method, args, error in cases:
            with self.subTest(method=method, args=args):
                out = dbus_send(self, BUS_NAME, OBJECT_PATH, f"{INTERFACE}.{method}", *args)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(f"org.freedesktop.DBus.Error.{error}", out.stderr)
        ok = gdbus(self, "call", "--dest", BUS_NAME, "--object-path", OBJECT_PATH, "--method",
                   f"{INTERFACE}.ExecuteCallback", "['x']", "'/'")
        self.assertEqual((ok.returncode, ok.stdout.strip()), (0, "()"))
        self.assertTrue(first.state()["alive"])
        self.assertEqual(name_owner_pid(self), first.proc.pid)


class SimultaneousLaunches(SingleInstanceRig):
    def test_two_launches_at_once_leave_exactly_one_instance(self):
        a = self.start()
        b = self.start()
        gone = wait_until(lambda: [app for app in (a, b) if app.proc.poll() is not None], what="one launch to leave")
        self.assertEqual(len(gone), 1)
        self.assertEqual(gone[0].proc.returncode, 0)
        self.assertEqual(gone[0].stdout(), "")
        survivor = b if gone[0] is a else a
        survivor.ready()
        survivor.wait_loaded(self.origin_url)
        survivor.window_id()
        self.assertEqual(name_owner_pid(self), survivor.proc.pid)
        self.assertEqual(len(self.visible_windows()), 1)
        self.assertIsNone(survivor.proc.poll())


class NameRelease(SingleInstanceRig):
    def test_the_name_is_released_at_exit_and_the_next_launch_is_first(self):
        first = self.start_first()
        monitor = BusMonitor(self, "type='method_call',member='ReleaseName'")
        self.addCleanup(monitor.close)
        first.request({"op": "close"})
        self.assertEqual(first.wait_exit(20), 0)
        releases = wait_until(lambda: monitor.calls("ReleaseName"), what="release of the name")
        self.assertEqual([call["strings"] for call in releases], [[BUS_NAME]])
        self.assertEqual(bus_call(self, "NameHasOwner", BUS_NAME), "(false,)")

        second = self.start_first()
        self.assertEqual(name_owner_pid(self), second.proc.pid)


def wm_state(rig, window):
    out = subprocess.run(["xprop", "-id", window, "WM_STATE", "_NET_STARTUP_ID"], env=rig.display.env(),
                         capture_output=True, text=True).stdout
    state = re.search(r"window state: (\w+)", out)
    startup = re.search(r'_NET_STARTUP_ID\(UTF8_STRING\) = "(.*)"', out)
    return (state.group(1) if state else None), (startup.group(1) if startup else None)


LISTEN = """
window.__links = [];
await window.__QUILLMET__.deepLink.onOpenUrl((urls) => window.__links.push(urls));
return true;"""


class Presenting(SingleInstanceRig):
    """A second launch as a person makes one: the window comes back from the task bar with the link."""

    def minimize(self, window):
        self.display.xdotool("windowminimize", "--sync", window)
        wait_until(lambda: wm_state(self, window)[0] == "Iconic", what="window minimized")
        self.assertNotEqual(self.display.xdotool("getactivewindow"), window)

    def presented(self, window):
        return wm_state(self, window)[0] == "Normal" and self.display.xdotool("getactivewindow") == window

    def test_a_second_launch_brings_the_window_back_with_its_link(self):
        first = self.start_first()
        window = first.window_id()
        self.assertTrue(first.eval(LISTEN))
        cases = [
            ("with a startup id and a link", "quillmet://open/from-mail?x=1", True),
            ("without a startup id, with a link", "QUILLMET://Open/Second", False),
            ("with a startup id, no link", None, True),
        ]
        links = []
        printed = ""
        for label, link, with_id in cases:
            with self.subTest(label):
                self.minimize(window)
                env = {"DESKTOP_STARTUP_ID": None}
                if with_id:
                    stamp = first.request({"op": "x_time"})["time"]
                    env["DESKTOP_STARTUP_ID"] = f"qm26-launcher-{len(links)}_TIME{stamp}"
                second = self.start(*([link] if link else []), env={k: v for k, v in env.items() if v})
                self.assertEqual(second.wait_exit(20), 0)
                self.assertEqual((second.stdout(), second.stderr()), ("", ""))
                wait_until(lambda: self.presented(window), what="window raised and focused")
                if with_id:
                    self.assertEqual(wm_state(self, window)[1], env["DESKTOP_STARTUP_ID"])
                if link:
                    normal = "quillmet://" + link.split("://", 1)[1]
                    links.append([normal])
                    printed += f'deep link URLs: {json.dumps([normal])}\n'
                self.assertEqual(wait_until(lambda: first.eval("return window.__links").__len__() == len(links)
                                            and first.eval("return window.__links"), what="page listener")
                                 if links else first.eval("return window.__links"), links)
                self.assertEqual(first.eval("return await window.__QUILLMET__.deepLink.getCurrent()"),
                                 links[-1] if links else None)
                self.assertEqual(first.stdout(), printed)
        self.assertEqual(len(self.visible_windows()), 1)

    def stacking(self):
        out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], env=self.display.env(),
                             capture_output=True, text=True).stdout
        return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]

    def test_a_second_launch_raises_the_window_from_under_another(self):
        first = self.start_first()
        window = first.window_id()
        cover = subprocess.Popen(["xmessage", "-geometry", "1500x1100+10+10", "another program's window"],
                                 env=self.display.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(cover.wait, 5)
        self.addCleanup(cover.terminate)
        # xmessage names no process on its window: found by its class.
        other = wait_until(lambda: self.display.xdotool("search", "--onlyvisible", "--class", "xmessage"),
                           what="the cover")
        other = other.split("\n")[-1]
        self.display.xdotool("windowactivate", "--sync", other)
        wait_until(lambda: self.display.xdotool("getactivewindow") == other, what="the cover active")
        self.assertLess(self.stacking().index(int(window)), self.stacking().index(int(other)))
        second = self.start()
        self.assertEqual(second.wait_exit(20), 0)
        wait_until(lambda: self.display.xdotool("getactivewindow") == window, what="window focused")
        wait_until(lambda: self.stacking().index(int(window)) > self.stacking().index(int(other)),
                   what="window raised over the other")

    def test_links_it_cannot_take_leave_the_current_one_and_still_bring_the_window(self):
        first = self.start_first("quillmet://launch")
        window = first.window_id()
        self.assertTrue(first.eval(LISTEN))
        cases = [
            ("unparsable", ["quillmet://[oops"]),
            ("oversized", ["quillmet://big?" + "x" * (70 * 1024)]),
            ("not UTF-8 (carried with replacement characters)", [b"quillmet://open/caf\xe9"]),
            ("another scheme", ["https://example.com/"]),
            ("beside another argument", ["--new", "quillmet://two"]),
        ]
        for label, args in cases:
            with self.subTest(label):
                self.minimize(window)
                second = self.start(*args)
                self.assertEqual(second.wait_exit(20), 0)
                wait_until(lambda: self.presented(window), what="window raised and focused")
                self.assertEqual(first.eval("return await window.__QUILLMET__.deepLink.getCurrent()"),
                                 ["quillmet://launch"])
        self.assertEqual(first.eval("return window.__links"), [])
        self.assertEqual(first.stdout(), 'deep link URLs: ["quillmet://launch"]\n')
        self.assertTrue(first.state()["alive"])

    def test_a_hundred_launches_in_a_row_each_hand_their_link_over(self):
        first = self.start_first()
        self.assertTrue(first.eval(LISTEN))
        for n in range(100):
            second = self.start(f"quillmet://n/{n}")
            self.assertEqual(second.wait_exit(20), 0, second.stderr())
            second.stop()
        expected = "".join(f'deep link URLs: ["quillmet://n/{n}"]\n' for n in range(100))
        wait_until(lambda: first.stdout() == expected, what="a line for each launch")
        wait_until(lambda: len(first.eval("return window.__links")) == 100, what="every link in the page")
        self.assertEqual(first.eval("return window.__links"), [[f"quillmet://n/{n}"] for n in range(100)])
        self.assertEqual(first.eval("return await window.__QUILLMET__.deepLink.getCurrent()"), ["quillmet://n/99"])
        self.assertEqual(len(self.visible_windows()), 1)


class OnWayland(WaylandRig):
    def test_a_second_launch_with_an_activation_token_hands_its_link_over(self):
        self.server.route("/", PAGE)
        first = self.start().ready()
        first.wait_loaded(self.origin_url)
        wait_until(lambda: first.state().get("visible"), what="window shown")
        self.assertEqual(first.state()["display_type"], "GdkWaylandDisplay")
        self.assertTrue(first.eval(LISTEN))
        # A token the compositor never gave: the window may stay as it is, but nothing else changes.
        second = self.start("quillmet://open/on-wayland", env={"XDG_ACTIVATION_TOKEN": "qm26-not-issued"})
        self.assertEqual(second.wait_exit(20), 0)
        wait_until(lambda: first.eval("return window.__links") == [["quillmet://open/on-wayland"]],
                   what="the link in the page")
        self.assertEqual(first.stdout(), 'deep link URLs: ["quillmet://open/on-wayland"]\n')
        self.assertTrue(first.state()["visible"])
        self.assertIsNone(first.proc.poll())


class WithoutSessionBus(SingleInstanceRig):
    def test_every_launch_runs_on_its_own(self):
        env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp, "no-bus")}
        a = self.start_first(env=env)
        b = self.start_first(env=env)
        self.assertIsNone(a.proc.poll())
        self.assertIsNone(b.proc.poll())
        self.assertEqual(len(self.visible_windows()), 2)


if __name__ == "__main__":
    unittest.main()
