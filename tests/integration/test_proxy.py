"""Callers behind a balancer: the PROXY header (versions 1 and 2) gives the
caller's real address to the module, the logs and the per-address limits;
a header from anyone but a balancer, a malformed or late one, or one where
none is expected, ends the call before a byte reaches the module."""

import os
import re
import socket
import struct
import subprocess
import time
import unittest

import kxharness as kx
import multihost as mh

SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def v1(src, dst="127.0.0.1", sport=40000, dport=2323, proto="TCP4"):
    return ("PROXY %s %s %s %d %d\r\n" % (proto, src, dst, sport, dport)).encode()


def v2(src, sport=40000, cmd=0x21, fam=0x11, body=None):
    if body is None:
        body = socket.inet_aton(src) + socket.inet_aton("127.0.0.1") + struct.pack("!HH", sport, 2323)
    return SIG + bytes([cmd, fam]) + struct.pack("!H", len(body)) + body


def stats_of(srv):
    """kxctl stats of a running server, {figure: value}."""
    kxctl = os.environ.get("KXCTL") or os.path.join(kx.ROOT, "build", "release", "kxctl")
    p = subprocess.run([kxctl, "--data", srv.data, "stats"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=kx.TIMEOUT)
    assert p.returncode == 0, p.stderr
    return {k.strip(): v.strip() for k, _, v in (l.partition(":") for l in p.stdout.splitlines())}


class BehindHAProxy(unittest.TestCase):
    """A real HAProxy in front of one kxserver."""

    def hosts(self, proxy, **settings):
        h = mh.Hosts(1, proxy=proxy, settings=settings)
        self.addCleanup(h.cleanup)
        return h.start()

    def test_the_callers_address_reaches_module_logs_and_audit(self):
        for mode, source in (("v1", "127.0.0.5"), ("v2", "127.0.0.6")):
            with self.subTest(mode=mode):
                h = self.hosts(mode)
                srv = h[0]
                c = h.connect(source=source)
                kx.signup(srv, c, "ann", "secret77")
                kx.logoff(srv, c, "ann")
                c = h.connect(source=source)
                kx.logon(srv, c, "ann", "secret77")
                addr = re.escape(source)
                srv.wait_console("NEW USER", r"User-ID: ann, from " + addr)
                # The module's own line, from inet_ntoa of the channel's address.
                srv.wait_console("USER LOGON VIA TELNET", r"User-ID: ann, from " + addr)
                kx.logoff(srv, c, "ann")
                srv.wait_log("audit.log", lambda ls: any(
                    re.match(r"channel \d+, ann, from %s: " % addr, l) for l in ls))
                self.assertFalse([l for l in srv.log("audit.log") + srv.log("console.log")
                                  if "from 127.0.0.1" in l])

    def test_limits_count_by_the_callers_address(self):
        h = self.hosts("v2", max_calls_per_addr=1, guess_limit=1)
        srv = h[0]
        a = h.connect(source="127.0.0.5")
        a.expect(srv.host("KXUIDP"))
        b = h.connect(source="127.0.0.5")
        self.assertEqual(b.read_eof(), srv.mod("TNTRJ3", 64))
        srv.wait_console("TCP/IP SERVICE",
                         r"Telnet: call from 127\.0\.0\.5 refused: too many calls from this address")
        other = h.connect(source="127.0.0.6")
        kx.signup(srv, other, "bob", "secret77")

        # One wrong password blocks the guesser's address, not the balancer's.
        a.line("bob")
        a.expect(srv.host("KXPWP"))
        a.line("wrong77x")
        a.expect(srv.host("KXBLOCKED", "15 minutes"))
        a.read_eof()
        srv.wait_console("ADDRESS BLOCKED", r"127\.0\.0\.5: 1 failed log-ons within .*")
        # Its next call is refused at accept, by the caller's address.
        g = h.connect(source="127.0.0.5")
        self.assertEqual(g.read_eof(), b"")
        srv.wait_console("BANNED CALL REFUSED", r"call from 127\.0\.0\.5 refused: blocked .*")
        kx.signup(srv, h.connect(source="127.0.0.7"), "cat", "secret77")


class Headers(kx.ServerTest):
    """A listener marked for the PROXY protocol, its headers written by the
    test as a balancer on 127.0.0.1 would."""

    settings = {"proxy_protocol": "Telnet", "proxy_from": "127.0.0.0/31 10.9.9.9",
                "proxy_timeout": 1}

    def call(self, header, source=None):
        c = self.srv.connect(source=source)
        if header:
            c.send(header)
        return c

    def test_good_headers_give_the_address_and_keep_the_bytes_after_them(self):
        srv = self.srv
        cases = [
            ("v1", v1("192.0.2.10"), "192.0.2.10"),
            ("v2", v2("192.0.2.11"), "192.0.2.11"),
            ("v2 with an extension", v2("x", body=socket.inet_aton("192.0.2.12")
                                        + socket.inet_aton("127.0.0.1") + struct.pack("!HH", 1, 2)
                                        + b"\x04\x00\x02ab"), "192.0.2.12"),
            ("v1 TCP6, IPv4-mapped", v1("::ffff:192.0.2.13", "::ffff:127.0.0.1", proto="TCP6"),
             "192.0.2.13"),
            ("v2 LOCAL: the balancer's own call", v2("x", cmd=0x20, fam=0, body=b""), "127.0.0.1"),
            ("v1 UNKNOWN", b"PROXY UNKNOWN\r\n", "127.0.0.1"),
        ]
        for n, (name, header, addr) in enumerate(cases):
            with self.subTest(name=name):
                uid = "user%d" % n
                # The header and the caller's first line in one segment: the
                # line reaches the host as typed.
                c = self.call(header + b"NEW\r\n")
                c.expect(srv.host("KXUIDP"))
                c.expect(srv.host("KXNEWIDP"))
                for line in (uid, "secret77", "secret77"):
                    c.line(line)
                c.expect(srv.host("KXSIGNED", uid))
                srv.wait_console("NEW USER", r"User-ID: %s, from %s" % (uid, re.escape(addr)))
                c.close()

    def test_a_header_in_pieces_is_read_whole(self):
        srv = self.srv
        for name, header in (("v1", v1("192.0.2.20")), ("v2", v2("192.0.2.21"))):
            with self.subTest(name=name):
                c = self.call(None)
                # Piece by piece, each its own segment (TCP_NODELAY); nothing
                # is answered before the header is whole.
                for i in range(0, len(header), 5):
                    c.send(header[i:i + 5])
                    time.sleep(0.01)
                    if i + 5 < len(header):
                        c.drain()
                        self.assertEqual(bytes(c.raw), b"")
                c.expect(srv.host("KXUIDP"))
                c.line("NEW")
                c.expect(srv.host("KXNEWIDP"))
                c.close()

    def test_calls_without_a_good_header_end_unseen_by_the_module(self):
        srv = self.srv
        big = v2("x", cmd=0x20, fam=0, body=b"\0" * 2100)
        cases = [
            # (what, bytes, source, console detail after "call from ADDR ")
            ("Telnet bytes", b"\xff\xfd\x03", None, r"ended: bad PROXY header: not a PROXY header"),
            ("typed text", b"hello\r\n", None, r"ended: bad PROXY header: not a PROXY header"),
            ("v1 bad address", v1("192.0.2.300"), None,
             r"ended: bad PROXY header: version 1 TCP4 address not IPv4"),
            ("v1 too long", b"PROXY UNKNOWN " + b"x" * 100, None,
             r"ended: bad PROXY header: version 1 line longer than 107 bytes"),
            ("v2 bad version", SIG + b"\x31\x11\x00\x0c" + b"\0" * 12, None,
             r"ended: bad PROXY header: version 2 signature with another version"),
            ("v2 too long", big, None,
             r"ended: bad PROXY header: version 2 header longer than 2048 bytes"),
            ("v2 IPv6 caller", v2("x", fam=0x21, body=socket.inet_pton(socket.AF_INET6, "2001:db8::7")
                                  + b"\0" * 16 + b"\0\1\0\2"), None,
             r"ended: the caller's address 2001:db8::7 is IPv6, which a channel cannot hold"),
            ("half a header, then nothing", v1("192.0.2.30")[:20], None,
             r"ended: no complete PROXY header within 1 s"),
            ("nothing at all", b"", None, r"ended: no complete PROXY header within 1 s"),
            ("half a header, then the close", v2("192.0.2.31")[:14], "close",
             r"ended: closed within its PROXY header"),
            ("a good header from a non-balancer", v1("192.0.2.32"), "127.0.0.2",
             r"refused: not a balancer in proxy_from"),
        ]
        for what, data, how, detail in cases:
            with self.subTest(what=what):
                source = how if how and how[0].isdigit() else None
                c = self.call(data, source=source)
                if how == "close":
                    c.sock.shutdown(socket.SHUT_WR)
                # Not even the opening negotiation: admission never ran.
                self.assertEqual(c.read_eof(), b"")
                srv.wait_console("TCP/IP SERVICE", r"Telnet: call from %s %s"
                                 % (re.escape(source or kx.PEER), detail))
        # A probe that connects and closes without a byte leaves no line.
        lines = len(srv.console())
        p = self.call(b"")
        p.close()
        c = self.call(v1("192.0.2.33"))
        c.expect(srv.host("KXUIDP"))
        self.assertEqual([l for l in srv.console()[lines:] if l[0] == "TCP/IP SERVICE"], [])
        self.assertFalse([l for l in srv.console() if l[0] in ("NEW USER", "USER LOGON VIA TELNET")])
        # The sysop's figures count them by reason; the probe is not among them.
        stats = stats_of(srv)
        self.assertEqual(stats["refused (not from a balancer)"], "1", stats)
        self.assertEqual(stats["refused (no good PROXY header)"], str(len(cases) - 1), stats)
        self.stop()


class PlainListener(kx.ServerTest):
    def test_a_header_where_none_is_expected_ends_the_call(self):
        srv = self.srv
        for name, header in (("v1", v1("192.0.2.40")), ("v2", v2("192.0.2.41"))):
            with self.subTest(name=name):
                c = srv.connect()
                c.expect(srv.host("KXUIDP"))
                c.send(header + b"NEW\r\n")
                c.read_eof()
                # The header never reached the host as a User-ID.
                self.assertNotIn(srv.host("KXPWP"), bytes(c.data))
                self.assertNotIn(srv.host("KXNEWIDP"), bytes(c.data))
                srv.wait_console("TCP/IP SERVICE", r"Telnet: call from 127\.0\.0\.1 on channel \d+ "
                                 r"ended: a PROXY header on a listener not in proxy_protocol")
        # A caller whose first bytes are Telnet goes on as ever.
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        c.send(kx.TYPICAL)
        c.line("NEW")
        c.expect(srv.host("KXNEWIDP"))
        self.assertEqual(stats_of(srv)["refused (no good PROXY header)"], "2")
        self.stop()


class Settings(unittest.TestCase):
    def test_check_names_a_bad_proxy_setting(self):
        cases = [
            ({"proxy_protocol": "Telnet"}, r"proxy_protocol: needs proxy_from, the balancers' addresses"),
            ({"proxy_protocol": "Telnet", "proxy_from": "127.0.0.1 10.0.0.0/33"},
             r'proxy_from: "10\.0\.0\.0/33" is not an IPv4 address or address/prefix'),
            ({"proxy_from": "balancer.example"},
             r'proxy_from: "balancer\.example" is not an IPv4 address or address/prefix'),
            ({"proxy_timeout": 0}, r"proxy_timeout: value 0 is out of range 1 to 60"),
        ]
        for settings, message in cases:
            with self.subTest(settings=settings):
                srv = kx.Server(settings=settings)
                self.addCleanup(srv.cleanup)
                rc, err, _ = srv.run("--check")
                self.assertEqual(rc, 2, err)
                self.assertRegex(err[-1], r"kxserver\.toml:\d+: " + message)


if __name__ == "__main__":
    unittest.main()
