"""The updater as page script reaches it: __QUILLMET__.updater.check, then
download, install and downloadAndInstall with progress on onEvent."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from update_rig import UpdateRig, runnable, sha256  # noqa: E402

PACKAGE = runnable(b"page image")  # 300 bytes

OUTCOME = """
const outcome = (promise) => Promise.race([
  promise.then((ok) => ({ok: ok === undefined ? null : ok}), (err) => ({err})),
  new Promise((resolve) => setTimeout(() => resolve({pending: true}), 15000)),
]);
"""


class PageUpdater(UpdateRig):
    def run_js(self, app, body):
        return app.eval(OUTCOME + body)

    def test_check_results(self):
        app = self.start_app()
        manifest = self.offer("v1.2.0", PACKAGE, notes="Faster sync", pub_date="2024-05-01T10:00:00Z")
        result = self.run_js(app, """
            const raw = await window.__QUILLMET__.core.invoke('plugin:updater|check', {});
            const update = await window.__QUILLMET__.updater.check();
            return {rawKeys: Object.keys(raw), keys: Object.keys(update), update};""")
        # The command's own answer keeps its members in the documented order.
        self.assertEqual(result["rawKeys"], ["rid", "currentVersion", "version", "date", "body", "rawJson"])
        self.assertEqual(result["keys"], ["rid", "currentVersion", "version", "date", "body", "rawJson", "bytesRid"])
        update = result["update"]
        self.assertIsInstance(update["rid"], int)
        self.assertEqual({k: update[k] for k in ("currentVersion", "version", "date", "body", "rawJson")},
                         {"currentVersion": "1.0.8", "version": "1.2.0", "date": "2024-05-01T10:00:00Z",
                          "body": "Faster sync", "rawJson": manifest})

        cases = [
            ("204", lambda: self.serve_no_update(), "{}", {"ok": None}),
            ("equal version", lambda: self.offer("1.0.8", PACKAGE), "{}", {"ok": None}),
            ("lower version", lambda: self.offer("1.0.7", PACKAGE), "{}", {"ok": None}),
            ("lower version, downgrades allowed", lambda: self.offer("1.0.7", PACKAGE),
             "{allowDowngrades: true}", {"ok": "1.0.7"}),
            ("equal version, downgrades allowed", lambda: self.offer("1.0.8", PACKAGE),
             "{allowDowngrades: true}", {"ok": None}),
            ("custom target names the platform key", lambda: self.serve_manifest(
                {"version": "1.0.9", "platforms": {"beta": {"url": "https://127.0.0.1:9/p", "signature": "s"}}}),
             "{target: 'beta'}", {"ok": "1.0.9"}),
            ("platform missing", lambda: self.serve_manifest(
                {"version": "1.0.9", "platforms": {"beta": {"url": "https://127.0.0.1:9/p", "signature": "s"}}}),
             "{}", {"err": "the platform `linux-x86_64` was not found on the response `platforms` object"}),
            ("bad header name", lambda: self.serve_no_update(), "{headers: [['bad name', 'x']]}", None),
            ("headers not pairs", lambda: self.serve_no_update(), "{headers: [['only-name']]}",
             {"err": "invalid args `headers` for command `check`: "
                     "expected a sequence of [name, value] pairs of strings"}),
            ("timeout not a number", lambda: self.serve_no_update(), "{timeout: 'soon'}",
             {"err": "invalid args `timeout` for command `check`: invalid type: string \"soon\", expected u64"}),
        ]
        for name, serve, options, expected in cases:
            with self.subTest(name):
                serve()
                got = self.run_js(app, f"""
                    return await outcome(window.__QUILLMET__.updater.check({options})
                        .then((u) => u && u.version));""")
                if expected is None:
                    self.assertIn("err", got)
                    self.assertNotIn("ok", got)
                else:
                    self.assertEqual(got, expected)

        # The headers given reach the server, beside the check's own Accept.
        self.serve_no_update()
        self.run_js(app, "return await window.__QUILLMET__.updater.check({headers: {'X-Channel': 'beta'}});")
        last = self.requests_for("/releases/latest.json")[-1]["headers"]
        self.assertEqual((last.get("X-Channel"), last.get("Accept")), ("beta", "application/json"))

    def test_download_then_install_reports_progress(self):
        app = self.start_app()
        self.offer("1.0.9", PACKAGE, chunks=[100, 150, 50])
        before = sha256(self.image)
        result = self.run_js(app, """
            const update = window.__update = await window.__QUILLMET__.updater.check();
            const events = [];
            const downloaded = await outcome(update.download((e) => events.push(e)));
            return {downloaded, events};""")
        self.assertEqual(result["events"], [
            {"event": "Started", "data": {"contentLength": 300}},
            {"event": "Progress", "data": {"chunkLength": 100}},
            {"event": "Progress", "data": {"chunkLength": 150}},
            {"event": "Progress", "data": {"chunkLength": 50}},
            {"event": "Finished"},
        ])
        self.assertEqual(result["downloaded"], {"ok": None})
        # Downloading writes nothing; installing replaces the image.
        self.assertEqual(sha256(self.image), before)
        result = self.run_js(app, """
            const installed = await outcome(window.__update.install());
            const again = await outcome(window.__update.install());
            return {installed, again};""")
        self.assertEqual(result, {"installed": {"ok": None},
                                  "again": {"err": "Update.install called before Update.download"}})
        with open(self.image, "rb") as f:
            self.assertEqual(f.read(), PACKAGE)
        # The page-side commands print nothing and show no dialog.
        self.assertEqual(app.stdout(), "")
        self.assertEqual(self.dialogs(app), [])

    def test_download_and_install_and_failures(self):
        app = self.start_app()
        self.offer("1.0.9", PACKAGE, chunks=[120, 180], content_length=False)
        result = self.run_js(app, """
            const update = await window.__QUILLMET__.updater.check();
            const events = [];
            const done = await outcome(update.downloadAndInstall((e) => events.push(e)));
            return {done, events};""")
        self.assertEqual(result, {"done": {"ok": None}, "events": [
            {"event": "Started", "data": {"contentLength": None}},
            {"event": "Progress", "data": {"chunkLength": 120}},
            {"event": "Progress", "data": {"chunkLength": 180}},
            {"event": "Finished"},
        ]})
        with open(self.image, "rb") as f:
            self.assertEqual(f.read(), PACKAGE)

        installed = sha256(self.image)
        altered = bytearray(PACKAGE)
        altered[0] ^= 1
        self.offer("1.0.10", bytes(altered), signature=self.key.sign(PACKAGE))
        failed = self.run_js(app, """
            const update = await window.__QUILLMET__.updater.check();
            const events = [];
            const got = await outcome(update.downloadAndInstall((e) => events.push(e.event)));
            return {got, last: events[events.length - 1]};""")
        self.assertEqual(failed, {"got": {"err": "The signature verification failed"}, "last": "Finished"})
        self.assertEqual(sha256(self.image), installed)

        # Numbers that do not name a kept update, or name the wrong kind of value.
        self.offer("1.0.11", PACKAGE)
        cases = [
            ("unknown update", "invoke('plugin:updater|download', {rid: 9999, onEvent: new Channel(() => {})})",
             {"err": "resource id 9999 is invalid"}),
            ("bytes given as update", "check().then((u) => invoke('plugin:updater|install', "
                                      "{updateRid: 9998, bytesRid: u.rid}))",
             {"err": "resource id 9998 is invalid"}),
            ("update given as bytes", "check().then((u) => invoke('plugin:updater|install', "
                                      "{updateRid: u.rid, bytesRid: u.rid}))", "invalid"),
            ("closed update", "check().then(async (u) => { await u.close(); "
                              "return invoke('plugin:updater|download', {rid: u.rid, onEvent: new Channel(() => {})}); })",
             "invalid"),
            ("no channel", "invoke('plugin:updater|download', {rid: 1})",
             {"err": "invalid args `onEvent` for command `download`: command download missing required key onEvent"}),
        ]
        for name, call, expected in cases:
            with self.subTest(name):
                got = self.run_js(app, f"""
                    const {{invoke, Channel}} = window.__QUILLMET__.core;
                    const check = () => window.__QUILLMET__.updater.check();
                    return await outcome({call});""")
                if expected == "invalid":
                    self.assertRegex(got.get("err", ""), r"^resource id \d+ is invalid$")
                else:
                    self.assertEqual(got, expected)
        self.assertEqual(sha256(self.image), installed)


if __name__ == "__main__":
    unittest.main()
