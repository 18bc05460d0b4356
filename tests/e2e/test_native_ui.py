"""The image and menu components as a page uses them: images from pixels,
bytes and files; menus built, popped up, chosen from with the keyboard and
mouse of the X server, and put in the menu bar; everything gone with the
document that made it."""

import json
import os
import struct
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from harness import Rig, wait_until  # noqa: E402
from wayland_rig import WaylandInput, WaylandRig, X11Input  # noqa: E402

PAGE = """<!DOCTYPE html><html><head><title>UI</title></head>
<body style="margin:0"><div id="area" style="width:100vw;height:100vh">ui</div></body></html>"""

# A page that opens its own menu on a right-click, before the program's listener sees it.
CONTEXT_PAGE = """<!DOCTYPE html><html><head><title>UI</title><script>
window.addEventListener('contextmenu', async (event) => {
  event.preventDefault();
  event.stopPropagation();
  const Q = window.__QUILLMET__;
  const menu = await Q.menu.Menu.new({items: [
    {id: 'page_first', text: 'First', action: (id) => window.chosen.push(id)},
    {id: 'page_second', text: 'Second', action: (id) => window.chosen.push(id)}]});
  window.popupResult = await Q.menu.Menu.prototype.popup.call(menu).then(() => 'shown', (e) => e);
}, true);
window.chosen = [];
</script></head>
<body style="margin:0"><div id="area" style="width:100vw;height:100vh">ui</div></body></html>"""

OUTCOME = """
const Q = window.__QUILLMET__;
const outcome = (promise) => promise.then((ok) => ({ok}), (err) => ({err}));
"""

IDENTIFIER = "com.quillmet.desktopapp"


