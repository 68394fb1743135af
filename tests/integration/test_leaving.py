"""Callers who flood and then leave, by a FIN or by a reset, have their line
free within a second, whatever the call was doing: reading paused by a
receive budget, output blocked (the flooder never reads), in the middle of a
sub-negotiation.  What the server had not read by then is dropped."""

import select
import socket
import time
import unittest

from kxharness import IAC, OPENING, SB, TTYPE, ServerTest, enter_tele, signup

# From the caller's leaving to the log-off on the console.
FREED = 1.0

LINES = (b"x" * 70 + b"\r\n") * 64


class LeavingCase:
    """Signs up a watcher and a flooder, both in the teleconference; the
    flooder sends `flood` without reading anything, then leaves."""

    def flood_and_leave(self, uid, flood, reset):
        srv = self.srv
        w = srv.connect()
        signup(srv, w, "watcher", "sesame77")
        enter_tele(srv, w)
        f = srv.connect(rcvbuf=4096)
        signup(srv, f, uid, "sesame77")
        enter_tele(srv, f)
        # Everything must reach the server's socket, so that the FIN is
        # right behind it: the flood stays within what the server's receive
        # buffer holds.
        f.sock.setblocking(False)
        sent, end = 0, time.monotonic() + 5
        while sent < len(flood) and time.monotonic() < end:
            try:
                sent += f.sock.send(flood[sent:])
            except BlockingIOError:
                select.select([], [f.sock], [], 0.05)
        self.assertEqual(sent, len(flood))
        left = time.monotonic()
        if reset:
            f.reset()
        else:
            f.sock.shutdown(socket.SHUT_WR)
        srv.wait_console("USER LOGOFF", r"User-ID: %s, channel \d+, from .*" % uid, timeout=FREED)
        took = time.monotonic() - left
        # The line takes a new caller (the module serves two Telnet lines).
        n = srv.connect()
        self.assertEqual(n.wait_bytes(12)[:12], OPENING)
        f.close()
        return took


class WhileTheBudgetPausesReading(LeavingCase, ServerTest):
    """The optional receive budget leaves most of the flood unread for
    minutes: the call ends anyway."""

    mcv = {"TNTMAX": 2}
    settings = {"credits_per_minute": 0, "input_rate": 1024, "input_burst": 4096}

    def test_fin(self):
        self.flood_and_leave("finflood", LINES * 6, reset=False)
        self.stop()

    def test_reset(self):
        self.flood_and_leave("rstflood", LINES * 6, reset=True)
        self.stop()


class OnDefaultSettings(LeavingCase, ServerTest):
    mcv = {"TNTMAX": 2}
    settings = {"credits_per_minute": 0}

    def test_fin_in_the_middle_of_a_subnegotiation(self):
        flood = LINES * 6 + bytes([IAC, SB, TTYPE]) + b"t" * 20000
        self.flood_and_leave("sbflood", flood, reset=False)
        self.stop()

    def test_reset_while_output_is_blocked(self):
        # Each line the flooder sends is echoed to it, and it reads none.
        self.flood_and_leave("outflood", LINES * 6, reset=True)
        self.stop()


if __name__ == "__main__":
    unittest.main()
