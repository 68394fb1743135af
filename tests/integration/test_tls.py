"""Telnet inside TLS: real TLS clients and plain callers meet on one server,
the certificate (self-signed when none is configured, reloaded on SIGHUP),
the protocol floor, shared limits and texts, output through a small window,
and bad input on the TLS port, each ending only its own call."""

import hashlib
import os
import re
import signal
import socket
import ssl
import subprocess
import unittest

from test_sysop import Ctl
from kxharness import (
    AO, DM, IAC, IP, OPEN_DOOR, OPENING_CMDS, PEER, Server, ServerTest, Client, TlsClient, cmd,
    enter_tele, free_port, logoff, signup,
)


def file_fingerprint(path):
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", path],
                         capture_output=True, text=True, check=True).stdout
    return out.strip().split("=", 1)[1]


def served_fingerprint(srv):
    c = TlsClient(srv.tls_port)
    try:
        der = c.sock.getpeercert(binary_form=True)
    finally:
        c.close()
    h = hashlib.sha256(der).hexdigest().upper()
    return ":".join(h[i:i + 2] for i in range(0, len(h), 2))


def make_cert(directory, name):
    """A self-signed certificate and key for 127.0.0.1, made by openssl."""
    cert, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   capture_output=True, check=True)
    return cert, key


class RealClients(ServerTest):
    settings = {"credits_per_minute": 0}

    def clients(self):
        srv = self.srv
        where = "127.0.0.1:%d" % srv.tls_port
        return [
            ("s_client", ["openssl", "s_client", "-connect", where, "-quiet",
                          "-verify_return_error", "-CAfile", srv.cert_path(),
                          "-verify_ip", "127.0.0.1"]),
            ("socat", ["socat", "STDIO", "OPENSSL-CONNECT:%s,cafile=%s,verify=1"
                       % (where, srv.cert_path())]),
        ]

    def test_tls_and_plain_callers_sign_up_log_on_and_talk(self):
        srv = self.srv
        for n, (name, argv) in enumerate(self.clients()):
            with self.subTest(client=name):
                uid, other = "tls%d" % n, "plain%d" % n
                t = srv.connect_pipe(argv)
                p = srv.connect()
                signup(srv, t, uid, "sesame77")
                signup(srv, p, other, "sesame77")
                srv.wait_console("USER LOGON VIA TELNET", r"User-ID: %s, from 127\.0\.0\.1" % uid)
                enter_tele(srv, t)
                enter_tele(srv, p)
                t.expect(srv.host("KXJOINED", other))
                t.line("over TLS")
                p.expect(srv.host("KXSAYS", uid, "over TLS"))
                p.line("in the clear")
                t.expect(srv.host("KXSAYS", other, "in the clear"))
                t.line("X")
                t.expect(srv.host("KXMENUP"))
                logoff(srv, t, uid)
                # Log-on again over TLS, with the plain caller still there.
                t = srv.connect_pipe(argv)
                t.expect(srv.host("KXUIDP"))
                t.line(uid)
                t.expect(srv.host("KXPWP"))
                t.line("sesame77")
                t.expect(re.compile(rb"Welcome, " + uid.encode() + rb"\."))
                t.expect(srv.host("KXMENUP"))
                logoff(srv, t, uid)
                p.line("X")
                p.expect(srv.host("KXMENUP"))
                logoff(srv, p, other)
        self.stop()


