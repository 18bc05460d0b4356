"""A network of the test's own: a network namespace joined to this one by a
veth pair. The application runs inside it; servers listen here, at
`host_ip`. Its link can go down and come back, and packets to chosen
addresses can be dropped (nftables), as real networks do. Root only."""

import os
import random
import secrets
import subprocess
import unittest

from harness import Rig, SessionBus


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def available():
    return os.geteuid() == 0 and all(os.path.exists(p) for p in ("/usr/sbin/ip", "/usr/sbin/nft"))


class Namespace:
    def __init__(self, test):
        tag = secrets.token_hex(3)
        self.name = f"qm25-{tag}"
        self.outer, self.inner = f"qm25-{tag}-h", f"qm25-{tag}-n"
        # A /30 no route of this machine uses yet.
        routes = run("ip", "-4", "route", "show", "table", "all").stdout
        while True:
            net = f"10.{random.randint(160, 191)}.{random.randint(0, 255)}"
            if f"{net}." not in routes:
                break
        self.host_ip, self.ns_ip = f"{net}.1", f"{net}.2"
        run("ip", "netns", "add", self.name)
        test.addCleanup(run, "ip", "netns", "del", self.name, check=False)
        run("ip", "link", "add", self.outer, "type", "veth", "peer", "name", self.inner)
        test.addCleanup(run, "ip", "link", "del", self.outer, check=False)
        run("ip", "link", "set", self.inner, "netns", self.name)
        run("ip", "addr", "add", f"{self.host_ip}/30", "dev", self.outer)
        run("ip", "link", "set", self.outer, "up")
        self.ip("addr", "add", f"{self.ns_ip}/30", "dev", self.inner)
        self.ip("link", "set", "lo", "up")
        self.link_up()
        self.nft("add", "table", "inet", "qm")
        self.nft("add", "chain", "inet", "qm", "out", "{ type filter hook output priority 0 ; }")

    def ip(self, *args):
        return run("ip", "-n", self.name, *args)

    def nft(self, *args):
        return run("ip", "netns", "exec", self.name, "nft", *args)

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def link_down(self):
        # As a cable pulled or Wi-Fi lost: the routes through the link go with it.
        self.ip("link", "set", self.inner, "down")

    def link_up(self):
        # And back, with the default route a DHCP client would set again.
        self.ip("link", "set", self.inner, "up")
        self.ip("route", "replace", "default", "via", self.host_ip)

    def drop(self, rule):
        """Drops outgoing packets that match `rule` (nft syntax, e.g. "ip daddr 1.2.3.4 tcp dport 53")."""
        self.nft("add", "rule", "inet", "qm", "out", *rule.split(), "drop")

    def flush(self):
        self.nft("flush", "chain", "inet", "qm", "out")


@unittest.skipUnless(available(), "needs root, ip and nft")
class NetnsRig(Rig):
    """The rig, with the application in a network namespace of its own."""

    def setUp(self):
        super().setUp()
        self.net = Namespace(self)
        # The bus on a path: the application in the namespace reaches it there.
        self.bus.close()
        self.bus = SessionBus(f"unix:path={self.tmp}/bus")
        self.addCleanup(self.bus.close)

    def start_in_namespace(self, **kw):
        settings = kw.pop("settings", {})
        settings.setdefault("webview_trusted_hosts", f"127.0.0.1,localhost,{self.net.host_ip}")
        return self.start(prefix=self.net.prefix(), settings=settings, **kw)
