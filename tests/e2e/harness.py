"""Real parts for end-to-end tests: an X server with a window manager, a
private session bus, a test CA with loopback HTTPS servers, and the
application built with the rig's configuration, read through its control
socket."""

import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

E2E_APP = os.environ.get("QUILLMET_E2E_APP", "")
SOURCE_DIR = os.environ.get("QUILLMET_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))


def wait_until(predicate, timeout=15.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last value: {last!r})")


def refusing_port(test):
    """A loopback port that refuses every connection while `test` runs: bound,
    so no other process can take it, but never listening."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    test.addCleanup(s.close)
    return s.getsockname()[1]


def listen_queue_length(port):
    """The accept queue of the loopback listener on `port`, as the kernel counts it."""
    with open("/proc/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return int(queues.split(":")[1], 16)
    return None


def unanswered_port(test):
    """A loopback port whose connection attempts get no answer while `test`
    runs: a listener with no backlog whose one queue place is taken, so the
    kernel drops every further SYN."""
    sink = socket.socket()
    sink.bind(("127.0.0.1", 0))
    sink.listen(0)
    test.addCleanup(sink.close)
    port = sink.getsockname()[1]
    filler = socket.create_connection(("127.0.0.1", port), timeout=5)
    test.addCleanup(filler.close)
    wait_until(lambda: (listen_queue_length(port) or 0) >= 1, timeout=5, interval=0.01, what="a full accept queue")
    return port


def connection_attempts(port):
    """Local ends of the connection attempts to loopback `port` that are
    still waiting for an answer (SYN sent)."""
    with open("/proc/net/tcp") as table:
        return {fields[1] for fields in (line.split() for line in list(table)[1:])
                if fields[3] == "02" and int(fields[2].split(":")[1], 16) == port}


class AttemptWatch:
    """Watches the kernel's table for connection attempts to loopback `port`
    that wait for an answer: when the first appeared and when it was given
    up (closed by its owner), to the table's resolution of a few ms."""

    def __init__(self, test, port):
        self.port = port
        self.started = None
        self.ended = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)
        self._thread.start()
        test.addCleanup(self.close)

    def _poll(self):
        while not self._stop.is_set():
            now = time.monotonic()
            waiting = connection_attempts(self.port)
            if waiting and self.started is None:
                self.started = now
            elif not waiting and self.started is not None and self.ended is None:
                self.ended = now
            self._stop.wait(0.003)

    def close(self):
        self._stop.set()
        self._thread.join(5)


class Display:
    """Xvfb on a display of its own, with openbox so that maximizing is real."""

    def __init__(self, width=1600, height=1200, window_manager=True):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        self.name = ":" + number.decode().strip()
        self.wm = None
        if window_manager:
            self._start_window_manager()

    def _start_window_manager(self):
        # On a loaded machine openbox can take long to take the screen, or exit
        # before it has: it gets time, and another start when it has gone.
        complaints = []
        for _ in range(3):
            log = tempfile.TemporaryFile()
            self.wm = subprocess.Popen(["openbox"], env=self.env(), stdout=subprocess.DEVNULL, stderr=log)
            try:
                wait_until(lambda: self._wm_ready() or self.wm.poll() is not None, timeout=60, interval=0.2,
                           what="window manager")
            except AssertionError:
                pass
            if self._wm_ready():
                log.close()
                return
            if self.wm.poll() is None:
                self.wm.kill()
            self.wm.wait()
            log.seek(0)
            complaints.append(log.read().decode(errors="replace").strip()[-300:] or f"exit {self.wm.returncode}")
            log.close()
        raise AssertionError(f"the window manager did not start: {complaints}")

    def _wm_ready(self):
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(),
                             capture_output=True, text=True)
        return "window id" in out.stdout

    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.name
        return env

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *map(str, args)], env=self.env(), capture_output=True, text=True,
                              check=False).stdout.strip()

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=False)

    def close(self):
        for proc in (self.wm, self.xvfb):
            if proc:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()


class SessionBus:
    def __init__(self, address=None):
        # A path of its own when given: an abstract socket is not seen from another network namespace.
        extra = [f"--address={address}"] if address else []
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


class TestCA:
    """A CA made now, and a server certificate it signed for the loopback names."""

    def __init__(self, directory):
        self.dir = directory
        self.ca_key = os.path.join(directory, "ca.key")
        self.ca_cert = os.path.join(directory, "ca.pem")
        self.key = os.path.join(directory, "server.key")
        self.cert = os.path.join(directory, "server.pem")
        run = lambda *a: subprocess.run(list(a), check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Quillmet Test CA",
            "-keyout", self.ca_key, "-out", self.ca_cert, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        csr = os.path.join(directory, "server.csr")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", self.key,
            "-out", csr)
        ext = os.path.join(directory, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key, "-CAcreateserial",
            "-days", "2", "-out", self.cert, "-extfile", ext)


