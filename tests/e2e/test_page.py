import json
import os
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from harness import HttpsServer, Rig, refusing_port, wait_until  # noqa: E402

PAGE = """<!DOCTYPE html><html><head><title>%s</title></head>
<body style="margin:0"><div id="area" style="width:100vw;height:100vh">%s</div></body></html>"""

CALL = """
const outcome = (promise) => Promise.race([
  promise.then((ok) => ({ok}), (err) => ({err})),
  new Promise((resolve) => setTimeout(() => resolve({pending: true}), %d)),
]);
"""

# Where in the page the text `key` can be read: every property reachable from
# the window (own and inherited, non-enumerable and symbol-keyed ones too, the
# window's own getters called), the source text of every function reached, the
# document's attributes and text, and the page's storage. Returns the paths it was found at.
FIND_KEY = """
const key = %s;
const found = [];
const seen = new Set();
const queue = [[window, 'window', true]];
const look = (value, path) => {
  if (typeof value === 'string') {
    if (value.includes(key)) found.push(path);
  } else if ((typeof value === 'object' && value !== null) || typeof value === 'function') {
    if (!seen.has(value)) { seen.add(value); queue.push([value, path, false]); }
  }
};
while (queue.length && seen.size < 500000) {
  const [object, path, callGetters] = queue.shift();
  if (typeof object === 'function') {
    try { look(Function.prototype.toString.call(object), path + ' (source)'); } catch (_) {}
  }
  let names = [];
  try { names = Reflect.ownKeys(object); } catch (_) { continue; }
  for (const name of names) {
    let descriptor;
    try { descriptor = Reflect.getOwnPropertyDescriptor(object, name); } catch (_) { continue; }
    if (!descriptor) continue;
    const at = path + '.' + String(name);
    if ('value' in descriptor) look(descriptor.value, at);
    for (const accessor of [descriptor.get, descriptor.set]) if (accessor) look(accessor, at + ' (accessor)');
    if (callGetters && descriptor.get) { try { look(descriptor.get.call(object), at); } catch (_) {} }
  }
  try { look(Reflect.getPrototypeOf(object), path + '.__proto__'); } catch (_) {}
}
// Node by node: serialised markup escapes some characters a key can hold.
const walker = document.createTreeWalker(document, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT |
                                         NodeFilter.SHOW_COMMENT);
for (let node = walker.currentNode; node; node = walker.nextNode()) {
  if (node.attributes) for (const attribute of node.attributes) look(attribute.value, 'document');
  else if (node.data !== undefined) look(node.data, 'document');
}
for (const [name, storage] of [['localStorage', localStorage], ['sessionStorage', sessionStorage]]) {
  for (let i = 0; i < storage.length; i++) look(storage.key(i) + '=' + storage.getItem(storage.key(i)), name);
}
look(document.cookie, 'document.cookie');
return found;
"""


class PageRig(Rig):
    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE % ("Origin", "origin"))
        self.server.route("/second", PAGE % ("Second", "second"))
        self.other = HttpsServer(self.ca, host="127.0.0.1")
        self.addCleanup(self.other.close)
        # Same server certificate; "localhost" is another host than the origin's 127.0.0.1.
        self.other_url = f"https://localhost:{self.other.port}/"
        self.other.route("/", PAGE % ("Other", "other"))

    def start_app(self):
        app = self.start(settings={"webview_trusted_cert": self.ca.cert}).ready()
        app.wait_loaded(self.origin_url)
        return app

    def call(self, app, command, args=None, wait_ms=3000):
        return app.eval(CALL % wait_ms + f"return await outcome(window.__QUILLMET__.core.invoke({json.dumps(command)}, "
                        f"{json.dumps(args or {})}));")

    def goto(self, app, url):
        app.request({"op": "navigate", "url": url})
        return app.wait_loaded(url)


