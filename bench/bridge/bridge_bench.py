"""Round trip of a page-bridge call (page -> native -> page) in Quillmet, for
`greet` and for a granted component command, beside a bare WebKit script
message with reply (the floor). Sequential latency p50/p99 and calls per
second with many calls in flight. Then a page that floods the bridge with
100,000 calls: how long a key press takes to reach the page while the flood
is answered, beside the same with no flood, and the process's peak memory.
Prints figures and ratios; exits 0.

  /usr/bin/python3 bench/bridge/bridge_bench.py [sequential_calls] [in_flight]
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from harness import Display, HttpsServer, SessionBus, TestCA, control_request, peak_rss_mb, wait_until  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "startup"))
from startup_bench import write_settings  # noqa: E402

BUILD = os.environ.get("QUILLMET_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
APP = os.environ.get("QUILLMET_E2E_APP", os.path.join(BUILD, "tests", "e2e", "quillmet-e2e"))
FLOOR = os.path.join(BUILD, "bench", "bridge", "bridge_floor")

PAGE = """<!DOCTYPE html><html><body><script>
const SEQUENTIAL = %d, IN_FLIGHT = %d;
const bridge = window.__QUILLMET__;
const calls = bridge ? {
  greet: () => bridge.core.invoke('greet', {name: 'bench'}),
  component: () => bridge.core.invoke('plugin:app|version'),
} : {
  floor: () => window.webkit.messageHandlers.floor.postMessage('{"cmd":"greet","args":{"name":"bench"}}'),
};
async function measure(call) {
  for (let i = 0; i < 200; i++) await call();
  // The page's clock is coarse (1 ms), so latency is taken per batch of 50
  // sequential calls; p50/p99 are over the batches' mean call times.
  const times = [];
  for (let b = 0; b < SEQUENTIAL / 50; b++) {
    const t = performance.now();
    for (let i = 0; i < 50; i++) await call();
    times.push((performance.now() - t) / 50);
  }
  times.sort((a, b) => a - b);
  const t = performance.now();
  await Promise.all(Array.from({length: IN_FLIGHT}, () => call()));
  const burst = performance.now() - t;
  return {p50: times[Math.floor(times.length * 0.5)] * 1000, p99: times[Math.floor(times.length * 0.99)] * 1000,
          sequentialPerSecond: 1000 / (times.reduce((a, b) => a + b, 0) / times.length),
          inFlightPerSecond: IN_FLIGHT / (burst / 1000), inFlightPerCall: burst * 1000 / IN_FLIGHT};
}
window.addEventListener('load', async () => {
  const results = {};
  for (const [name, call] of Object.entries(calls)) results[name] = await measure(call);
  fetch('/report', {method: 'POST', body: JSON.stringify(results)});
});
</script></body></html>"""


FLOOD = """<!DOCTYPE html><html><body style="margin:0"><div style="width:100vw;height:100vh"></div><script>
window.addEventListener('keydown', (e) => fetch('/key?' + e.key, {method: 'POST'}));
// 100,000 calls in a second: a batch of 1,000 every 10 ms, so that the
// page's own loop never holds its thread for long.
window.__flood = async () => {
  const invoke = window.__QUILLMET__.core.invoke;
  const t = performance.now();
  const calls = [];
  for (let batch = 0; batch < 100; batch++) {
    for (let i = 0; i < 1000; i++)
      calls.push(invoke(i % 2 ? 'plugin:window|set_title' : 'greet', {name: 'n', title: 't'}).catch(() => null));
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  const sent = performance.now() - t;
  await Promise.all(calls);
  fetch('/report', {method: 'POST', body: JSON.stringify({flood_ms: performance.now() - t, sent_ms: sent})});
};
</script></body></html>"""


def key_latencies(display, arrivals, keys, during=lambda: True):
    """Presses `keys` one at a time, 50 ms apart, while `during` holds; the
    milliseconds from each press to its arrival at the server."""
    out = []
    for key in keys:
        if not during():
            break
        sent = time.monotonic()
        display.xdotool("key", key)
        wait_until(lambda: key in arrivals, 30, interval=0.002, what=f"key {key}")
        out.append((arrivals[key] - sent) * 1000)
        time.sleep(0.05)
    return out


def flood(display, env, tmp, ca):
    server = HttpsServer(ca, tls=False)
    arrivals = {}

    def key(request):
        arrivals[request.path.split("?", 1)[1]] = time.monotonic()
        request.send_response(204)
        request.send_header("Content-Length", "0")
        request.end_headers()

    server.route("/", FLOOD)
    server.route("/key", handler=key)
    url = f"http://127.0.0.1:{server.port}/"
    control = os.path.join(tmp, "control.sock")
    flood_env = dict(env, QUILLMET_E2E_SETTINGS=write_settings(tmp, url, f"127.0.0.1:{server.port}", ca),
                     QUILLMET_E2E_CONTROL=control)
    proc = subprocess.Popen([APP], env=flood_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: os.path.exists(control), 60, what="control socket")
        wait_until(lambda: control_request(control, {"op": "eval", "script": "return document.readyState"})
                   .get("value") == "complete", 60, what="the flood page")
        window = wait_until(lambda: display.xdotool("search", "--onlyvisible", "--pid", proc.pid).split("\n")[-1],
                            60, what="window")
        display.xdotool("mousemove", "--window", window, 200, 200)
        display.xdotool("click", "1")
        idle = key_latencies(display, arrivals, "abcdefghij")
        before = peak_rss_mb(proc.pid)
        threading.Thread(target=control_request, args=(control, {"op": "eval", "script": "window.__flood(); return 1"}),
                         daemon=True).start()
        busy = key_latencies(display, arrivals, "klmnopqrstuvwxyz", during=lambda: not server.reports)
        report = wait_until(lambda: server.reports and server.reports[0], 180, interval=0.2, what="the flood's end")
        return idle, busy, report, before, peak_rss_mb(proc.pid)
    finally:
        proc.kill()
        proc.wait()
        server.close()


def run(display, bus, command, env, server, timeout=180):
    server.reports.clear()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return wait_until(lambda: server.reports and server.reports[0], timeout, interval=0.2, what="results")
    finally:
        proc.kill()
        proc.wait()


def main():
    sequential = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    in_flight = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    tmp = tempfile.mkdtemp(prefix="quillmet-bridge-bench-")
    display = Display(window_manager=False)
    bus = SessionBus()
    ca = TestCA(tmp)
    server = HttpsServer(ca, tls=False)
    server.route("/", PAGE % (sequential, in_flight))
    url = f"http://127.0.0.1:{server.port}/"
    settings = write_settings(tmp, url, f"127.0.0.1:{server.port}", ca)
    env = display.env()
    env.update(HOME=tmp, DBUS_SESSION_BUS_ADDRESS=bus.address, NO_AT_BRIDGE="1", QUILLMET_E2E_SETTINGS=settings)
    ours = run(display, bus, [APP], env, server)
    floor = run(display, bus, [FLOOR, url], env, server)["floor"]
    print(f"{'call':12} {'p50 µs':>9} {'p99 µs':>9} {'seq/s':>9} {'in flight/s':>12} {'µs/call in flight':>18}")
    for name, r in [("floor", floor), *ours.items()]:
        print(f"{name:12} {r['p50']:9.0f} {r['p99']:9.0f} {r['sequentialPerSecond']:9.0f} {r['inFlightPerSecond']:12.0f} "
              f"{r['inFlightPerCall']:18.1f}")
    for name, r in ours.items():
        print(f"{name} / floor: p50 {r['p50'] / floor['p50']:.2f}x  p99 {r['p99'] / floor['p99']:.2f}x  "
              f"in flight {r['inFlightPerCall'] / floor['inFlightPerCall']:.2f}x per call")
    idle, busy, report, before, after = flood(display, env, tmp, ca)
    median = lambda values: sorted(values)[len(values) // 2] if values else float("nan")
    print(f"flood of 100,000 calls: sent in {report['sent_ms']:.0f} ms, all answered in {report['flood_ms']:.0f} ms; "
          f"peak memory of the process {before} MB before, {after} MB after")
    print(f"key press to page, idle:   median {median(idle):.1f} ms  max {max(idle):.1f} ms  ({len(idle)} keys)")
    if busy:
        print(f"key press to page, flood:  median {median(busy):.1f} ms  max {max(busy):.1f} ms  ({len(busy)} keys)")
    else:
        print("key press to page, flood:  the flood ended before the first key")
    server.close()
    bus.close()
    display.close()


if __name__ == "__main__":
    main()
