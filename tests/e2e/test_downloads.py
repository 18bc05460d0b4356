import json
import re
import os
import subprocess
import sys
import threading
import time
import urllib.parse
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_rig import BusMonitor, Pointer, Recorder  # noqa: E402
from harness import E2E_APP, Rig, wait_until  # noqa: E402
from window_rig import click_at, download_bar, download_rows as rows, dialogs, press, wait_dialog, wait_no_dialog, \
    wm_close  # noqa: E402

REPORT = b"quarterly figures from the server\n"
NOTES = b"the user's own notes, never to be lost\n"

PAGE = """<!DOCTYPE html><html><head><title>Files</title><style>
body{margin:0} a,button{display:block;width:260px;height:30px;margin:6px}</style>
<script>
window.__pointer = null;
window.addEventListener("mousemove", (e) => { window.__pointer = [e.clientX, e.clientY]; });
function saveBlob() {
  const blob = new Blob(["made in the page\\n"], {type: "text/plain"});
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = "notes-from-page.txt";
  document.body.appendChild(a);
  a.click();
}
function saveAs(name, href) {
  const a = document.createElement("a");
  a.href = href;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
}
function saveMany() {
  const count = Number(new URLSearchParams(location.search).get("count") || 30);
  // A frame each: links clicked in a row in one frame would replace each other's navigation.
  for (let i = 0; i < count; i++) {
    const frame = document.createElement("iframe");
    frame.style.display = "none";
    frame.src = `/files/part?n=${i}`;
    document.body.appendChild(frame);
  }
}
</script></head><body>
<a id="report" href="/files/report">report</a>
<a id="slow" href="/files/slow">slow</a>
<button id="blob" onclick="saveBlob()">blob</button>
<button id="many" onclick="saveMany()">many</button>
</body></html>"""

SLOW_SIZE = 64 * 1024 * 1024
SEVERAL = "This page wants to download several files"


