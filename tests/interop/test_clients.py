"""Real Telnet clients against kxserver, driven by expect: the system's telnet,
busybox telnet and telnet-ssl (inside TLS, on the TLS listener) each sign
up, chat in the teleconference and log off. libtelnet's telnet-client, in a
pseudo-terminal, shows every text the sysop sends to a caller at a prompt:
it refuses BINARY, so what it gets is text mode, and it prints nothing after
a NUL of what it reads.

Run as a script with a class name (Telnet, Busybox, Mixed, TelnetSsl,
TlsMixed, Libtelnet) to run that class alone; it exits 77 when every test
was skipped because a client is absent."""

import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "integration"))

from kxharness import ROOT, TIMEOUT, Server, deadline_in  # noqa: E402

CHAT = os.path.join(HERE, "chat.exp")
KXCTL = os.environ.get("KXCTL") or os.path.join(ROOT, "build", "release", "kxctl")


def have(kind):
    if kind in ("telnet", "telnet-ssl"):
        return shutil.which(kind) is not None
    if shutil.which("busybox") is None:
        return False
    r = subprocess.run(["busybox", "--list"], capture_output=True, text=True, timeout=TIMEOUT)
    return "telnet" in r.stdout.split()


class Chat(unittest.TestCase):
    def chat(self, kind1, kind2):
        for kind in (kind1, kind2):
            if not have(kind):
                self.skipTest("%s telnet client is not installed" % kind)
        self.assertIsNotNone(shutil.which("expect"), "expect is not installed (tools/deps)")
        srv = Server(settings={"credits_per_minute": 0})
        self.addCleanup(srv.cleanup)
        srv.start()
        uid1, uid2 = kind1.replace("-", "") + "one", kind2.replace("-", "") + "two"
        r = subprocess.run(
            ["expect", CHAT, str(srv.port), kind1, kind2, uid1, uid2, "sesame77",
             str(srv.tls_port), srv.cert_path()],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=10 * TIMEOUT,
        )
        self.assertEqual(
            r.returncode, 0, (r.stdout + r.stderr).decode("utf-8", "replace")[-4000:]
        )
        for uid in (uid1, uid2):
            srv.wait_console("USER LOGON VIA TELNET", r"User-ID: %s, from 127\.0\.0\.1" % uid)
            srv.wait_console("USER LOGOFF", r"User-ID: %s, channel \d, from 127\.0\.0\.1, .*" % uid)
        self.assertEqual(srv.stop(), 0)


class Pty:
    """A client program in a raw pseudo-terminal: what it prints, as it prints it."""

    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            tty.setraw(0)  # no translation of what the client prints
            os.execvp(argv[0], argv)
        self.out = b""

    def expect(self, want):
        """Waits until the client has printed want; what came before it is dropped."""
        deadline = deadline_in()
        while want not in self.out:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("client never printed %r; it printed %r"
                                     % (want, self.out[-400:]))
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError("client ended before %r; it printed %r"
                                         % (want, self.out[-400:]))
                self.out += chunk
        self.out = self.out[self.out.index(want) + len(want):]

    def send(self, b):
        os.write(self.fd, b)

    def close(self):
        try:
            os.kill(self.pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


class Libtelnet(unittest.TestCase):
    def ctl(self, srv, *args):
        p = subprocess.run([KXCTL, "--data", srv.data, *args], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, "kxctl %s: %s%s" % (args, p.stdout, p.stderr))
        return p.stdout

    def test_sysop_texts_reach_a_caller_at_a_prompt(self):
        if shutil.which("telnet-client") is None:
            self.skipTest("libtelnet's telnet-client is not installed")
        srv = Server(settings={"credits_per_minute": 0})
        self.addCleanup(srv.cleanup)
        srv.start()
        c = Pty(["telnet-client", "127.0.0.1", str(srv.port)])
        self.addCleanup(c.close)
        prompt = srv.host("KXUIDP")
        c.expect(prompt)
        c.send(b"bo")  # half typed
        c.expect(b"bo")
        # Each text is shown whole, then the prompt and the half-typed line again.
        self.ctl(srv, "broadcast", "hello", "there")
        c.expect(srv.host("KXSYSMSG", "hello there") + prompt + b"bo")
        self.ctl(srv, "shutdown", "5m")
        c.expect(srv.host("KXSHUTIN", "5 minutes") + prompt + b"bo")
        self.ctl(srv, "shutdown", "cancel")
        c.expect(srv.host("KXSHUTCAN") + prompt + b"bo")
        chan = re.search(r"^\s*(\d+)\s+logging on", self.ctl(srv, "who"), re.M).group(1)
        self.ctl(srv, "kick", chan, "time", "for", "bed")
        c.expect(srv.host("KXSYSMSG", "time for bed") + srv.host("KXKICK"))
        self.assertEqual(srv.stop(), 0)


class Telnet(Chat):
    def test_two_telnet_clients(self):
        self.chat("telnet", "telnet")


class Busybox(Chat):
    def test_two_busybox_clients(self):
        self.chat("busybox", "busybox")


class Mixed(Chat):
    def test_telnet_and_busybox(self):
        self.chat("telnet", "busybox")


class TelnetSsl(Chat):
    def test_two_telnet_ssl_clients(self):
        self.chat("telnet-ssl", "telnet-ssl")


class TlsMixed(Chat):
    def test_telnet_ssl_and_telnet(self):
        self.chat("telnet-ssl", "telnet")


if __name__ == "__main__":
    names = sys.argv[1:]
    loader = unittest.defaultTestLoader
    module = sys.modules[__name__]
    suite = (
        loader.loadTestsFromNames(names, module) if names else loader.loadTestsFromModule(module)
    )
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)
