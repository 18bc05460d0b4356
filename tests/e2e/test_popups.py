import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_rig import Pointer  # noqa: E402
from harness import HttpsServer, Rig, hold_route, wait_until  # noqa: E402
from window_rig import wm_close  # noqa: E402

MAX_POPUPS = 8

MAIN = """<!DOCTYPE html><html><head><title>Opener</title><style>
body{margin:0} button{display:block;width:260px;height:30px;margin:6px}</style><script>
window.__pointer = null;
window.addEventListener("mousemove", (e) => { window.__pointer = [e.clientX, e.clientY]; });
window.__messages = [];
window.addEventListener("message", (e) => window.__messages.push({origin: e.origin, data: e.data}));
localStorage.setItem("draft", "kept in storage");
const IDP = IDP_URL;
function flood() {
  window.__opened = 0;
  for (let i = 0; i < 30; i++) if (window.open("/popup?n=" + i, "flood" + i, "width=220,height=180")) window.__opened++;
}
</script></head><body>
<button id="same" onclick="window.__w = window.open('/popup', 'helper', 'width=420,height=340')">same</button>
<button id="cross" onclick="window.__idp = window.open(IDP + 'signin', 'idp', 'width=500,height=400')">cross</button>
<button id="huge" onclick="window.__huge = window.open('/popup?huge', '', 'width=5000,height=5000')">huge</button>
<button id="flood" onclick="flood()">flood</button>
<button id="crosstimer" onclick="window.open(IDP + 'timer', 'idpt', 'width=300,height=200')">crosstimer</button>
</body></html>"""

POPUP = """<!DOCTYPE html><html><head><title>Helper Popup</title><script>
window.addEventListener("message", (e) => fetch("/report", {method: "POST",
  body: JSON.stringify({popup_got: e.data, from: e.origin})}));
window.addEventListener("load", () => {
  if (window.opener) window.opener.postMessage("hello from popup", "*");
});
function closeSelf() { window.close(); }
</script></head><body>popup</body></html>"""

SIGN_IN = """<!DOCTYPE html><html><head><title>Sign in</title><script>
const report = (body) => fetch("/report", {method: "POST", body: JSON.stringify(body)});
window.addEventListener("message", (e) => {
  report({idp_got: e.data, from: e.origin});
  // Whatever of the bridge reaches this page: it answers as it would any remote page.
  if (window.__QUILLMET__)
    window.__QUILLMET__.core.invoke("plugin:app|version").then((v) => report({version: v}),
                                                                 (err) => report({refused: String(err)}));
  else
    report({refused: "no bridge"});
});
window.addEventListener("load", () => window.opener.postMessage({token: "t-123"}, OPENER));
</script></head><body>identity provider</body></html>"""


TIMER = """<!DOCTYPE html><html><head><title>Timer</title><script>
window.__timed = "pending";
window.addEventListener("load", () => setTimeout(() => {
  window.__timed = window.open("/popup?timed");
  fetch("/report", {method: "POST", body: JSON.stringify({timed_opened: window.__timed !== null})});
}, 100));
</script></head><body>timer</body></html>"""


class PopupRig(Rig):
    def setUp(self):
        super().setUp()
        self.idp = HttpsServer(self.ca, host="127.0.0.1")
        self.addCleanup(self.idp.close)
        self.idp_url = f"https://localhost:{self.idp.port}/"
        self.server.route("/", MAIN.replace("IDP_URL", json.dumps(self.idp_url)),
                          headers={"Content-Type": "text/html", "Set-Cookie": "sid=signed-in; Path=/; Secure"})
        self.server.route("/popup", POPUP)
        self.server.route("/timer", TIMER)
        self.idp.route("/timer", TIMER)
        self.idp.route("/signin", SIGN_IN.replace("OPENER", json.dumps(self.origin_url.rstrip("/"))))

    def start_app(self):
        app = self.start().ready()
        app.wait_loaded(self.origin_url)
        return app, Pointer(self, app)

    def popups(self, app):
        return [w for w in app.request({"op": "toplevels"})["windows"] if "popup_uri" in w and w["visible"]]

    def address_bar(self, app, title):
        """The texts of the bar above the popup's page, once it shows them."""
        def texts():
            popup = next((w for w in self.popups(app) if w["title"] == title), None)
            found = []

            def walk(node):
                if node["visible"] and "text" in node:
                    found.append(node["text"])
                for child in node.get("children", []) if node["visible"] else []:
                    walk(child)
            if popup and "address_bar" in popup:
                walk(popup["address_bar"])
            return found
        return wait_until(texts, what=f"the address bar of {title!r}")

    def wait_popup(self, app, title, size=None):
        def shown():
            found = [w for w in self.popups(app) if w["title"] == title]
            if found and (size is None or (found[0]["width"], found[0]["height"]) == size):
                return found[0]
            return None
        return wait_until(shown, what=f"popup {title!r}")