class PageIdentifier(PageRig):
    def test_identifier_only_in_pages_of_the_web_application_host(self):
        app = self.start_app()
        expected = "quillmet_version=1.0.8;code=0123abcd"
        self.assertEqual(app.eval("return window.quillmet_platform_identifier"), expected)
        # Every new document gets it again, and the right-click hook exactly once.
        self.goto(app, self.origin_url + "second")
        self.assertEqual(app.eval("return window.quillmet_platform_identifier"), expected)
        wait_until(lambda: app.eval("return window.__contextMenuListenerAdded === true"), what="listener")

        self.goto(app, self.other_url)
        self.assertIsNone(app.eval("return window.quillmet_platform_identifier ?? null"))
        self.assertIsNone(app.eval("return window.__contextMenuListenerAdded ?? null"))

    def test_no_identifier_in_the_offline_page(self):
        # An origin that refuses keeps the offline page on screen (a reachable one is returned to).
        app = self.start(settings={"probe_address": f"127.0.0.1:{refusing_port(self)}",
                                   "web_origin": f"https://127.0.0.1:{refusing_port(self)}/"}).ready()
        app.wait_loaded("offline://localhost/")
        self.assertEqual(app.eval("return [location.href, window.quillmet_platform_identifier ?? null, "
                                  "window.__contextMenuListenerAdded ?? null]"), ["offline://localhost/", None, None])


