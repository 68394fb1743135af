"""Callers who go away in the middle of output, by a reset or by a FIN: the
session is logged off and settled, the channel is free again and the Telnet
session count is back down, so that the one Telnet line takes a new caller."""

import socket
import unittest

from kxharness import OPENING, ServerTest, signup

# Help requests that the caller sends without reading the answers: far more
# output than the small receive window lets through.
REQUESTS = 200


class Disconnect(ServerTest):
    mcv = {"TNTMAX": 1, "TNTAUD": True}
    settings = {"credits_per_minute": 0, "outq_limit": 16384}

    def busy_caller(self, uid):
        srv = self.srv
        c = srv.connect(rcvbuf=4096)
        signup(srv, c, uid, "sesame77")
        c.send(b"?\r\n" * REQUESTS)
        # The first answers arrive; most of the output is still to come.
        c.expect(srv.host("KXHELP"))
        return c

    def after(self, uid):
        srv = self.srv
        srv.wait_console(
            "USER LOGOFF", r"User-ID: %s, channel 0, from 127\.0\.0\.1, .* credits left" % uid
        )
        srv.wait_log(
            "audit.log",
            lambda ls: any(
                l.startswith("channel 0, %s, from 127.0.0.1: TELNET SERVER SESSION ENDED: " % uid)
                for l in ls
            ),
        )
        # The one Telnet line is free: the next caller is admitted on channel 0.
        n = srv.connect()
        self.assertEqual(n.wait_bytes(12)[:12], OPENING)
        signup(srv, n, uid + "x", "sesame77")
        srv.wait_console("USER LOGON VIA TELNET", r"User-ID: %sx, from 127\.0\.0\.1" % uid)
        n.line("W")
        n.expect(srv.host("KXWHOHD"))
        listing = n.expect(srv.host("KXMENUP"))
        self.assertEqual(listing.count(b"Main menu"), 1, listing)
        self.assertTrue(listing.startswith(uid.encode() + b"x "), listing)
        n.send(b"X\r")
        n.read_eof()

    def test_reset_in_the_middle_of_output(self):
        c = self.busy_caller("rstuser")
        c.reset()
        self.after("rstuser")
        self.stop()

    def test_fin_in_the_middle_of_output(self):
        c = self.busy_caller("finuser")
        c.sock.shutdown(socket.SHUT_WR)
        # The call ends while most of its output is still unread.
        self.after("finuser")
        # What the server had sent still arrives, then its FIN.
        c.read_eof()
        self.assertFalse(c.reset_seen)
        self.assertGreater(bytes(c.data).count(self.srv.host("KXHELP")), 1)
        self.stop()

    def test_calls_have_keepalive(self):
        # A caller that vanishes without a FIN or a reset is found by the
        # keepalive timer: the server's end of every call has it running.
        srv = self.srv
        for i in range(2):  # the first call and one after it
            c = srv.connect()
            self.assertEqual(c.wait_bytes(12)[:12], OPENING)
            mine = c.sock.getsockname()[1]
            timers = []
            with open("/proc/net/tcp") as f:
                for row in f.read().splitlines()[1:]:
                    v = row.split()
                    local, remote = (int(x.split(":")[1], 16) for x in v[1:3])
                    if local == srv.port and remote == mine and v[3] == "01":  # established
                        timers.append(v[5].split(":")[0])
            self.assertTrue(timers)
            self.assertEqual(set(timers), {"02"})  # 2: the keepalive timer
            c.close()
            srv.wait_console("CALL ENDED", r"channel 0, from 127\.0\.0\.1, .*", count=i + 1)
        self.stop()


if __name__ == "__main__":
    unittest.main()