class SameAndOtherOrigin(PopupRig):
    def test_same_origin_popup_talks_both_ways_shares_data_and_closes_itself(self):
        app, pointer = self.start_app()
        main_before = app.state()
        pointer.click("same")
        popup = self.wait_popup(app, "Helper Popup", (420, 340))
        self.assertEqual(popup["popup_uri"], self.origin_url + "popup")
        self.assertEqual(self.address_bar(app, "Helper Popup"), [f"127.0.0.1:{self.server.port}"])
        wait_until(lambda: app.eval("return window.__messages"), what="message from the popup")
        self.assertEqual(app.eval("return window.__messages"),
                         [{"origin": self.origin_url.rstrip("/"), "data": "hello from popup"}])
        # Stored data is shared: the popup's request carried the cookie, its storage is the opener's.
        popup_request = next(r for r in self.server.requests if r["path"] == "/popup")
        self.assertIn("sid=signed-in", popup_request["headers"].get("Cookie", ""))
        self.assertEqual(app.eval("return window.__w.localStorage.getItem('draft')"), "kept in storage")

        app.eval("window.__w.postMessage('hi popup', '*'); return true")
        wait_until(lambda: self.server.reports, what="the popup's report")
        self.assertEqual(self.server.reports, [{"popup_got": "hi popup", "from": self.origin_url.rstrip("/")}])

        app.eval("window.__w.closeSelf(); return true")
        wait_until(lambda: not self.popups(app), what="popup closed by window.close()")
        wait_until(lambda: app.eval("return window.__w.closed"), what="the opener sees it closed")
        main_after = app.state()
        self.assertEqual((main_after["alive"], main_after["url"], main_after["title"]),
                         (True, main_before["url"], main_before["title"]))

    def test_other_origin_popup_gets_no_bridge_and_closes_through_the_window_manager(self):
        app, pointer = self.start_app()
        pointer.click("cross")
        self.wait_popup(app, "Sign in", (500, 400))
        # The page in it is named by its host, as the window's own pages are not.
        self.assertEqual(self.address_bar(app, "Sign in"), [f"localhost:{self.idp.port}"])
        wait_until(lambda: app.eval("return window.__messages"), what="message from the identity provider")
        self.assertEqual(app.eval("return window.__messages"),
                         [{"origin": self.idp_url.rstrip("/"), "data": {"token": "t-123"}}])
        app.eval(f"window.__idp.postMessage('welcome', {json.dumps(self.idp_url.rstrip('/'))}); return true")
        wait_until(lambda: len(self.idp.reports) == 2, what="the identity provider's reports")
        # Its own bridge attempt and the opener's message race; either may report first.
        self.assertCountEqual(self.idp.reports, [{"idp_got": "welcome", "from": self.origin_url.rstrip("/")},
                                                 {"refused": "Command plugin:app|version not allowed by ACL"}])
        # Its opener's own calls are judged by the opener's page, while it is open and after.
        version = "return await window.__QUILLMET__.core.invoke('plugin:app|version').catch(String)"
        self.assertEqual(app.eval(version), "1.0.8")

        window = wait_until(lambda: self.display.xdotool("search", "--onlyvisible", "--name", "^Sign in$"),
                            what="the popup's X window")
        wm_close(self, window.split("\n")[-1])
        wait_until(lambda: not self.popups(app), what="popup closed")
        wait_until(lambda: app.eval("return window.__idp.closed"), what="the opener sees it closed")
        self.assertTrue(app.state()["alive"])
        self.assertEqual(app.eval(version), "1.0.8")


