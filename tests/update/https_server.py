"""Scripted HTTPS server for the updater tests.

Usage: https_server.py CERT KEY ROUTES_JSON LOG_JSONL

Listens on 127.0.0.1 on a port the system picks and prints that port on
standard output. Each request reads ROUTES_JSON afresh, so a test may change
the answers between requests. A route is an object with: status, headers
(list of [name, value]), one of body / body_b64 / body_file, delay_ms (before
the answer), chunks (list of sizes, written as separate writes) with
chunk_delay_ms between them, chunked (true: chunked transfer coding, no
Content-Length) and content_length (a text sent as is, or null for none),
endless (true: the body, chunked, repeated until the client goes away).
Every request is appended to LOG_JSONL as {"path", "headers"}.
"""

import base64
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import threading
import time

CERT, KEY, ROUTES, LOG = sys.argv[1:5]
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(LOG, "a") as log:
            log.write(json.dumps({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        with open(ROUTES) as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        time.sleep(route.get("delay_ms", 0) / 1000.0)

        if "body_file" in route:
            size = os.path.getsize(route["body_file"])
            body = None
        else:
            if "body_b64" in route:
                body = base64.b64decode(route["body_b64"])
            else:
                body = route.get("body", "").encode()
            size = len(body)

        self.send_response_only(route.get("status", 200), route.get("reason"))
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        endless = route.get("endless", False)
        chunked = route.get("chunked", False) or endless
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif "content_length" in route:
            if route["content_length"] is not None:
                self.send_header("Content-Length", route["content_length"])
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()

        def write(data):
            if not data:
                return
            if chunked:
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
            else:
                self.wfile.write(data)
            self.wfile.flush()

        if endless:
            block = body * max(1, (1 << 20) // max(1, len(body)))
            try:
                while True:
                    write(block)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                self.close_connection = True
                return
        if body is None:
            with open(route["body_file"], "rb") as f:
                while True:
                    block = f.read(1 << 20)
                    if not block:
                        break
                    write(block)
        elif "chunks" in route:
            at = 0
            for i, n in enumerate(route["chunks"]):
                if i:
                    time.sleep(route.get("chunk_delay_ms", 0) / 1000.0)
                write(body[at:at + n])
                at += n
            write(body[at:])
        else:
            write(body)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
