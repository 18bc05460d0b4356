"""A large download from a loopback HTTPS server: Quillmet's window beside
`curl -o` from the same server, and the UI process's memory while it runs.

The server sends SIZE bytes (default 1 GiB) as an attachment. curl writes them
to a file; the application, started under a private Xvfb and session bus, is
sent to the same address and saves the download through its own path (the
download directory, a temporary file, the rename at the end). Printed:
seconds and MB/s for each and for a bare WebKitGTK view's download of the
same URL (the engine's floor, bench/downloads/download_floor.cpp), the ratios, the UI process's resident memory idle,
its highest reading while the download ran (sampled every 20 ms) and the
growth. Runs alternate; medians are printed. Exits 0 whatever the figures.

  /usr/bin/python3 bench/downloads/download_bench.py [runs] [MiB]
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import App, Display, HttpsServer, SessionBus, TestCA, wait_until  # noqa: E402

BUILD = os.environ.get("QUILLMET_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
harness.E2E_APP = os.environ.get("QUILLMET_E2E_APP", os.path.join(BUILD, "tests", "e2e", "quillmet-e2e"))
FLOOR = os.path.join(BUILD, "bench", "downloads", "download_floor")
CHUNK = b"\x5a" * (1 << 20)


class BenchRig:
    """What harness.App needs of a test rig, without a test case."""

    def __init__(self, tmp, display, bus, ca, server, probe):
        self.tmp, self.display, self.bus, self.ca = tmp, display, bus, ca
        self.origin = True
        self.origin_url = f"https://127.0.0.1:{server.port}/"
        self.update_endpoint = "https://localhost:9/releases/latest.json"
        self.update_pubkey = ""
        # A listening loopback socket stands in for the public resolver, so the window goes online.
        self.probe_address = f"127.0.0.1:{probe.getsockname()[1]}"
        self.home = os.path.join(tmp, "home")

    def env(self):
        env = self.display.env()
        env.update(HOME=self.home, DBUS_SESSION_BUS_ADDRESS=self.bus.address, NO_AT_BRIDGE="1", TMPDIR=self.tmp)
        for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "APPIMAGE"):
            env.pop(name, None)
        return env


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def serve_big(size):
    def handler(request):
        request.send_response(200)
        request.send_header("Content-Type", "application/octet-stream")
        request.send_header("Content-Disposition", 'attachment; filename="big.bin"')
        request.send_header("Content-Length", str(size))
        request.end_headers()
        left = size
        try:
            while left > 0:
                piece = CHUNK if left >= len(CHUNK) else CHUNK[:left]
                request.wfile.write(piece)
                left -= len(piece)
        except OSError:
            pass
    return handler


def run_curl(rig, url, size):
    out = os.path.join(rig.tmp, "curl.bin")
    started = time.monotonic()
    subprocess.run(["curl", "-sS", "--cacert", rig.ca.ca_cert, "-o", out, url], check=True)
    seconds = time.monotonic() - started
    assert os.path.getsize(out) == size
    os.remove(out)
    return seconds


def run_floor(rig, url, size):
    """A bare WebKitGTK view's download of the same URL, with the engine's defaults."""
    out = os.path.join(rig.tmp, "floor.bin")
    result = subprocess.run([FLOOR, url, out], env=rig.env(), capture_output=True, text=True, timeout=600)
    seconds = float(result.stdout.strip().splitlines()[-1])
    assert os.path.getsize(out) == size
    os.remove(out)
    return seconds


def run_app(rig, url, size):
    downloads = os.path.join(rig.home, "Downloads")
    shutil.rmtree(downloads, ignore_errors=True)
    os.makedirs(rig.home, exist_ok=True)
    app = App(rig)
    try:
        app.ready(60)
        app.wait_loaded(rig.origin_url, timeout=60)
        time.sleep(1.0)  # let start-up work settle before the idle reading
        idle = rss_kib(app.proc.pid)
        peak = [idle]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(app.proc.pid))
                time.sleep(0.02)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        final = os.path.join(downloads, "big.bin")
        started = time.monotonic()
        app.eval(f"location.href = {url!r}; return true")
        wait_until(lambda: os.path.exists(final) and os.path.getsize(final) == size and
                   not [n for n in os.listdir(downloads) if ".part" in n], timeout=600, interval=0.01,
                   what="the download to finish")
        seconds = time.monotonic() - started
        done.set()
        sampler.join()
        os.remove(final)
        return seconds, idle, peak[0]
    finally:
        app.stop()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    size = (int(sys.argv[2]) if len(sys.argv) > 2 else 1024) << 20
    tmp = tempfile.mkdtemp(prefix="quillmet-download-bench-")
    display = Display()
    bus = SessionBus()
    ca = TestCA(tmp)
    server = HttpsServer(ca)
    try:
        server.route("/", "<!DOCTYPE html><html><body>bench</body></html>")
        server.route("/big", handler=serve_big(size))
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        probe.listen(16)
        rig = BenchRig(tmp, display, bus, ca, server, probe)
        url = rig.origin_url + "big"
        curl, floor, quillmet, growth, idles, peaks = [], [], [], [], [], []
        for _ in range(runs):
            curl.append(run_curl(rig, url, size))
            if os.path.exists(FLOOR):
                floor.append(run_floor(rig, url, size))
            seconds, idle, peak = run_app(rig, url, size)
            quillmet.append(seconds)
            idles.append(idle)
            peaks.append(peak)
            growth.append(peak - idle)
        mb = size / 1e6
        c, q = statistics.median(curl), statistics.median(quillmet)
        print(f"download of {size >> 20} MiB over loopback HTTPS, {runs} runs alternating, medians")
        print(f"curl -o:   {c:.2f} s  {mb / c:.0f} MB/s   (runs: {', '.join(f'{x:.2f}' for x in curl)})")
        print(f"Quillmet:  {q:.2f} s  {mb / q:.0f} MB/s   (runs: {', '.join(f'{x:.2f}' for x in quillmet)})")
        if floor:
            f = statistics.median(floor)
            print(f"bare WebKitGTK download: {f:.2f} s  {mb / f:.0f} MB/s   (runs: {', '.join(f'{x:.2f}' for x in floor)})")
        print(f"throughput Quillmet / curl: {c / q:.2f}x" + (f", Quillmet / bare WebKitGTK: {f / q:.2f}x" if floor else ""))
        print(f"UI process RSS: idle {statistics.median(idles) / 1024:.1f} MB, peak during the download "
              f"{statistics.median(peaks) / 1024:.1f} MB, growth {statistics.median(growth) / 1024:.1f} MB "
              f"(runs: {', '.join(f'{g / 1024:.1f}' for g in growth)})")
    finally:
        server.close()
        bus.close()
        display.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