class Certificate(unittest.TestCase):
    def test_self_signed_certificate_made_once_and_shown(self):
        srv = Server()
        self.addCleanup(srv.cleanup)
        srv.start()
        cert, key = srv.cert_path(), os.path.join(srv.data, "tls-key.pem")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        fp = file_fingerprint(cert)
        srv.wait_console("TLS", r"made a self-signed certificate: .*")
        srv.wait_console("TLS", r"certificate /CN=.*, SHA-256 fingerprint " + fp)
        self.assertEqual(served_fingerprint(srv), fp)
        # The certificate names 127.0.0.1: a client that checks it accepts it.
        c = TlsClient(srv.tls_port, cafile=cert)
        c.expect(srv.host("KXUIDP"))
        c.close()
        self.assertEqual(srv.stop(), 0)
        srv.start()
        srv.wait_console("TLS", r"certificate /CN=.*, SHA-256 fingerprint " + fp)
        self.assertFalse([d for t, d in srv.console() if d.startswith("made a self-signed")])
        self.assertEqual(served_fingerprint(srv), fp)
        self.assertEqual(srv.stop(), 0)

    def test_configured_certificate_reloaded_on_sighup(self):
        srv = Server(settings={"credits_per_minute": 0})
        self.addCleanup(srv.cleanup)
        a_cert, a_key = make_cert(srv.tmp, "alpha")
        b_cert, b_key = make_cert(srv.tmp, "beta")
        toml = os.path.join(srv.conf, "kxserver.toml")
        from kxharness import set_setting
        set_setting(toml, "tls_cert", a_cert)
        set_setting(toml, "tls_key", a_key)
        srv.start()
        self.assertFalse(os.path.exists(srv.cert_path()))
        self.assertEqual(served_fingerprint(srv), file_fingerprint(a_cert))
        on_line = srv.connect_tls(cafile=a_cert)
        signup(srv, on_line, "stayer", "sesame77")

        set_setting(toml, "tls_cert", b_cert)
        set_setting(toml, "tls_key", b_key)
        srv.proc.send_signal(signal.SIGHUP)
        srv.wait_console("TLS", r"SIGHUP: certificate reloaded: /CN=beta, SHA-256 fingerprint "
                         + file_fingerprint(b_cert))
        self.assertEqual(served_fingerprint(srv), file_fingerprint(b_cert))
        # The call on line keeps its session.
        on_line.line("W")
        on_line.expect(b"stayer")

        # A key of another certificate: the one in use stays.
        set_setting(toml, "tls_key", a_key)
        srv.proc.send_signal(signal.SIGHUP)
        srv.wait_console("TLS", r"SIGHUP: certificate not reloaded: .*does not belong to the "
                         r"certificate .*; the one in use stays")
        self.assertEqual(served_fingerprint(srv), file_fingerprint(b_cert))
        logoff(srv, on_line, "stayer")
        self.assertEqual(srv.stop(), 0)

    def test_start_refused_when_tls_cannot_serve(self):
        srv = Server()
        self.addCleanup(srv.cleanup)
        holder = socket.socket()
        holder.bind((PEER, 0))
        self.addCleanup(holder.close)
        taken = holder.getsockname()[1]
        cert, key = make_cert(srv.tmp, "alpha")
        other, _ = make_cert(srv.tmp, "beta")
        toml = os.path.join(srv.conf, "kxserver.toml")
        from kxharness import set_setting
        cases = [
            ({"tls_port": taken}, 1, r"Telnet/TLS cannot listen on 127\.0\.0\.1:%d: .*" % taken),
            ({"tls_cert": other, "tls_key": key}, 2, r".*does not belong to the certificate.*"),
            ({"tls_cert": cert, "tls_key": ""}, 2, r".*give both, or neither.*"),
        ]
        for settings, status, msg in cases:
            with self.subTest(settings=settings):
                with open(toml) as f:
                    saved = f.read()
                for k, v in settings.items():
                    set_setting(toml, k, v)
                for extra in ([], ["--check"]):
                    rc, err, _ = srv.run(*extra)
                    self.assertEqual(rc, status, err)
                    self.assertTrue(any(re.fullmatch("kxserver: " + msg, l) for l in err), err)
                with open(toml, "w") as f:
                    f.write(saved)