class DownloadRig(Rig):
    window_manager = True

    def setUp(self):
        super().setUp()
        self.server.route("/", PAGE)
        self.server.route("/files/report", REPORT, headers={
            "Content-Type": "application/octet-stream",
            "Content-Disposition": 'attachment; filename="report-attach.txt"'})
        self.server.route("/files/plain", REPORT, headers={"Content-Type": "text/plain"})
        self.server.route("/files/part", handler=self._part)
        self.slow_sent = []
        self.slow_closed = threading.Event()
        self.server.route("/files/slow", handler=self._slow)
        self.downloads = os.path.join(self.home, "Downloads")
        self.tools = Recorder(os.path.join(self.tmp, "bin"), ["xdg-open", "gio", "gnome-open", "kde-open"])

    def _part(self, handler):
        n = int(urllib.parse.parse_qs(urllib.parse.urlsplit(handler.path).query)["n"][0])
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Disposition", f'attachment; filename="part-{n}.txt"')
        handler.send_header("Content-Length", str(len(REPORT)))
        handler.end_headers()
        handler.wfile.write(REPORT)

    def _slow(self, handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Disposition", 'attachment; filename="big-archive.tar.gz"')
        handler.send_header("Content-Length", str(SLOW_SIZE))
        handler.end_headers()
        chunk = b"x" * 65536
        deadline = time.monotonic() + 120
        sent = 0
        try:
            while sent < SLOW_SIZE and time.monotonic() < deadline:
                handler.wfile.write(chunk)
                handler.wfile.flush()
                sent += len(chunk)
                self.slow_sent.append(sent)
                time.sleep(0.05)
        except OSError:
            pass
        self.slow_closed.set()

    def start_app(self, env=None, **kw):
        full_env = {"PATH": self.tools.dir + ":" + os.environ.get("PATH", "")}
        full_env.update(env or {})
        app = self.start(env=full_env, **kw).ready()
        app.wait_loaded(self.origin_url)
        return app

    def listing(self, directory=None):
        directory = directory or self.downloads
        return sorted(os.listdir(directory)) if os.path.isdir(directory) else []

    def read(self, name, directory=None):
        with open(os.path.join(directory or self.downloads, name), "rb") as f:
            return f.read()

    def wait_rows(self, app, predicate, what):
        return wait_until(lambda: (lambda r: r if predicate(r) else None)(rows(app)), timeout=30, what=what)


class SavedBesideTheUsersFile(DownloadRig):
    def test_existing_file_is_kept_and_each_download_takes_the_next_free_name(self):
        os.makedirs(self.downloads)
        with open(os.path.join(self.downloads, "report-attach.txt"), "wb") as f:
            f.write(NOTES)
        app = self.start_app()
        pointer = Pointer(self, app)
        pointer.click("report")
        first = self.wait_rows(app, lambda r: len(r) == 1 and "Open" in r[0]["buttons"], "first download done")
        self.assertEqual(first[0]["name"], "report-attach (1).txt")
        self.assertIn("saved in " + self.downloads, first[0]["status"])
        pointer.click("report")
        self.wait_rows(app, lambda r: len(r) == 2 and all("Open" in x["buttons"] for x in r), "second download done")

        self.assertEqual(self.listing(), ["report-attach (1).txt", "report-attach (2).txt", "report-attach.txt"])
        self.assertEqual(self.read("report-attach.txt"), NOTES)
        self.assertEqual(self.read("report-attach (1).txt"), REPORT)
        self.assertEqual(self.read("report-attach (2).txt"), REPORT)

        # "Open" goes to the desktop's opener with the saved file, "Show in folder" to the file manager.
        monitor = BusMonitor(self, "type='method_call',member='ShowItems'")
        self.addCleanup(monitor.close)
        row = rows(app)[0]
        click_at(self, row["buttons"]["Open"])
        calls = self.tools.wait_calls(1, "opener call")
        self.assertEqual(calls[0], ("xdg-open", os.path.join(self.downloads, "report-attach (1).txt")))
        click_at(self, rows(app)[0]["buttons"]["Show in folder"])
        shown = wait_until(lambda: monitor.calls("ShowItems"), what="ShowItems call")
        self.assertEqual(shown[0]["array"], ["file://" + os.path.join(self.downloads, "report-attach%20(1).txt")])
        click_at(self, rows(app)[0]["buttons"]["Dismiss"])
        self.wait_rows(app, lambda r: len(r) == 1, "row dismissed")

    def test_blob_download_goes_to_the_xdg_download_directory(self):
        elsewhere = os.path.join(self.tmp, "my files", "incoming")
        config = os.path.join(self.home, ".config")
        os.makedirs(config)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{elsewhere}"\n')
        app = self.start_app()
        Pointer(self, app).click("blob")
        self.wait_rows(app, lambda r: r and "Open" in r[0]["buttons"], "blob download done")
        self.assertEqual(self.listing(elsewhere), ["notes-from-page.txt"])
        self.assertEqual(self.read("notes-from-page.txt", elsewhere), b"made in the page\n")
        self.assertFalse(os.path.exists(self.downloads))


class ManyDownloads(DownloadRig):
    def parts(self):
        return [n for n in self.listing() if n.startswith("part-")]

    def test_a_page_saving_many_files_is_asked_about_once_and_the_bar_stays_in_bounds(self):
        app = self.start_app()
        before = app.state()
        Pointer(self, app).click("many")
        question = wait_dialog(app, SEVERAL)
        # The click's own few went on; the rest wait for the answer, and nothing else is asked.
        wait_until(lambda: len(self.parts()) == 3, what="the first three saved")
        self.assertEqual(len([d for d in dialogs(app) if d["text"] == SEVERAL]), 1)
        self.assertEqual([b["label"] for b in question["buttons"]], ["Block", "Allow"])
        self.assertEqual([b["label"] for b in question["buttons"] if b["focused"]], ["Block"])
        press(self, question, "Allow")
        wait_until(lambda: len(self.parts()) == 30 and not any(".part" in n for n in self.listing()),
                   what="all thirty saved")
        self.assertEqual(sorted(self.parts()), sorted(f"part-{i}.txt" for i in range(30)))
        self.wait_rows(app, lambda r: len(r) == 3 and all("Open" in x["buttons"] for x in r), "three rows shown")

        bar = download_bar(app)
        state = app.state()
        self.assertIn("and 27 more", bar["buttons"])
        self.assertIn("Clear", bar["buttons"])
        # The window keeps its size and the page most of it.
        self.assertEqual((state["width"], state["height"]), (before["width"], before["height"]))
        self.assertLess(bar["height"], state["height"] * 0.45)
        click_at(self, bar["buttons"]["and 27 more"])
        wait_until(lambda: "Show fewer" in (download_bar(app) or {"buttons": {}})["buttons"], what="list opened")
        opened = download_bar(app)
        self.assertGreater(len(rows(app)), 3)
        self.assertLess(opened["height"], state["height"] * 0.45)
        self.assertEqual((app.state()["width"], app.state()["height"]), (before["width"], before["height"]))

        click_at(self, opened["buttons"]["Clear"])
        wait_until(lambda: download_bar(app) is None, what="finished rows cleared")
        self.assertEqual(len(self.parts()), 30)

        # The answer holds for the page: a later burst goes on without a question.
        app.eval("saveMany(); return true")
        wait_until(lambda: len(self.parts()) == 60, what="the second burst saved")
        self.assertEqual([d for d in dialogs(app) if d["text"] == SEVERAL], [])

    def test_a_thousand_downloads_blocked_leave_only_the_first_few(self):
        self.server.route("/many", PAGE)
        app = self.start_app()
        app.eval(f"location.href = '{self.origin_url}many?count=1000'; return true")
        app.wait_loaded(self.origin_url + "many")
        Pointer(self, app).click("many")
        question = wait_dialog(app, SEVERAL, timeout=60)
        wait_until(lambda: len(self.parts()) == 3, what="the first three saved")
        press(self, question, "Block")
        wait_no_dialog(app)
        wait_until(lambda: not any(".part" in n or ".wkdownload" in n for n in self.listing()), timeout=60,
                   what="the held downloads' files gone")
        self.assertEqual(sorted(self.parts()), ["part-0.txt", "part-1.txt", "part-2.txt"])
        self.assertEqual(len(rows(app)), 3)
        # Blocked for this page: another burst is refused without a question, a click still saves one.
        app.eval("saveMany(); return true")
        app.eval("return await new Promise((r) => setTimeout(r, 1000))")
        self.assertEqual([d for d in dialogs(app) if d["text"] == SEVERAL], [])
        self.assertEqual(len(self.parts()), 3)
        # The bursts' frames go: on a loaded machine they go on asking for their
        # parts long after this, and each refused part is one more download
        # without input, which would count the click's own against it.
        app.eval("document.querySelectorAll('iframe').forEach((f) => f.remove()); return true")
        app.eval("return await new Promise((r) => setTimeout(r, 500))")
        Pointer(self, app).click("report")
        wait_until(lambda: "report-attach.txt" in self.listing(), what="a clicked download")


    def test_closing_the_question_blocks_and_a_close_of_the_window_waits_behind_it(self):
        app = self.start_app()
        window = app.window_id()
        pointer = Pointer(self, app)
        pointer.click("many")
        question = wait_until(lambda: self.display.xdotool("search", "--onlyvisible", "--name", f"^{SEVERAL}$"),
                              what="the question's X window")
        wm_close(self, question.split("\n")[-1])
        wait_no_dialog(app)
        wait_until(lambda: not any(".part" in n or ".wkdownload" in n for n in self.listing()), what="held ones gone")
        self.assertEqual(sorted(self.parts()), ["part-0.txt", "part-1.txt", "part-2.txt"])

        # A new page asks again; with the question open the window is closed.
        app.request({"op": "navigate", "url": self.origin_url + "?again"})
        app.wait_loaded(self.origin_url + "?again")
        Pointer(self, app).click("many")
        wait_dialog(app, SEVERAL)
        # The question is modal: the window manager's close of the window waits behind it, and
        # nothing it holds is lost.
        wm_close(self, window)
        press(self, wait_dialog(app, SEVERAL), "Allow")
        wait_until(lambda: len(self.parts()) == 33 and not any(".part" in n for n in self.listing()),
                   what="the second burst saved")
        self.assertTrue(app.state()["alive"])


class HostileNames(DownloadRig):
    def test_suggested_names_become_plain_files_inside_the_download_directory(self):
        os.makedirs(self.downloads)
        # suggested name (as the server sends it, RFC 5987-encoded), the file expected
        cases = [
            ("../../.bashrc", None),
            ("/etc/passwd", None),
            (".hidden", "hidden"),
            ("line\nbreak.txt", "line_break.txt"),
            ("nul\u0000byte.txt", None),
            ("...", None),
            ("..", None),
            ("n" * 10000 + ".txt", None),
        ]
        for i, (suggested, _) in enumerate(cases):
            encoded = urllib.parse.quote(suggested.encode(), safe="")
            self.server.route(f"/named/{i}", REPORT, headers={
                "Content-Type": "application/octet-stream",
                "Content-Disposition": f"attachment; filename*=UTF-8''{encoded}"})
        home_before = sorted(os.listdir(self.home))
        passwd = os.stat("/etc/passwd")
        app = self.start_app()
        seen = set()
        for i, (suggested, expected) in enumerate(cases):
            with self.subTest(suggested=suggested[:40]):
                app.eval(f"location.href = '/named/{i}'; return true")
                if i == 3:
                    # One page saving file after file without a click in between is asked about once.
                    press(self, wait_dialog(app, SEVERAL), "Allow")
                # The name is held by an empty file until the finished download is
                # renamed over it, so a new file is done once it has content.
                def one_new_file():
                    names = set(self.listing()) - seen
                    return (len(names) == 1 and not any(".part" in n for n in self.listing()) and
                            os.path.getsize(os.path.join(self.downloads, next(iter(names)))) > 0)
                wait_until(one_new_file, what="one new file")
                new = (set(self.listing()) - seen).pop()
                seen.add(new)
                if expected:
                    self.assertEqual(new, expected)
                self.assertFalse(new.startswith("."), new)
                self.assertNotIn("/", new)
                self.assertLessEqual(len(new.encode()), 255)
                self.assertTrue(all(ord(c) >= 0x20 and c != "\x7f" for c in new), repr(new))
                self.assertEqual(self.read(new), REPORT)
        # Nothing landed anywhere but in the download directory. Besides the application's own
        # directories, the spell checker may make its place for the user's word lists in .config.
        self.assertLessEqual(set(os.listdir(self.home)) - set(home_before), {".cache", ".local", ".config"})
        config = os.path.join(self.home, ".config")
        if os.path.isdir(config):
            self.assertLessEqual(set(os.listdir(config)), {"enchant"})
        self.assertEqual(os.stat("/etc/passwd").st_mtime_ns, passwd.st_mtime_ns)

    def test_unwritable_download_directory_says_so_and_writes_nothing(self):
        os.makedirs(self.downloads)
        # Read-only for root too: a read-only bind mount in a mount namespace of the app's own.
        script = f'mount --bind -o ro "$1" "$1" && exec "$0"'
        app = self.start("-m", "--propagation", "private", "sh", "-c", script, E2E_APP, self.downloads,
                         binary="unshare", env={"PATH": self.tools.dir + ":" + os.environ.get("PATH", "")}).ready()
        app.wait_loaded(self.origin_url)
        Pointer(self, app).click("report")
        failed = self.wait_rows(app, lambda r: r and "Dismiss" in r[0]["buttons"], "failure shown")
        self.assertEqual(failed[0]["status"],
                         f"Failed: The download folder {self.downloads} cannot be written: Read-only file system")
        self.assertNotIn("Open", failed[0]["buttons"])
        self.assertEqual(self.listing(), [])


class CancelAndClose(DownloadRig):
    def test_slow_download_shows_progress_and_cancel_removes_only_its_own_files(self):
        os.makedirs(self.downloads)
        with open(os.path.join(self.downloads, "big-archive.tar.gz"), "wb") as f:
            f.write(NOTES)
        app = self.start_app()
        Pointer(self, app).click("slow")
        running = self.wait_rows(app, lambda r: r and re.fullmatch(r"[\d.]+\s(kB|MB) of 67.1\sMB", r[0]["status"]) and r[0]["progress"] > 0,
                                 "progress shown")
        self.assertEqual(running[0]["name"], "big-archive (1).tar.gz")
        # The reserved name and the data's temporary files beside it; the user's file as it was.
        listing = self.listing()
        self.assertTrue({"big-archive.tar.gz", "big-archive (1).tar.gz", "big-archive (1).tar.gz.part"} <= set(listing))
        self.assertTrue(all(n == "big-archive.tar.gz" or n.startswith("big-archive (1).tar.gz") for n in listing),
                        listing)
        click_at(self, running[0]["buttons"]["Cancel"])
        wait_until(lambda: rows(app) == [], what="row removed")
        # The engine's own intermediate file goes once it has finished with the download.
        wait_until(lambda: self.listing() == ["big-archive.tar.gz"], what="only the user's file left")
        self.assertEqual(self.read("big-archive.tar.gz"), NOTES)
        self.assertTrue(self.slow_closed.wait(30), "the server still sends")

    def test_closing_while_a_download_runs_asks_first(self):
        app = self.start_app()
        Pointer(self, app).click("slow")
        self.wait_rows(app, lambda r: r and " of " in r[0]["status"], "download running")
        window = app.window_id()
        wm_close(self, window)
        dialog = wait_dialog(app, "A download is still running")
        self.assertEqual(dialog["secondary_text"], "Closing cancels it and removes its unfinished file.")
        self.assertEqual([b["label"] for b in dialog["buttons"]], ["Keep Downloading", "Close Anyway"])
        press(self, dialog, "Keep Downloading")
        wait_no_dialog(app)
        sent = len(self.slow_sent)
        wait_until(lambda: len(self.slow_sent) > sent + 5, what="the download going on")
        self.assertTrue(app.state()["alive"])
        self.assertEqual(self.listing()[:2], ["big-archive.tar.gz", "big-archive.tar.gz.part"])

        wm_close(self, window)
        press(self, wait_dialog(app, "A download is still running"), "Close Anyway")
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(self.listing(), [])


if __name__ == "__main__":
    unittest.main()