class Limits(PopupRig):
    def test_size_within_the_screen_no_popup_without_a_gesture_and_a_cap(self):
        app, pointer = self.start_app()
        pointer.click("huge")
        huge = wait_until(lambda: [w for w in self.popups(app) if w["popup_uri"].endswith("?huge")],
                          what="huge popup")[0]
        self.assertTrue(400 < huge["width"] <= 1600 and 400 < huge["height"] <= 1200, huge)
        app.eval("window.__huge.close(); return true")
        wait_until(lambda: not self.popups(app), what="huge popup closed")

        # From a timer, with no click behind it: the application's own page opens it (it is
        # its own doing, e.g. after an await), another site's page in a popup does not.
        app.request({"op": "navigate", "url": self.origin_url + "timer"})
        app.wait_loaded(self.origin_url + "timer")
        wait_until(lambda: [w for w in self.popups(app) if w["popup_uri"].endswith("?timed")], what="timed popup")
        self.assertEqual(self.server.reports, [{"timed_opened": True}])
        app.eval("window.__timed.close(); return true")
        wait_until(lambda: not self.popups(app), what="timed popup closed")
        app.request({"op": "navigate", "url": self.origin_url})
        wait_until(lambda: app.eval("return document.readyState === 'complete' && document.title") == "Opener",
                   what="the opener page again")
        pointer.click("crosstimer")
        wait_until(lambda: self.idp.reports, what="the other site's timer")
        self.assertEqual(self.idp.reports, [{"timed_opened": False}])
        self.assertEqual([w["popup_uri"] for w in self.popups(app)], [self.idp_url + "timer"])
        app.eval("window.open('', 'idpt').close(); return true")
        wait_until(lambda: not self.popups(app), what="the other site's popup closed")

        pointer.click("flood")
        wait_until(lambda: len(self.popups(app)) == MAX_POPUPS, what="popups up to the cap")
        self.assertEqual(app.eval("return window.__opened"), MAX_POPUPS)
        self.assertTrue(app.state()["alive"])


class Placement(PopupRig):
    def test_a_popup_without_a_position_opens_centred_over_its_opener(self):
        app, pointer = self.start_app()
        main = next(w for w in app.request({"op": "toplevels"})["windows"] if "popup_uri" not in w and w["visible"])
        pointer.click("same")
        popup = self.wait_popup(app, "Helper Popup", (420, 340))
        centre = lambda w: (w["x"] + w["width"] / 2, w["y"] + w["height"] / 2)  # noqa: E731
        # Within the window manager's frame of either: the title bar shifts a window by its height.
        self.assertLess(abs(centre(popup)[0] - centre(main)[0]), 40, (popup, main))
        self.assertLess(abs(centre(popup)[1] - centre(main)[1]), 40, (popup, main))


class Crash(PopupRig):
    def test_a_crashed_popup_page_does_not_take_the_main_window(self):
        app, pointer = self.start_app()
        pointer.click("same")
        self.wait_popup(app, "Helper Popup")
        web_processes = []
        for task in os.listdir(f"/proc/{app.proc.pid}/task"):
            with open(f"/proc/{app.proc.pid}/task/{task}/children") as f:
                for child in f.read().split():
                    try:
                        with open(f"/proc/{child}/comm") as comm:
                            if comm.read().startswith("WebKitWebProces"):
                                web_processes.append(int(child))
                    except OSError:
                        pass  # a helper that has exited meanwhile
        self.assertTrue(web_processes)
        for pid in web_processes:
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not self.popups(app), what="crashed popup gone")
        self.assertIsNone(app.proc.poll())
        self.assertTrue(app.state()["alive"])
        app.request({"op": "navigate", "url": self.origin_url})
        app.wait_loaded(self.origin_url)
        self.assertEqual(app.eval("return document.title"), "Opener")