class CommandAccess(PageRig):
    def test_refusal_texts_as_the_page_sees_them(self):
        app = self.start_app()
        cases = [
            ("plugin:app|version", {}, {"ok": "1.0.8"}),
            ("plugin:app|name", {}, {"ok": "Quillmet"}),
            ("plugin:app|identifier", {}, {"ok": "com.quillmet.desktopapp"}),
            ("plugin:window|title", {}, {"ok": "Quillmet Desktop App"}),
            ("plugin:window|is_maximized", {}, {"ok": True}),
            ("plugin:window|set_title", {"title": "x"}, {"err": "Command plugin:window|set_title not allowed by ACL"}),
            ("plugin:updater", {}, {"err": "Command plugin:updater not allowed by ACL"}),
            ("plugin:image|new", {}, {"err": "invalid args `width` for command `new`: command new missing required key width"}),
            ("plugin:tray|new", {"options": {"id": ""}}, {"err": "a tray icon id cannot be empty"}),
            ("greet", {"name": "abc"}, {"ok": "Hello, abc! You've been greeted from C++!"}),
            ("greet", {}, {"err": "invalid args `name` for command `greet`: command greet missing required key name"}),
            ("Greet", {"name": "abc"}, {"err": "Command Greet not found"}),
            ("no_such_command", {}, {"err": "Command no_such_command not found"}),
            ("plugin:path|join", {"paths": ["a", "b", "../c"]}, {"ok": "a/c"}),
            ("plugin:path|resolve_directory", {"directory": 14},
             {"ok": os.path.join(self.home, ".local", "share", "com.quillmet.desktopapp")}),
            ("plugin:path|resolve_directory", {"directory": 99},
             {"err": "invalid args `directory` for command `resolve_directory`: "
                     "expected a base directory number from 1 to 23"}),
            ("plugin:path|join", {"paths": "a"},
             {"err": "invalid args `paths` for command `join`: invalid type: expected a sequence of strings"}),
            ("plugin:webview|set_webview_zoom", {"value": "big"},
             {"err": "invalid args `value` for command `set_webview_zoom`: invalid type: string \"big\", expected f64"}),
            ("plugin:resources|close", {"rid": 99}, {"err": "resource id 99 is invalid"}),
        ]
        for command, args, expected in cases:
            self.assertEqual(self.call(app, command, args), expected, command)

        # The same page on another host is remote: no component command.
        self.goto(app, self.other_url)
        self.assertEqual(self.call(app, "plugin:app|version"), {"err": "Command plugin:app|version not allowed by ACL"})
        self.assertEqual(self.call(app, "plugin:dialog|message", {"message": "x"}),
                         {"err": "Command plugin:dialog|message not allowed by ACL"})
        self.assertEqual(self.call(app, "greet", {"name": "x"}), {"ok": "Hello, x! You've been greeted from C++!"})

    def test_the_offline_page_is_local(self):
        # With the origin reachable the offline page returns to it by itself two
        # seconds after it is shown: an origin that refuses keeps it on screen.
        app = self.start(settings={"probe_address": f"127.0.0.1:{refusing_port(self)}",
                                   "web_origin": f"https://127.0.0.1:{refusing_port(self)}/"}).ready()
        app.wait_loaded("offline://localhost/")
        got = app.eval(CALL % 3000 + "return [location.href, "
                       "await outcome(window.__QUILLMET__.core.invoke('plugin:app|version', {})), location.href];")
        self.assertEqual(got, ["offline://localhost/", {"ok": "1.0.8"}, "offline://localhost/"])

    def test_page_events_reach_page_listeners(self):
        app = self.start_app()
        got = app.eval("""
            const bridge = window.__QUILLMET__;
            const heard = [];
            const everywhere = [];
            await bridge.event.listen('app://ping', (e) => everywhere.push(e.payload.n));
            const unlisten = await bridge.event.listen('app://ping', (e) => heard.push([e.event, e.payload]),
                                                       {target: {kind: 'Window', label: 'main'}});
            await bridge.event.emit('app://ping', {n: 1});
            await bridge.event.emitTo('main', 'app://ping', {n: 2});
            await bridge.event.emitTo({kind: 'Window', label: 'elsewhere'}, 'app://ping', {n: 3});
            await new Promise((r) => setTimeout(r, 300));
            await unlisten();
            await bridge.event.emit('app://ping', {n: 4});
            await new Promise((r) => setTimeout(r, 300));
            let refused = null;
            try { await bridge.event.emit('bad name', 1); } catch (e) { refused = e; }
            return {heard, everywhere, refused};""")
        # A listener of window `main` hears events for any target and for its label only;
        # one listening for any target hears them all.
        self.assertEqual(got["heard"], [["app://ping", {"n": 1}], ["app://ping", {"n": 2}]])
        self.assertEqual(got["everywhere"], [1, 2, 3, 4])
        self.assertEqual(got["refused"], "invalid args `event` for command `emit`: Event name must include only "
                                         "alphanumeric characters, `-`, `/`, `:` and `_`.")

    def test_the_page_reaches_no_handler_and_no_key(self):
        app = self.start_app()
        # The handler lives in the bridge's own script world, which page scripts cannot reach.
        self.assertEqual(app.eval("return typeof window.webkit.messageHandlers.bridge"), "undefined")
        # Whatever a call's text says of keys and addresses, it is the page's own call.
        got = app.eval(CALL % 3000 + """
            const forged = '{"cmd":"plugin:app|version","args":{},"key":"x","address":"https://elsewhere/"}';
            return await outcome(new Promise((resolve, reject) => {
              document.addEventListener('__QUILLMET__:reply', (e) => {
                if (e.detail.startsWith('forged ')) resolve(JSON.parse(e.detail.slice(7)));
              });
              document.dispatchEvent(new CustomEvent('__QUILLMET__:call', {detail: 'forged ' + forged}));
            }));""")
        self.assertEqual(got, {"ok": {"ok": "1.0.8"}})
        self.assertEqual(self.call(app, "greet", {"name": "x"}), {"ok": "Hello, x! You've been greeted from C++!"})
        key = app.request({"op": "invoke_key"})["key"]
        self.assertGreaterEqual(len(key), 20)
        self.assertEqual(app.eval(FIND_KEY % json.dumps(key)), [])
        self.assertNotIn("invoke key", app.stderr())

        # The search finds the key where a careless bridge could leave it, planted by the test.
        cases = [
            ("a nested global", "window.leak = {deep: {list: [1, 'k=' + KEY]}};", "delete window.leak;",
             "window.leak.deep.list.1"),
            ("a non-enumerable property of the bridge", "Object.defineProperty(window.__QUILLMET__, 'k', "
             "{value: KEY, configurable: true});", "delete window.__QUILLMET__.k;", "window.__QUILLMET__.k"),
            ("a window getter", "Object.defineProperty(window, 'leak', {get: () => KEY, configurable: true});",
             "delete window.leak;", "window.leak"),
            ("a function's source", "window.leak = new Function('return ' + JSON.stringify(KEY));",
             "delete window.leak;", "window.leak (source)"),
            ("a symbol-keyed property on Object.prototype", "window.sym = Symbol('k'); "
             "Object.prototype[window.sym] = KEY;", "delete Object.prototype[window.sym]; delete window.sym;",
             ".Symbol(k)"),
            ("an attribute in the document", "document.body.dataset.k = KEY;", "delete document.body.dataset.k;",
             "document"),
            ("local storage", "localStorage.setItem('k', KEY);", "localStorage.removeItem('k');", "localStorage"),
        ]
        for name, plant, remove, where in cases:
            with self.subTest(name):
                script = f"const KEY = {json.dumps(key)}; {plant} return true;"
                self.assertTrue(app.eval(script))
                try:
                    found = app.eval(FIND_KEY % json.dumps(key))
                finally:
                    app.eval(f"{remove} return true;")
                self.assertTrue([path for path in found if path.endswith(where)], (where, found))
        self.assertEqual(app.eval(FIND_KEY % json.dumps(key)), [])
        # Every document has a key of its own.
        self.goto(app, self.origin_url + "second")
        self.assertEqual(self.call(app, "plugin:app|version"), {"ok": "1.0.8"})
        self.assertNotEqual(app.request({"op": "invoke_key"})["key"], key)

    def test_a_frame_is_judged_by_its_own_address(self):
        # A frame has no bridge object, but any frame can send the bridge's
        # call events in its own document; they are answered as its own address
        # is granted, whatever key it learned.
        frame = """<script>
          const report = (v) => fetch('/report', {method: 'POST', body: JSON.stringify(v)});
          const result = {hasBridge: typeof window.__QUILLMET__ !== 'undefined', replies: {}};
          const leaked = decodeURIComponent(location.hash.slice(1));
          const calls = {version: ['plugin:app|version', {}], greet: ['greet', {name: 'f'}]};
          document.addEventListener('__QUILLMET__:reply', (e) => {
            const space = e.detail.indexOf(' ');
            result.replies[e.detail.slice(0, space)] = JSON.parse(e.detail.slice(space + 1));
            if (Object.keys(result.replies).length === 2) report(result);
          });
          for (const [id, [cmd, args]] of Object.entries(calls))
            document.dispatchEvent(new CustomEvent('__QUILLMET__:call', {detail: id + ' ' +
              JSON.stringify({cmd, args, key: leaked, frame: 'top', address: document.referrer})}));
        </script>"""
        self.other.route("/frame", frame)
        self.server.route("/frame", frame)
        app = self.start_app()
        key = app.request({"op": "invoke_key"})["key"]
        for server, url, version in [(self.other, self.other_url, {"err": "Command plugin:app|version not allowed by ACL"}),
                                     (self.server, self.origin_url, {"ok": "1.0.8"})]:
            with self.subTest(url):
                # Quoted: a key's characters need not make a well-formed address.
                src = url + "frame#" + urllib.parse.quote(key, safe="")
                app.eval(f"const f = document.createElement('iframe'); f.src = {json.dumps(src)};"
                         "document.body.appendChild(f); return true;")
                report = wait_until(lambda: server.reports and server.reports[-1], what="the frame's report")
                self.assertFalse(report["hasBridge"])
                self.assertEqual(report["replies"], {"version": version,
                                                     "greet": {"ok": "Hello, f! You've been greeted from C++!"}})
        self.assertTrue(app.eval("return typeof window.__QUILLMET__.core.invoke === 'function'"))
        self.assertEqual(self.call(app, "plugin:app|version"), {"ok": "1.0.8"})