def png(width, height, rgba):
    rows = b"".join(b"\x00" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class NativeRig(Rig):
    page = PAGE

    def setUp(self):
        super().setUp()
        self.server.route("/", self.page)
        self.server.route("/plain", PAGE)
        self.data_dir = os.path.join(self.home, ".local", "share", IDENTIFIER)

    def start_app(self):
        app = self.start(settings={"webview_trusted_cert": self.ca.cert}).ready()
        app.wait_loaded(self.origin_url)
        return app

    def ui(self, app, body):
        return app.eval(OUTCOME + body)

    def call(self, app, command, args=None):
        return self.ui(app, f"return await outcome(Q.core.invoke({json.dumps(command)}, {json.dumps(args or {})}));")

    def reload(self, app):
        app.eval("setTimeout(() => location.reload(), 0); return null")
        wait_until(lambda: app.eval("return window.__reloaded === undefined && document.readyState === 'complete'"),
                   what="reloaded document")


class Images(NativeRig):
    def test_images_from_pixels_bytes_and_files(self):
        pixels = [255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 8, 7, 6, 1, 2, 3, 4, 250, 251, 252, 253]
        os.makedirs(os.path.join(self.data_dir, "icons"), exist_ok=True)
        with open(os.path.join(self.data_dir, "icons", "three.png"), "wb") as f:
            f.write(png(3, 2, pixels))
        os.symlink("/etc/hostname", os.path.join(self.data_dir, "icons", "out.png"))
        app = self.start_app()

        got = self.ui(app, f"""
            const raw = await Q.image.Image.new(new Uint8Array({json.dumps(pixels)}), 3, 2);
            const decoded = await Q.image.Image.fromBytes(new Uint8Array({json.dumps(list(png(3, 2, pixels)))}).buffer);
            const file = await Q.image.Image.fromPath({json.dumps(os.path.join(self.data_dir, "icons", "three.png"))});
            const out = [];
            for (const image of [raw, decoded, file]) out.push([await image.size(), Array.from(await image.rgba())]);
            return out;""")
        for size, rgba in got:
            self.assertEqual(size, {"width": 3, "height": 2})
            self.assertEqual(rgba, pixels)

        outside = "is outside the application's data and resource directories"
        climb = os.path.join(self.data_dir, os.path.relpath("/etc/hostname", self.data_dir))
        cases = [
            ("plugin:image|new", {"rgba": [0] * 7, "width": 1, "height": 2},
             "image data has 7 bytes, expected 8 (4 x 1 x 2)"),
            ("plugin:image|new", {"rgba": [], "width": 0, "height": 0}, "image size 0x0 is not positive"),
            ("plugin:image|new", {"rgba": [], "width": 100000, "height": 100000},
             "image size 100000x100000 is larger than 8192x8192 or 64 MiB"),
            ("plugin:image|new", {"rgba": [256, 0, 0, 0], "width": 1, "height": 1},
             "invalid args `rgba` for command `new`: invalid value: expected a sequence of integers from 0 to 255"),
            ("plugin:image|new", {"rgba": "AAAA", "width": 1, "height": 1},
             "invalid args `rgba` for command `new`: invalid type: expected a sequence of bytes"),
            ("plugin:image|new", {"rgba": [0, 0, 0, 0], "width": 1.5, "height": 1},
             "invalid args `width` for command `new`: invalid type: expected an integer"),
            ("plugin:image|from_bytes", {"bytes": list(b"GIF89a....")}, "image data is not a PNG, JPEG or ICO image"),
            ("plugin:image|from_path", {"path": "/etc/hostname"}, "path `/etc/hostname` " + outside),
            ("plugin:image|from_path", {"path": climb}, f"path `{climb}` " + outside),
            ("plugin:image|from_path", {"path": self.data_dir + "/icons/out.png"},
             f"path `{self.data_dir}/icons/out.png` " + outside),
            ("plugin:image|size", {"rid": 4242}, "resource id 4242 is not an image"),
        ]
        for command, args, error in cases:
            self.assertEqual(self.call(app, command, args), {"err": error}, (command, args))
        truncated = self.call(app, "plugin:image|from_bytes", {"bytes": list(png(3, 2, pixels)[:40])})
        self.assertTrue(truncated["err"].startswith("image data is not a valid png image: "), truncated)

        # Closed, or gone with its document: the number finds nothing.
        rids = self.ui(app, """
            const a = await Q.image.Image.new([1, 2, 3, 4], 1, 1);
            const b = await Q.image.Image.new([1, 2, 3, 4], 1, 1);
            await a.close();
            window.__reloaded = false;
            return [a.rid, b.rid, await outcome(a.size()), await outcome(b.size())];""")
        self.assertEqual(rids[2], {"err": f"resource id {rids[0]} is not an image"})
        self.assertEqual(rids[3], {"ok": {"width": 1, "height": 1}})
        self.reload(app)
        self.assertEqual(self.call(app, "plugin:image|size", {"rid": rids[1]}),
                         {"err": f"resource id {rids[1]} is not an image"})


class MenuCommands(NativeRig):
    def test_bad_arguments_and_misuse_answer_with_a_text(self):
        app = self.start_app()
        made = self.ui(app, """
            const item = await Q.menu.MenuItem.new({id: 'taken', text: 'Taken'});
            const menu = await Q.menu.Menu.new({items: [item]});
            const sub = await Q.menu.Submenu.new({text: 'Sub', items: [{text: 'Inner'}]});
            await menu.append(sub);
            return [item.rid, menu.rid, sub.rid];""")
        item, menu, sub = made
        cases = [
            ("new", {"kind": "Gadget"}, "invalid args `kind` for command `new`: unknown menu kind `Gadget`"),
            ("new", {"kind": "MenuItem", "options": {"id": "taken"}}, "a menu item with id `taken` already exists"),
            ("new", {"kind": "Menu", "options": {"items": [{"id": "twice"}, {"id": "twice"}]}},
             "a menu item with id `twice` already exists"),
            ("new", {"kind": "MenuItem", "options": {"id": ""}}, "a menu id cannot be empty"),
            ("new", {"kind": "MenuItem", "options": {"text": 5}}, "menu option `text` must be a string"),
            ("new", {"kind": "MenuItem", "options": {"accelerator": "Hyper+Q"}},
             "invalid accelerator `Hyper+Q`: unknown modifier `hyper`"),
            ("new", {"kind": "Predefined", "options": {"item": "Quit"}},
             "predefined item `Quit` is not supported on this platform"),
            ("new", {"kind": "Predefined", "options": {"item": "Teleport"}}, "unknown predefined item `Teleport`"),
            ("new", {"kind": "MenuItem", "options": {"items": []}}, "a MenuItem has no items"),
            ("new", {"kind": "MenuItem", "options": {"icon": item}}, f"resource id {item} is not an image"),
            ("append", {"rid": menu, "items": [menu]}, "a Menu cannot be put inside another menu; use a Submenu"),
            ("append", {"rid": sub, "items": [sub]}, "a submenu cannot be put inside itself"),
            ("append", {"rid": item, "items": [{"text": "x"}]}, "a MenuItem has no items"),
            ("append", {"rid": 999999, "items": []}, "resource id 999999 is not a menu or menu item"),
            ("remove", {"rid": sub, "item": item}, "the item is not in this menu"),
            ("set_checked", {"rid": item, "checked": True}, "only a Check item has a checked state"),
            ("set_text", {"rid": menu, "text": "x"}, "`set_text` is not supported for a Menu"),
            ("set_enabled", {"rid": item, "enabled": "yes"},
             "invalid args `enabled` for command `set_enabled`: expected a boolean"),
            ("set_accelerator", {"rid": item, "accelerator": "Ctrl+"}, "invalid accelerator `Ctrl+`: no key"),
            ("popup", {"rid": item}, "only a Menu or Submenu can be popped up"),
            ("popup", {"rid": menu, "window": "elsewhere"}, "window not found"),
            ("set_as_app_menu", {"rid": sub}, "only a Menu can be the menu bar"),
            ("set_as_help_menu_for_nsapp", {"rid": menu}, "`set_as_help_menu_for_nsapp` takes a Submenu"),
            ("set_as_windows_menu_for_nsapp", {"rid": item}, "`set_as_windows_menu_for_nsapp` takes a Submenu"),
            # Malformed values the page may send: each is refused with a text, and the program goes on.
            ("new", {"kind": "MenuItem", "options": {"handler": 5}}, "menu option `handler` must be a channel"),
            ("new", {"kind": "MenuItem", "handler": "later"},
             "invalid args `handler` for command `new`: invalid type: string \"later\", expected a channel"),
            ("new", {"kind": "Menu", "options": {"items": [{"kind": 5}]}}, "menu option `kind` must be a string"),
            ("append", {"rid": menu, "items": [4294967296 + menu]}, "a menu item is a resource id or an object of options"),
            ("popup", {"rid": menu, "at": {}},
             "invalid args `at` for command `popup`: expected {x, y} in the window's coordinates"),
            ("popup", {"rid": menu, "at": {"x": 3}},
             "invalid args `at` for command `popup`: expected {x, y} in the window's coordinates"),
        ]
        for command, args, error in cases:
            self.assertEqual(self.call(app, "plugin:menu|" + command, args), {"err": error}, (command, args))
        # A failed call changed nothing and kept nothing: the menu still has its two items,
        # and the id of the refused batch is free again.
        self.assertEqual([i["id"] for i in self.call(app, "plugin:menu|items", {"rid": menu})["ok"]],
                         ["taken", self.call(app, "plugin:menu|items", {"rid": menu})["ok"][1]["id"]])
        self.assertEqual(self.call(app, "plugin:menu|new", {"kind": "MenuItem", "options": {"id": "twice"}})["ok"]["id"],
                         "twice")
        # Another platform's help and window-list menus: a page that names them goes on working here.
        self.assertEqual(self.ui(app, """
            const sub = await Q.menu.Submenu.new({text: 'Help', items: [{text: 'Guide'}]});
            return [await outcome(sub.setAsHelpMenuForNSApp()), await outcome(sub.setAsWindowsMenuForNSApp()),
                    (await sub.items()).length];"""), [{"ok": None}, {"ok": None}, 1])

        got = self.ui(app, """
            const check = await Q.menu.CheckMenuItem.new({id: 'wrap', text: 'Word &Wrap', checked: true});
            const copy = await Q.menu.PredefinedMenuItem.new({item: 'Copy'});
            const menu = await Q.menu.Menu.new({items: [check, copy, {text: 'Plain <b>bold</b>'}]});
            await check.setChecked(false);
            await check.setText('Wrap _lines');
            const found = await menu.get('wrap');
            const removed = await menu.removeAt(2);
            const defaults = await Q.menu.Menu.default();
            const subs = await defaults.items();
            const edit = await subs[0].items();
            return {checked: await check.isChecked(), text: await found.text(), kind: found.constructor.name,
                    copy: await copy.text(), removed: await removed.text(),
                    left: (await menu.items()).length, past: await menu.removeAt(7),
                    defaults: await Promise.all(subs.map((s) => s.text())),
                    edit: await Promise.all(edit.map((i) => i.text().catch((e) => e)))};""")
        self.assertEqual(got["checked"], False)
        self.assertEqual(got["text"], "Wrap _lines")
        self.assertEqual(got["kind"], "CheckMenuItem")
        self.assertEqual(got["copy"], "&Copy")
        self.assertEqual(got["removed"], "Plain <b>bold</b>")
        self.assertEqual(got["left"], 2)
        self.assertIsNone(got["past"])
        self.assertEqual(got["defaults"], ["Edit", "Window", "Help"])
        self.assertEqual(got["edit"], ["Undo", "Redo", "`text` is not supported for a separator", "Cu&t", "&Copy",
                                      "&Paste", "Select &All"])


class MenuInput(NativeRig):
    def test_popup_choice_reaches_the_program_first_then_the_page(self):
        app = self.start_app()
        window = app.window_id()
        self.display.xdotool("mousemove", "--window", window, 300, 200)
        self.display.xdotool("click", "1")
        # "zoom_in" is also the program's own context-menu id: its handler acts on it first.
        self.ui(app, """
            window.chosen = [];
            const menu = await Q.menu.Menu.new({items: [
              {id: 'zoom_in', text: 'Larger', action: (id, m) => window.chosen.push([id, m.checked])},
              {id: 'mark', text: 'Mark', checked: true, action: (id, m) => window.chosen.push([id, m.checked])}]});
            window.menu = menu;
            await menu.popup();
            return null;""")
        self.assertEqual(self.call(app, "plugin:menu|popup", {"rid": app.eval("return window.menu.rid")}),
                         {"err": "another menu is open"})
        for key in ("Down", "Return"):
            time.sleep(0.2)
            self.display.xdotool("key", key)
        wait_until(lambda: app.eval("return window.chosen.length") == 1, what="chosen item")
        self.assertEqual(app.eval("return window.chosen"), [["zoom_in", False]])
        self.assertEqual(app.state()["zoom_percent"], 110)

        # The check item toggles and reports its new state; at a position of the page's choosing.
        self.ui(app, "await window.menu.popup({x: 50, y: 40}); return null;")
        for key in ("Down", "Down", "Return"):
            time.sleep(0.2)
            self.display.xdotool("key", key)
        wait_until(lambda: app.eval("return window.chosen.length") == 2, what="second choice")
        self.assertEqual(app.eval("return window.chosen[1]"), ["mark", False])
        self.assertEqual(self.ui(app, "return await (await window.menu.get('mark')).isChecked();"), False)

    def test_item_removed_while_its_menu_is_shown(self):
        app = self.start_app()
        self.ui(app, """
            window.chosen = [];
            const menu = await Q.menu.Menu.new({items: [
              {id: 'one', text: 'One', action: (id) => window.chosen.push(id)},
              {id: 'two', text: 'Two', action: (id) => window.chosen.push(id)}]});
            window.menu = menu;
            await menu.popup({x: 100, y: 100});
            return null;""")
        time.sleep(0.3)
        self.display.xdotool("key", "Down")
        time.sleep(0.2)
        self.ui(app, "await window.menu.removeAt(0); await (await window.menu.get('two')).setText('Second'); return null;")
        time.sleep(0.2)
        self.display.xdotool("key", "Down")
        self.display.xdotool("key", "Return")
        wait_until(lambda: app.eval("return window.chosen.length") == 1, what="choice after removal")
        self.assertEqual(app.eval("return window.chosen"), ["two"])

        # A popup still open when its document goes is closed with it.
        self.ui(app, "await window.menu.popup({x: 100, y: 100}); window.__reloaded = false; return null;")
        self.reload(app)
        self.assertEqual(self.ui(app, "return await outcome((await Q.menu.Menu.new({items: [{text: 'x'}]}))"
                                      ".popup({x: 10, y: 10}));"), {"ok": None})


class HeldRightClick(NativeRig):
    page = CONTEXT_PAGE
    hand_class = X11Input

    def test_a_held_right_click_leaves_the_page_menu_open(self):
        app = self.start_app()
        hand = self.hand_class(self, app)
        at = (400, 300)
        hand.move_in_window(*at)
        hand.hold(3, 0.15)
        wait_until(lambda: app.eval("return window.popupResult ?? null") is not None, what="popup")
        self.assertEqual(app.eval("return window.popupResult"), "shown")
        # Still open once the button is up, with its items on screen.
        items = wait_until(lambda: {item["label"]: item for menu in app.request({"op": "menus"})["menus"]
                                    for item in menu["items"]}, what="menu items on screen")
        self.assertEqual(self.ui(app, "return await outcome((await Q.menu.Menu.new({items: [{text: 'x'}]})).popup());"),
                         {"err": "another menu is open"})
        # Chosen as a person does: the pointer onto the item, a click.
        hand.move_to_item(items["Second"], at)
        hand.hold(1, 0.1)
        wait_until(lambda: app.eval("return window.chosen.length") == 1, what="chosen item")
        self.assertEqual(app.eval("return window.chosen"), ["page_second"])


class WaylandHeldRightClick(WaylandRig, HeldRightClick):
    """The same under a Wayland compositor."""

    hand_class = WaylandInput


class MenuBar(NativeRig):
    def test_app_menu_replaces_the_bar_f10_opens_it_and_it_leaves_with_the_page(self):
        app = self.start_app()
        program_bar = ["Edit", "Window", "Help", "Settings"]
        wait_until(lambda: app.request({"op": "menu_bar"})["labels"] == program_bar, what="program's menu bar")
        self.ui(app, """
            window.chosen = [];
            window.__reloaded = false;
            const bar = await Q.menu.Menu.new({items: [
              {text: '&File', items: [{id: 'file_new', text: '&New', accelerator: 'Ctrl+Shift+N',
                                       action: (id) => window.chosen.push(id)}]},
              {text: 'View_1', items: [{id: 'view', text: 'View'}]}]});
            window.previous = await bar.setAsAppMenu();
            return null;""")
        self.assertEqual(app.request({"op": "menu_bar"})["labels"], ["_File", "View__1"])
        self.assertIsNone(app.eval("return window.previous"))

        window = app.window_id()
        self.display.xdotool("mousemove", "--window", window, 300, 200)
        self.display.xdotool("click", "1")
        time.sleep(0.2)
        self.display.xdotool("key", "F10")
        wait_until(lambda: app.request({"op": "menu_bar"})["open"], what="menu opened by F10")
        self.display.xdotool("key", "Down")
        self.display.xdotool("key", "Return")
        wait_until(lambda: app.eval("return window.chosen.length") == 1, what="chosen from the bar")
        # The accelerator of a bar item works from the keyboard too.
        time.sleep(0.2)
        self.display.xdotool("key", "ctrl+shift+n")
        wait_until(lambda: app.eval("return window.chosen.length") == 2, what="accelerator")
        self.assertEqual(app.eval("return window.chosen"), ["file_new", "file_new"])

        self.reload(app)
        wait_until(lambda: app.request({"op": "menu_bar"})["labels"] == program_bar, what="program's bar back")


if __name__ == "__main__":
    unittest.main()
