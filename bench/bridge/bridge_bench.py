"""Round trip of a page-bridge call (page -> native -> page) in Quillmet, for
`greet` and for a granted component command, beside a bare WebKit script
message with reply (the floor). Sequential latency p50/p99 and calls per
second with many calls in flight. Prints figures and ratios; exits 0.

  /usr/bin/python3 bench/bridge/bridge_bench.py [sequential_calls] [in_flight]
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from harness import Display, HttpsServer, SessionBus, TestCA, wait_until  # noqa: E402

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
    server.close()
    bus.close()
    display.close()


if __name__ == "__main__":
    main()