# Calls `plugin:app|version` one after another and reports the tally every 50
# calls, by beacon: a load of another document cancels the page's fetches. With
# `go` in the query it navigates there after 300 ms.
CALLER = """<!DOCTYPE html><html><head><title>Caller</title><script>
const tally = {ok: 0, refused: 0, texts: []};
async function loop() {
  for (;;) {
    try { await window.__QUILLMET__.core.invoke('plugin:app|version'); tally.ok++; }
    catch (error) { tally.refused++; if (!tally.texts.includes(String(error))) tally.texts.push(String(error)); }
    if ((tally.ok + tally.refused) % 50 === 0)
      navigator.sendBeacon('/report', JSON.stringify(Object.assign({at: location.href}, tally)));
  }
}
loop();
const go = new URLSearchParams(location.search).get('go');
if (go) setTimeout(() => { location.href = go; }, 300);
</script></head><body>caller</body></html>"""

OPENERS = """<!DOCTYPE html><html><head><title>Openers</title><style>
body{margin:0} button{display:block;width:260px;height:30px;margin:6px}</style><script>
window.__pointer = null;
window.addEventListener("mousemove", (e) => { window.__pointer = [e.clientX, e.clientY]; });
const HELD = HELD_URL;
</script></head><body>
<button id="redirected" onclick="window.open('/to-other', 'redirected', 'width=300,height=200')">redirected</button>
<button id="held" onclick="window.open(HELD, 'held', 'width=300,height=200')">held</button>
</body></html>"""

ORIGIN_CALLER = """<!DOCTYPE html><html><head><title>Back</title><script>
window.__QUILLMET__.core.invoke('plugin:app|version').then((v) => ({version: v}), (e) => ({refused: String(e)}))
  .then((r) => fetch('/report', {method: 'POST', body: JSON.stringify(r)}));
</script></head><body>back</body></html>"""

REFUSED = "Command plugin:app|version not allowed by ACL"


class PopupAddressAtCommit(PopupRig):
    """A popup's calls are judged by the document that runs in it, not by the
    address its load started at."""

    def setUp(self):
        super().setUp()
        self.idp.route("/caller", CALLER)
        self.server.route("/to-other", status=302, headers={"Location": self.idp_url + "caller",
                                                            "Content-Type": "text/html"})
        self.requested, self.release = hold_route(self, [self.server], "/held", ORIGIN_CALLER)
        held_popup = self.idp_url + "caller?go=" + self.origin_url + "held"
        self.server.route("/", OPENERS.replace("HELD_URL", json.dumps(held_popup)))

    def calls_reported(self, after=0):
        return wait_until(lambda: (lambda r: r and r["ok"] + r["refused"] >= after and r)(
            self.idp.reports[-1] if self.idp.reports else None), timeout=60, what=f"{after} calls reported")

    def test_a_popup_redirected_to_another_origin_is_refused(self):
        app, pointer = self.start_app()
        pointer.click("redirected")
        report = self.calls_reported(200)
        self.assertEqual((report["ok"], report["texts"]), (0, [REFUSED]))
        self.assertEqual(app.eval("return await window.__QUILLMET__.core.invoke('plugin:app|version')"), "1.0.8")

    def test_a_popup_held_on_its_way_back_to_the_origin(self):
        app, pointer = self.start_app()
        pointer.click("held")
        self.assertTrue(self.requested.wait(30), "the popup's load of the origin never reached the server")
        # The page of the other host goes on calling while the origin's answer is held.
        before = self.calls_reported()["refused"]
        report = self.calls_reported(before + 200)
        self.assertEqual((report["ok"], report["texts"]), (0, [REFUSED]))
        self.release.set()
        back = wait_until(lambda: [r for r in self.server.reports if "version" in r or "refused" in r],
                          what="the origin page's call in the popup")
        self.assertEqual(back, [{"version": "1.0.8"}])


if __name__ == "__main__":
    unittest.main()