class Protocol(ServerTest):
    def test_only_tls_1_2_and_newer_with_forward_secret_aead(self):
        srv = self.srv
        where = "127.0.0.1:%d" % srv.tls_port
        cases = [
            (["-tls1_3"], True),
            (["-tls1_2"], True),
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305"],
             True),
            (["-tls1_2", "-cipher", "AES128-GCM-SHA256:AES256-SHA"], False),  # no forward secrecy
            (["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"], False),  # no AEAD
            (["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
            (["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
        ]
        for n, (opts, ok) in enumerate(cases):
            with self.subTest(opts=opts):
                r = subprocess.run(["openssl", "s_client", "-connect", where, "-brief"] + opts,
                                   input=b"", capture_output=True, timeout=20)
                out = (r.stdout + r.stderr).decode("utf-8", "replace")
                self.assertEqual("CONNECTION ESTABLISHED" in out, ok, out)
                if not ok:
                    srv.wait_console("TLS", r"call from 127\.0\.0\.1: handshake failed: .*; "
                                     r"call ended", count=sum(1 for _, k in cases[:n + 1] if not k))
        self.stop()


class Shared(ServerTest):
    mcv = {"TNTMAX": 1}
    settings = OPEN_DOOR

    def test_tls_and_plain_calls_share_tntmax_and_texts(self):
        srv = self.srv
        a = srv.connect()
        a.expect(srv.host("KXUIDP"))
        # The refusal comes inside TLS, in the same words.
        b = srv.connect_tls()
        self.assertEqual(b.read_eof(), srv.mod("TNTFUL", 1))
        a.close()
        srv.wait_console("CALL ENDED", r"channel 0, from 127\.0\.0\.1, \d+ s: hang-up")
        c = srv.connect_tls()
        c.commands(OPENING_CMDS[-1])
        c.expect(srv.host("KXUIDP"))
        d = srv.connect()
        self.assertEqual(d.read_eof(), srv.mod("TNTFUL", 1))
        self.stop()


class HandshakeBound(ServerTest):
    settings = {"max_calls_per_addr": 2}

    def test_handshakes_from_one_address_are_bounded(self):
        srv = self.srv
        silent = [Client(srv.tls_port) for _ in range(2)]
        srv.clients.extend(silent)
        extra = Client(srv.tls_port)
        srv.clients.append(extra)
        srv.wait_console("TLS", r"call from 127\.0\.0\.1 refused: too many handshakes from this "
                         r"address")
        extra.read_eof()
        # Another address is not held up by them.
        other = srv.connect_tls(source="127.0.0.2")
        other.expect(srv.host("KXUIDP"))
        self.stop()


    def test_calls_past_the_address_limit_are_refused_inside_tls(self):
        srv = self.srv
        a = srv.connect()
        a.expect(srv.host("KXUIDP"))
        t = srv.connect_tls()
        t.expect(srv.host("KXUIDP"))
        # The limit counts plain and TLS calls together; the refusal comes inside TLS.
        c = srv.connect_tls()
        self.assertEqual(c.read_eof(), srv.mod("TNTRJ3", 64))
        srv.wait_console("TCP/IP SERVICE", r"Telnet/TLS: call from 127\.0\.0\.1 refused: too many "
                         r"calls from this address")
        t.line("NEW")
        t.expect(srv.host("KXNEWIDP"))
        self.stop()


class Banned(ServerTest, Ctl):
    def test_a_banned_address_is_turned_away_and_leaves_no_session_behind(self):
        srv = self.srv
        self.ok("ban", "127.0.9.9", "1h")
        for _ in range(3):
            c = srv.connect_tls(source="127.0.9.9")
            self.assertEqual(c.read_eof(), b"")
            # Calls after it, on the socket numbers it had, are plain ones again.
            p = srv.connect()
            p.expect(srv.host("KXUIDP"))
            p.line("NEW")
            p.expect(srv.host("KXNEWIDP"))
            p.close()
        srv.wait_console("BANNED CALL REFUSED", r"call from 127\.0\.9\.9 refused: banned .*",
                         count=3)
        self.stop()


class BehindBalancer(ServerTest):
    settings = {"proxy_protocol": "Telnet/TLS", "proxy_from": "127.0.0.1"}

    def test_proxy_header_before_the_handshake_gives_the_callers_address(self):
        srv = self.srv
        c = srv.connect_tls(preamble=b"PROXY TCP4 10.9.8.7 127.0.0.1 40000 992\r\n")
        c.expect(srv.host("KXUIDP"))
        srv.wait_console("CALL", r"channel 0, from 10\.9\.8\.7")
        # Without the header the handshake is refused: the balancer's listener takes none.
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            TlsClient(srv.tls_port)
        # The plain listener is not behind the balancer.
        p = srv.connect()
        p.expect(srv.host("KXUIDP"))
        srv.wait_console("CALL", r"channel 1, from 127\.0\.0\.1")
        self.stop()


class Output(ServerTest):
    settings = {"credits_per_minute": 0}

    def test_abort_output_is_answered_in_band(self):
        srv = self.srv
        c = srv.connect_tls()
        c.expect(srv.host("KXUIDP"))
        c.send(cmd(AO))
        c.commands((DM,))
        i = bytes(c.raw).rindex(bytes([IAC, IP]))
        self.assertEqual(bytes(c.raw[i:]), bytes([IAC, IP, IAC, DM]))
        c.line("NEW")
        c.expect(srv.host("KXNEWIDP"))
        self.stop()

    def test_output_through_a_small_window_arrives_whole_and_in_order(self):
        srv = self.srv
        r = srv.connect_tls(rcvbuf=4096)
        signup(srv, r, "reader", "sesame77")
        enter_tele(srv, r)
        w = srv.connect()
        signup(srv, w, "writer", "sesame77")
        enter_tele(srv, w)
        lines = ["line %03d " % i + "x" * 120 for i in range(300)]
        for l in lines:
            w.line(l)
        w.expect(lines[-1].encode())
        got = r.expect(srv.host("KXSAYS", "writer", lines[-1]))
        said = re.findall(rb"writer: (line \d+ x+)", got)
        self.assertEqual([s.decode() for s in said], lines)
        self.stop()


class BadInput(ServerTest):
    settings = {"credits_per_minute": 0, "tls_timeout": 2}

    def bystanders(self):
        srv = self.srv
        p = srv.connect()
        signup(srv, p, "plain", "sesame77")
        enter_tele(srv, p)
        t = srv.connect_tls()
        signup(srv, t, "secure", "sesame77")
        enter_tele(srv, t)
        return p, t

    def still_talking(self, p, t, n):
        srv = self.srv
        p.line("check %d" % n)
        t.expect(srv.host("KXSAYS", "plain", "check %d" % n))
        t.line("answer %d" % n)
        p.expect(srv.host("KXSAYS", "secure", "answer %d" % n))

    def test_each_bad_call_ends_with_a_console_line_and_others_go_on(self):
        srv = self.srv
        p, t = self.bystanders()
        handshake = r"call from 127\.0\.0\.1: handshake failed: %s; call ended"
        session = r"channel \d+, from 127\.0\.0\.1: %s; call ended"
        hello = bytes.fromhex("16030100") + b"\x05"  # a ClientHello's first bytes, then nothing

        cases = [
            ("plain Telnet bytes", lambda c: c.send(bytes([IAC, 253, 1, IAC, 251, 24]) + b"NEW\r\n"),
             handshake % r"(packet length too long|wrong version number)"),
            ("silence", lambda c: None, handshake % r"not completed within 2 s"),
            ("random bytes", lambda c: c.send(os.urandom(512)), handshake % r"(?!not completed).+"),
            ("a handshake that stalls", lambda c: c.send(hello), handshake % r"not completed within 2 s"),
        ]
        for n, (name, act, line) in enumerate(cases):
            with self.subTest(case=name):
                c = Client(srv.tls_port)
                srv.clients.append(c)
                act(c)
                srv.wait_console("TLS", line, count=sum(1 for x in cases[:n + 1] if x[2] == line))
                c.read_eof()
                self.still_talking(p, t, n)

        after = [
            ("a forged record", lambda c: c.send_raw(bytes.fromhex("1703030020") + os.urandom(32)),
             session % r"decryption failed or bad record mac"),
            ("a record that stalls", lambda c: c.send_raw(bytes.fromhex("17030300")),
             session % r"a record begun 2 s ago is unfinished"),
        ]
        for n, (name, act, line) in enumerate(after, len(cases)):
            with self.subTest(case=name):
                c = srv.connect_tls()
                c.expect(srv.host("KXUIDP"))
                act(c)
                srv.wait_console("TLS", line)
                srv.wait_console("CALL ENDED", r"channel \d+, from 127\.0\.0\.1, \d+ s: hang-up",
                                 count=n - len(cases) + 1)
                c.read_eof()
                self.still_talking(p, t, n)

        with self.subTest(case="renegotiation"):
            r = srv.connect_pipe(["openssl", "s_client", "-connect",
                                  "127.0.0.1:%d" % srv.tls_port, "-tls1_2"])
            r.expect(srv.host("KXUIDP"))
            r.send(b"R\n")
            srv.wait_console("TLS", session % "the caller asked to renegotiate, which is refused")
            r.read_eof()
            self.still_talking(p, t, 99)
        self.stop()


if __name__ == "__main__":
    unittest.main()
