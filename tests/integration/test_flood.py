"""Callers who misbehave do not hold up the others: one sends without ever
reading, one floods negotiations; meanwhile two users chat, and every line
reaches the other side within the bound."""

import re
import socket
import threading
import time
import unittest

from kxharness import DO, TIMEOUT, TTYPE, ServerTest, enter_tele, neg, signup

# How long a flooder goes on at most, when nobody stops it.
FLOOD_SECONDS = 3 * TIMEOUT


class Flooder(threading.Thread):
    """Sends chunk after chunk and reads nothing, until told to stop, the
    connection fails, or FLOOD_SECONDS have passed."""

    def __init__(self, sock, chunk):
        super().__init__(daemon=True)
        self.sock = sock
        self.chunk = chunk
        self.stopping = threading.Event()
        self.underway = threading.Event()  # a megabyte sent, or the socket full
        self.sent = 0

    def run(self):
        end = time.monotonic() + FLOOD_SECONDS
        self.sock.settimeout(0.2)
        while not self.stopping.is_set() and time.monotonic() < end:
            try:
                self.sent += self.sock.send(self.chunk)
            except socket.timeout:
                self.underway.set()
                continue  # the server is not reading just now: try again
            except OSError:
                break
            if self.sent >= 1 << 20:
                self.underway.set()
        self.underway.set()


class Flood(ServerTest):
    settings = {"credits_per_minute": 0}

    def test_floods_do_not_stop_a_chat(self):
        srv = self.srv
        a = srv.connect()
        signup(srv, a, "alice", "sesame77")
        b = srv.connect()
        signup(srv, b, "bob", "hunter22")
        enter_tele(srv, a)
        enter_tele(srv, b)

        hog = srv.connect(rcvbuf=4096)  # typing at the log-on prompt, never reading
        hog.wait_bytes(12)
        storm = srv.connect(rcvbuf=4096)  # nothing but negotiations that need replies
        storm.wait_bytes(12)
        flooders = [Flooder(hog.sock, b"?\r\n" * 4096), Flooder(storm.sock, neg(DO, TTYPE) * 4096)]
        for f in flooders:
            f.start()
        try:
            for f in flooders:
                self.assertTrue(f.underway.wait(TIMEOUT))
            for i in range(5):
                b.line("line %d" % i)
                a.expect(srv.host("KXSAYS", "bob", "line %d" % i))
                a.line("reply %d" % i)
                b.expect(srv.host("KXSAYS", "alice", "reply %d" % i))
            # The floods went on all along.
            for f in flooders:
                self.assertTrue(f.is_alive(), "a flooder stopped early after %d bytes" % f.sent)
        finally:
            for f in flooders:
                f.stopping.set()
            for f in flooders:
                f.join(TIMEOUT)
        # The replies the storm never read overflowed; it is told how many
        # could not be sent.
        told = re.compile(re.escape(srv.mod("TNTSFL", 999)).replace(b"999", rb"[1-9]\d*"))
        storm.expect(told)
        hog.reset()
        storm.reset()
        b.line("after")
        a.expect(srv.host("KXSAYS", "bob", "after"))
        self.stop()


if __name__ == "__main__":
    unittest.main()
