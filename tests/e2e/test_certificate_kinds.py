"""Certificates that are refused, each for its own reason: the failure page
tells a wrong clock (expired, not yet valid) from what cannot be bypassed.
The certificates are made now; the test CA is the only root the web view
trusts (bound over the system's bundle in a mount namespace of its own)."""

import datetime
import ipaddress
import os
import ssl
import sys
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(__file__))
from harness import Rig  # noqa: E402

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
except ImportError:  # pragma: no cover
    x509 = None

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


class Certificates:
    def __init__(self, directory):
        self.dir = directory
        self.ca_key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.ca = (x509.CertificateBuilder().subject_name(name("Quillmet Dates CA")).issuer_name(name("Quillmet Dates CA"))
                   .public_key(self.ca_key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=3650))
                   .not_valid_after(now + datetime.timedelta(days=3650))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .sign(self.ca_key, hashes.SHA256()))
        self.ca_path = os.path.join(directory, "dates-ca.pem")
        with open(self.ca_path, "wb") as f:
            f.write(self.ca.public_bytes(serialization.Encoding.PEM))

    def server(self, label, not_before, not_after, host="127.0.0.1"):
        """A key and certificate file pair for `host`, valid between the two dates."""
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name(host)).issuer_name(self.ca.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(not_before).not_valid_after(not_after)
                .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(host))]
                                                           if host[0].isdigit() else [x509.DNSName(host)]),
                               critical=False)
                .sign(self.ca_key, hashes.SHA256()))
        path = os.path.join(self.dir, f"{label}.pem")
        with open(path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        return path


class Origin:
    """An HTTPS origin on loopback presenting `chain`."""

    def __init__(self, chain):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!DOCTYPE html><title>Origin</title>origin"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(chain)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@unittest.skipUnless(x509 is not None and os.geteuid() == 0 and os.path.exists(SYSTEM_BUNDLE),
                     "needs python3-cryptography, root and the system's CA bundle")
class CertificateKinds(Rig):
    def test_a_wrong_clock_is_told_apart_from_what_cannot_be_bypassed(self):
        certs = Certificates(self.tmp)
        now = datetime.datetime.now(datetime.timezone.utc)
        day = datetime.timedelta(days=1)
        cases = [
            ("expired", certs.server("expired", now - 30 * day, now - day), "certificate-date", "date and time"),
            ("not yet valid", certs.server("future", now + day, now + 30 * day), "certificate-date",
             "date and time"),
            ("another host", certs.server("other", now - day, now + 30 * day, host="127.0.0.2"), "certificate",
             "cannot be bypassed"),
        ]
        # Only the test CA is trusted, in this process's view of the files alone.
        trust = ["unshare", "-m", "sh", "-c", f'mount --bind "$0" {SYSTEM_BUNDLE} && exec "$@"', certs.ca_path]
        for label, chain, slug, says in cases:
            with self.subTest(label):
                origin = Origin(chain)
                self.addCleanup(origin.close)
                app = self.start(settings={"web_origin": origin.url, "webview_trusted_hosts": "localhost"},
                                 prefix=trust).ready()
                app.wait_loaded(f"recovery://localhost/failed/{slug}?")
                text = app.eval("return document.querySelector('p').textContent")
                self.assertIn(says, text)
                self.assertEqual(app.eval("return document.querySelector('h1').textContent"),
                                 "The connection is not secure")
                app.stop()


if __name__ == "__main__":
    unittest.main()