class AfterAPause(PageRig):
    def test_calls_are_answered_after_webkit_lets_its_javascript_context_go(self):
        # WebKit drops the UI's JavaScript context some seconds after the last
        # message and tears its virtual machine down; the C++ library code that
        # runs then must be WebKit's own, not copies from our program (in the
        # sanitizer build ours are instrumented, and the process died there).
        app = self.start_app()
        self.assertEqual(self.call(app, "plugin:app|version"), {"ok": "1.0.8"})
        time.sleep(12)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(self.call(app, "plugin:app|version"), {"ok": "1.0.8"})


class ContextMenuAndZoom(PageRig):
    def zoom(self, app):
        return round(app.state()["zoom"], 6)

    def wait_zoom(self, app, value):
        return wait_until(lambda: abs(app.state()["zoom"] - value) < 1e-6, what=f"zoom {value}")

    def test_right_click_opens_the_native_menu_and_zoom_in_applies(self):
        app = self.start_app()
        wait_until(lambda: app.eval("return window.__contextMenuListenerAdded === true"), what="listener")
        window = app.window_id()
        self.display.xdotool("mousemove", "--window", window, 400, 300)
        self.display.xdotool("click", "3")
        wait_until(lambda: app.state().get("context_menu_open"), what="context menu open")
        # Down to the third item (Zoom In; separators are skipped) and choose it.
        for key in ("Down", "Down", "Down", "Return"):
            self.display.xdotool("key", key)
            time.sleep(0.1)
        self.wait_zoom(app, 1.1)
        state = app.state()
        self.assertEqual(state["zoom_percent"], 110)
        wait_until(lambda: not app.state()["context_menu_open"], what="menu closed")

        # Dismissing the menu with Escape resolves the call and changes nothing.
        self.display.xdotool("click", "3")
        wait_until(lambda: app.state().get("context_menu_open"), what="context menu open again")
        self.display.xdotool("key", "Escape")
        wait_until(lambda: not app.state()["context_menu_open"], what="menu dismissed")
        self.assertEqual(app.state()["zoom_percent"], 110)

    def test_show_context_menu_twice_does_not_block(self):
        app = self.start_app()
        window = app.window_id()
        self.display.xdotool("mousemove", "--window", window, 300, 200)
        self.display.xdotool("click", "1")
        first = app.eval("""window.first = window.__QUILLMET__.core.invoke('show_context_menu')
            .then((v) => { window.firstDone = v === null; }); return true;""")
        self.assertTrue(first)
        wait_until(lambda: app.state().get("context_menu_open"), what="menu open")
        second = self.call(app, "show_context_menu")
        self.assertEqual(second, {"ok": None})
        self.assertTrue(app.state()["context_menu_open"])
        self.display.xdotool("key", "Escape")
        wait_until(lambda: app.eval("return window.firstDone === true"), what="first call resolved")

    def test_menu_events_follow_the_zoom_arithmetic(self):
        app = self.start_app()
        for _ in range(10):
            app.request({"op": "menu_event", "id": "zoom_in"})
        self.wait_zoom(app, 2.0)
        for _ in range(12):
            app.request({"op": "menu_event", "id": "zoom_in"})
        self.wait_zoom(app, 3.0)
        self.assertEqual(app.state()["zoom_percent"], 300)
        app.request({"op": "menu_event", "id": "zoom_reset"})
        self.wait_zoom(app, 1.0)
        for _ in range(8):
            app.request({"op": "menu_event", "id": "zoom_out"})
        self.wait_zoom(app, 0.3)
        self.assertEqual(app.state()["zoom_percent"], 30)
        # Ids of other menus change nothing here.
        app.request({"op": "menu_event", "id": "check_updates_not"})
        app.request({"op": "menu_event", "id": "back_"})
        self.assertEqual(app.state()["zoom_percent"], 30)

    def test_hotkeys_have_their_own_level_per_document(self):
        app = self.start_app()
        window = app.window_id()
        self.display.xdotool("mousemove", "--window", window, 300, 200)
        self.display.xdotool("click", "1")
        for _ in range(5):
            app.request({"op": "menu_event", "id": "zoom_in"})
        self.wait_zoom(app, 1.5)
        self.display.xdotool("key", "ctrl+0")
        self.wait_zoom(app, 1.0)
        self.assertEqual(app.state()["zoom_percent"], 150)
        app.request({"op": "menu_event", "id": "zoom_out"})
        self.wait_zoom(app, 1.4)

        self.display.xdotool("key", "ctrl+equal")
        self.wait_zoom(app, 1.2)
        self.display.xdotool("key", "ctrl+plus")
        self.wait_zoom(app, 1.4)
        self.display.xdotool("key", "ctrl+minus")
        self.wait_zoom(app, 1.2)
        # Ctrl+A changes nothing: the next step down, handled after it, starts from 1.2.
        self.display.xdotool("key", "ctrl+a")
        self.display.xdotool("key", "ctrl+minus")
        self.wait_zoom(app, 1.0)

        # Fifty Ctrl-wheel steps down end at the floor of 0.2.
        self.display.xdotool("keydown", "ctrl")
        for _ in range(50):
            self.display.xdotool("click", "5")
        self.display.xdotool("keyup", "ctrl")
        self.wait_zoom(app, 0.2)
        self.display.xdotool("keydown", "ctrl")
        self.display.xdotool("click", "4")
        self.display.xdotool("keyup", "ctrl")
        wait_until(lambda: abs(app.state()["zoom"] - 0.4) < 1e-6, what="wheel up raises")

        # A new document starts its level at 1 again; the menu's level stays.
        self.goto(app, self.origin_url + "second")
        self.display.xdotool("click", "1")
        self.display.xdotool("key", "ctrl+equal")
        self.wait_zoom(app, 1.2)
        self.assertEqual(app.state()["zoom_percent"], 140)


if __name__ == "__main__":
    unittest.main()
