"""Real Telnet clients against kxserver, driven by expect: the system's telnet,
busybox telnet and telnet-ssl (inside TLS, on the TLS listener) each sign
up, chat in the teleconference and log off.

Run as a script with a class name (Telnet, Busybox, Mixed, TelnetSsl,
TlsMixed) to run that class
alone; it exits 77 when every test was skipped because a client is absent."""

import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "integration"))

from kxharness import TIMEOUT, Server  # noqa: E402

CHAT = os.path.join(HERE, "chat.exp")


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