def peak_rss_mb(pid):
    """The process's peak resident memory (VmHWM), in MiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    return 0


def send_page(request, body, headers=None):
    """Answers `request` with the page `body`, its length given, from a
    route's own handler (one that waits or stalls before it answers)."""
    data = body.encode() if isinstance(body, str) else body
    request.send_response(200)
    for name, value in (headers or {"Content-Type": "text/html; charset=utf-8"}).items():
        request.send_header(name, value)
    request.send_header("Content-Length", str(len(data)))
    request.end_headers()
    request.wfile.write(data)


def hold_route(test, servers, path, body):
    """Routes `path` of each of `servers` to a page that is sent only once the
    returned `release` is set (or the test ends); `requested` is set when it is
    first asked for."""
    requested, release = threading.Event(), threading.Event()
    test.addCleanup(release.set)

    def held(handler):
        requested.set()
        release.wait(60)
        send_page(handler, body)
    for server in servers:
        server.route(path, handler=held)
    return requested, release


class Route:
    def __init__(self, body=b"", status=200, headers=None, handler=None):
        self.body = body.encode() if isinstance(body, str) else body
        self.status = status
        self.headers = headers or {"Content-Type": "text/html; charset=utf-8"}
        self.handler = handler


class HttpsServer:
    """A loopback HTTPS server on a port of its own, answering from a route table
    and recording every request."""

    def __init__(self, ca, host="127.0.0.1", tls=True, port=0):
        self.routes = {}
        self.requests = []
        self.reports = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                path = self.path.split("?")[0]
                owner.requests.append({"method": self.command, "path": self.path, "headers": dict(self.headers),
                                       "body": body})
                if path == "/report":
                    try:
                        owner.reports.append(json.loads(body or b"null"))
                    except ValueError:
                        owner.reports.append(body)
                    self.send_response(204)
                    self.send_header("Access-Control-Allow-Origin", "*")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                route = owner.routes.get(path)
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if route.handler:
                    route.handler(self)
                    return
                self.send_response(route.status)
                for name, value in route.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(route.body)))
                self.end_headers()
                self.wfile.write(route.body)

            do_GET = _serve
            do_POST = _serve

        self.httpd = ThreadingHTTPServer((host, port), Handler)
        self.httpd.daemon_threads = True
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(ca.cert, ca.key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def route(self, path, body="", **kw):
        self.routes[path] = Route(body, **kw)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class ClosingListener:
    """Accepts every connection and closes it at once, noting when each came."""

    def __init__(self, port=0):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", port))
        self.socket.listen(64)
        self.port = self.socket.getsockname()[1]
        self.times = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return
            self.times.append(time.monotonic())
            conn.close()

    def attempts(self):
        # One attempt opens more than one connection (a check, then the load): those within a second are one.
        bursts = []
        for t in list(self.times):
            if not bursts or t - bursts[-1][-1] > 1.0:
                bursts.append([t])
            else:
                bursts[-1].append(t)
        return [b[0] for b in bursts]

    def close(self):
        # Shut down first: a close alone leaves the thread blocked in accept holding the port.
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()


def report_script(expression):
    """A page script that reports `expression` to the server once loaded."""
    return ("<script>window.addEventListener('load', () => setTimeout(() => {"
            f"fetch('/report', {{method: 'POST', body: JSON.stringify({expression})}});"
            "}, 50));</script>")


def control_request(path, payload, timeout=30):
    """One request to the control socket at `path` and its answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((json.dumps(payload) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


class App:
    """The application under test, started with the rig's configuration."""

    def __init__(self, rig, args=(), settings=None, env=None, binary=None, cwd=None, prefix=()):
        self.rig = rig
        self.control = os.path.join(rig.tmp, f"control-{time.monotonic_ns()}.sock")
        config = {
            "web_origin": rig.origin_url if rig.origin else f"https://localhost:{rig.refused_port}/",
            "update_endpoint": rig.update_endpoint,
            "update_pubkey": rig.update_pubkey,
            "update_ca_bundle": rig.ca.ca_cert,
            "probe_address": rig.probe_address,
            "build_code": "0123abcd",
            "webview_trusted_cert": rig.ca.cert,
        }
        config.update(settings or {})
        settings_path = os.path.join(rig.tmp, f"settings-{time.monotonic_ns()}.json")
        with open(settings_path, "w") as f:
            json.dump(config, f)
        full_env = rig.env()
        full_env["QUILLMET_E2E_SETTINGS"] = settings_path
        full_env["QUILLMET_E2E_CONTROL"] = self.control
        full_env.update(env or {})
        self.stdout_path = os.path.join(rig.tmp, f"stdout-{time.monotonic_ns()}.txt")
        self.stderr_path = os.path.join(rig.tmp, f"stderr-{time.monotonic_ns()}.txt")
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.started = time.monotonic()
        # `prefix` runs the program through another (ip netns exec …), which execs it in its own place.
        self.proc = subprocess.Popen([*prefix, binary or E2E_APP, *args], env=full_env, stdout=self._out, stderr=self._err,
                                     cwd=cwd or rig.tmp)

    def request(self, payload, timeout=30):
        return control_request(self.control, payload, timeout)

    def ready(self, timeout=20):
        wait_until(lambda: self.proc.poll() is None and os.path.exists(self.control) or self.proc.poll() is not None,
                   timeout, what="control socket")
        if self.proc.poll() is not None:
            raise AssertionError(f"app exited with {self.proc.returncode}: {self.stderr()}")
        return self

    def state(self):
        return self.request({"op": "state"})

    def eval(self, body):
        """Runs `body` as an async function body in the page; returns its value."""
        reply = self.request({"op": "eval", "script": body})
        if "error" in reply:
            raise AssertionError(f"eval failed: {reply['error']}")
        return reply["value"]

    def wait_loaded(self, url_prefix, timeout=45):
        def loaded():
            try:
                state = self.state()
                page = self.eval("return [location.href, document.readyState]")
                return state.get("url", "").startswith(url_prefix) and page[0].startswith(url_prefix) and \
                    page[1] == "complete" and state
            except (OSError, ValueError, AssertionError):
                return False
        return wait_until(loaded, timeout, what=f"page {url_prefix}")

    def web_events(self, since=0):
        """What WebKit asked of the window from event number `since` on, and the next number."""
        reply = self.request({"op": "web_events", "since": since})
        return reply["events"], reply["next"]

    def wait_web_event(self, predicate, since=0, timeout=15, what="web event"):
        """The first event from number `since` on for which `predicate` holds."""
        def found():
            events, _ = self.web_events(since)
            return next((e for e in events if predicate(e)), None)
        return wait_until(found, timeout, what=what)

    def stdout(self):
        self._out.flush()
        with open(self.stdout_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        self._err.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def window_id(self):
        return wait_until(lambda: self.rig.display.xdotool("search", "--sync", "--onlyvisible", "--pid",
                                                           self.proc.pid).split("\n")[-1], what="X window")

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("app did not exit")

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.request({"op": "close"}, timeout=5)
                self.proc.wait(5)
            except (OSError, ValueError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(5)
        self._out.close()
        self._err.close()


class Rig(unittest.TestCase):
    """Per test: a display, a bus, a CA, an origin server and a home of its own."""

    origin = True
    window_manager = True

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quillmet-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.display = Display(window_manager=self.window_manager)
        self.addCleanup(self.display.close)
        self.bus = SessionBus()
        self.addCleanup(self.bus.close)
        self.ca = TestCA(self.tmp)
        self.server = HttpsServer(self.ca) if self.origin else None
        if self.server:
            self.addCleanup(self.server.close)
        self.origin_url = f"https://127.0.0.1:{self.server.port}/" if self.server else ""
        # Where nothing is served: a port held bound and never listening.
        self.refused_port = refusing_port(self)
        self.update_endpoint = f"https://localhost:{self.refused_port}/releases/latest.json"
        self.update_pubkey = ""
        # A listening loopback socket stands in for the public resolver.
        self.probe = socket.socket()
        self.probe.bind(("127.0.0.1", 0))
        self.probe.listen(16)
        self.addCleanup(self.probe.close)
        self.probe_address = f"127.0.0.1:{self.probe.getsockname()[1]}"
        self.apps = []

    def env(self):
        env = self.display.env()
        env["HOME"] = self.home
        env.pop("XDG_DATA_HOME", None)
        env.pop("XDG_CACHE_HOME", None)
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("APPIMAGE", None)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        env["NO_AT_BRIDGE"] = "1"
        env["TMPDIR"] = self.tmp
        return env

    def start(self, *args, **kw):
        app = App(self, args, **kw)
        self.apps.append(app)
        self.addCleanup(app.stop)
        return app
