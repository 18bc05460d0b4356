"""Tray icons as a page makes them, seen from the desktop's side: a stand-in
status-area watcher on the private bus, the icon's properties and menu read
back over D-Bus, activations and menu clicks sent the way a panel sends them."""

import json
import os
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from gi.repository import Gio, GLib  # noqa: E402
from harness import Rig, wait_until  # noqa: E402

PAGE = """<!DOCTYPE html><html><head><title>Tray</title></head><body>tray</body></html>"""
OUTCOME = """
const Q = window.__QUILLMET__;
const outcome = (promise) => promise.then((ok) => ({ok}), (err) => ({err}));
"""
ITEM = "org.kde.StatusNotifierItem"
IDENTIFIER = "com.quillmet.desktopapp"
RED_GREEN = [255, 0, 0, 255, 0, 255, 0, 128]


class Watcher:
    def __init__(self, rig):
        env = rig.env()
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "status_watcher.py")],
                                     env=env, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def next_registration(self):
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()


class TrayRig(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)
        self.runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.cache = os.path.join(self.home, ".cache", IDENTIFIER)
        self.dbus = Gio.DBusConnection.new_for_address_sync(
            self.bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.addCleanup(self.dbus.close_sync, None)

    def start_app(self):
        app = self.start(settings={"webview_trusted_cert": self.ca.cert}, env={"XDG_RUNTIME_DIR": self.runtime}).ready()
        app.wait_loaded(self.origin_url)
        return app

    def ui(self, app, body):
        return app.eval(OUTCOME + body)

    def dcall(self, name, path, interface, method, args=None, reply="()"):
        return self.dbus.call_sync(name, path, interface, method, args, GLib.VariantType(reply),
                                   Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def props(self, name, path):
        return self.dcall(name, path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (ITEM,)),
                          "(a{sv})")[0]


class TrayIcons(TrayRig):
    def test_registers_when_a_host_arrives_shows_its_properties_and_reaches_the_page(self):
        app = self.start_app()
        made = self.ui(app, f"""
            window.events = [];
            const icon = await Q.image.Image.new({RED_GREEN}, 2, 1);
            const menu = await Q.menu.Menu.new({{items: [
              {{id: 'open_inbox', text: 'Open &Inbox', action: (id) => window.events.push(['menu', id])}},
              {{kind: 'Predefined', item: 'Separator'}},
              {{id: 'away', text: 'Away', checked: false, action: (id, m) => window.events.push(['menu', id, m.checked])}}]}});
            const tray = await Q.tray.TrayIcon.new({{id: 'mail', icon, tooltip: '3 <b>unread</b>', title: 'Mail',
                                                   menu, action: (e) => window.events.push(['tray', e])}});
            window.tray = tray;
            window.trayMenu = menu;
            return [tray.rid, tray.id];""")
        self.assertEqual(made[1], "mail")

        # No host yet: nothing registered, and the page saw nothing fail. A host that comes later gets the icon.
        watcher = Watcher(self)
        self.addCleanup(watcher.close)
        registration = watcher.next_registration()
        sender, path = registration["sender"], registration["item"]
        self.assertTrue(path.startswith("/StatusNotifierItem/"), path)

        props = self.props(sender, path)
        self.assertEqual(props["Id"], "mail")
        self.assertEqual(props["Title"], "Mail")
        self.assertEqual(props["Status"], "Active")
        self.assertFalse(props["ItemIsMenu"])
        self.assertEqual(props["ToolTip"][2], "3 <b>unread</b>")
        self.assertEqual(props["IconPixmap"], [(2, 1, [255, 255, 0, 0, 128, 0, 255, 0])])
        icon_file = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
        with open(icon_file, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(stat.S_IMODE(os.stat(icon_file).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(props["IconThemePath"]).st_mode), 0o700)
        self.assertTrue(props["IconThemePath"].startswith(self.runtime + "/"), props["IconThemePath"])

        # A panel's left click, middle click and scroll reach the page as events.
        self.dcall(sender, path, ITEM, "Activate", GLib.Variant("(ii)", (10, 20)))
        self.dcall(sender, path, ITEM, "SecondaryActivate", GLib.Variant("(ii)", (1, 2)))
        self.dcall(sender, path, ITEM, "Scroll", GLib.Variant("(is)", (-120, "vertical")))
        wait_until(lambda: app.eval("return window.events.length") == 3, what="tray events")
        self.assertEqual(app.eval("return window.events"), [
            ["tray", {"id": "mail", "type": "Click", "button": "Left", "position": {"x": 10, "y": 20}}],
            ["tray", {"id": "mail", "type": "Click", "button": "Middle", "position": {"x": 1, "y": 2}}],
            ["tray", {"id": "mail", "type": "Scroll", "delta": -120, "orientation": "vertical"}],
        ])

        # The menu as the panel reads it, and a click on an entry.
        menu_path = props["Menu"]
        layout = self.dcall(sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
        entries = [(child[0], child[1].get("label"), child[1].get("type")) for child in layout[2]]
        self.assertEqual([e[1] for e in entries], ["Open _Inbox", None, "Away"])
        self.assertEqual(entries[1][2], "separator")
        self.dcall(sender, menu_path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (entries[0][0], "clicked", GLib.Variant("s", ""), 0)))
        self.dcall(sender, menu_path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (entries[2][0], "clicked", GLib.Variant("s", ""), 0)))
        wait_until(lambda: app.eval("return window.events.length") == 5, what="menu events")
        self.assertEqual(app.eval("return window.events.slice(3)"), [["menu", "open_inbox"], ["menu", "away", True]])

        # A change to the page's menu reaches the panel's copy.
        self.ui(app, "await window.trayMenu.get('open_inbox').then((i) => i.setText('Inbox (3)')); return null;")
        wait_until(lambda: [child[1].get("label") for child in self.dcall(
            sender, menu_path, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
            "(u(ia{sv}av))")[1][2]][0] == "Inbox (3)", what="label over dbusmenu")

        # Changes show on the bus; the template flag is accepted and changes nothing here.
        self.ui(app, """
            await window.tray.setTooltip('no mail');
            await window.tray.setTitle('Mail (0)');
            await window.tray.setVisible(false);
            await window.tray.setIconAsTemplate(true);
            await window.tray.setShowMenuOnLeftClick(true);
            await window.tray.setIcon(await Q.image.Image.new([0, 0, 255, 255], 1, 1));
            return null;""")
        props = self.props(sender, path)
        self.assertEqual((props["ToolTip"][2], props["Title"], props["Status"]), ("no mail", "Mail (0)", "Passive"))
        self.assertTrue(props["ItemIsMenu"])
        self.assertEqual(props["IconPixmap"], [(1, 1, [255, 0, 0, 255])])
        self.assertFalse(os.path.exists(icon_file), "the replaced icon file is removed")
        new_file = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
        self.assertTrue(os.path.exists(new_file))

        # The icon goes with its document.
        app.eval("setTimeout(() => location.reload(), 0); return null")
        wait_until(lambda: not self._exported(sender, path), what="icon gone with its page")
        self.assertFalse(os.path.exists(new_file))
        tray_dir = props["IconThemePath"]
        app.stop()
        self.assertFalse(os.path.exists(tray_dir), "the private icon directory is removed at exit")

    def _exported(self, sender, path):
        try:
            self.props(sender, path)
            return True
        except GLib.Error:
            return False

    def test_bad_input_and_files_that_cannot_be_written(self):
        app = self.start_app()
        inside = os.path.join(self.cache, "tray-icons")
        outside = os.path.join(self.tmp, "elsewhere")
        got = self.ui(app, f"""
            const one = await Q.tray.TrayIcon.new({{id: 'one'}});
            const image = await Q.image.Image.new([1, 2, 3, 4], 1, 1);
            const menu = await Q.menu.Menu.new({{}});
            const item = await Q.menu.MenuItem.new({{text: 'x'}});
            return {{
              again: await outcome(Q.tray.TrayIcon.new({{id: 'one'}})),
              empty: await outcome(Q.tray.TrayIcon.new({{id: ''}})),
              notImage: await outcome(Q.tray.TrayIcon.new({{icon: menu}})),
              notMenu: await outcome(Q.tray.TrayIcon.new({{menu: item}})),
              badTitle: await outcome(Q.tray.TrayIcon.new({{title: 7}})),
              badFlag: await outcome(Q.tray.TrayIcon.new({{showMenuOnLeftClick: 'yes'}})),
              badOptions: await outcome(Q.core.invoke('plugin:tray|new', {{options: 'one'}})),
              outside: await outcome(one.setTempDirPath({json.dumps(outside)})),
              relative: await outcome(one.setTempDirPath('icons')),
              visible: await outcome(one.setVisible('yes')),
              found: await Q.tray.TrayIcon.getById('one').then((t) => t && t.rid === one.rid),
              missing: await Q.tray.TrayIcon.getById('two'),
              inside: await outcome(one.setTempDirPath({json.dumps(inside)})),
              shown: await outcome(one.setIcon(image)),
            }};""")
        self.assertEqual(got["again"], {"err": "a tray icon with id `one` already exists"})
        self.assertEqual(got["empty"], {"err": "a tray icon id cannot be empty"})
        self.assertEqual(got["notImage"]["err"][-len("is not an image"):], "is not an image")
        self.assertEqual(got["notMenu"], {"err": "a tray icon's menu must be a Menu or Submenu"})
        self.assertEqual(got["badTitle"], {"err": "tray option `title` must be a string"})
        self.assertEqual(got["badFlag"], {"err": "tray option `showMenuOnLeftClick` must be a boolean"})
        self.assertEqual(got["badOptions"], {"err": "invalid args `options` for command `new`: expected an object"})
        self.assertEqual(got["outside"], {"err": f"tray icon directory `{outside}` is outside the application's cache and "
                                                  "data directories and the runtime directory"})
        self.assertFalse(os.path.exists(outside))
        self.assertEqual(got["relative"], {"err": "tray icon directory `icons` is not absolute"})
        self.assertEqual(got["visible"], {"err": "invalid args `visible` for command `set_visible`: expected a boolean"})
        self.assertTrue(got["found"])
        self.assertIsNone(got["missing"])
        self.assertEqual((got["inside"], got["shown"]), ({"ok": None}, {"ok": None}))
        self.assertEqual(stat.S_IMODE(os.stat(inside).st_mode), 0o700)
        self.assertEqual(len(os.listdir(inside)), 1)

        # A link inside the allowed directory that leads out of it is refused too.
        os.makedirs(outside)
        os.symlink(outside, os.path.join(self.cache, "link-out"))
        self.assertEqual(self.ui(app, f"return await outcome((await Q.tray.TrayIcon.getById('one')).setTempDirPath("
                                      f"{json.dumps(os.path.join(self.cache, 'link-out'))}));")["err"][:21],
                         "tray icon directory `")

        # The directory vanishes under the icon: the next icon cannot be written, and the call says so.
        for name in os.listdir(inside):
            os.unlink(os.path.join(inside, name))
        os.rmdir(inside)
        failed = self.ui(app, """
            const one = await Q.tray.TrayIcon.getById('one');
            return await outcome(one.setIcon(await Q.image.Image.new([9, 9, 9, 9], 1, 1)));""")
        self.assertTrue(failed["err"].startswith(f"cannot write the tray icon file `{inside}/icon-"), failed)
        self.assertTrue(failed["err"].endswith("No such file or directory"), failed)

        self.assertEqual(self.ui(app, "return [await Q.tray.TrayIcon.removeById('one'), "
                                      "await Q.tray.TrayIcon.removeById('one'), await Q.tray.TrayIcon.getById('one')];"),
                         [True, False, None])


if __name__ == "__main__":
    unittest.main()
