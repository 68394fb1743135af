"""Callers turned away: the most Telnet sessions reached, every host channel
busy, too many calls from one address, Telnet disabled; each refused caller
gets its configured text and the call closes."""

import unittest

from kxharness import OPEN_DOOR, OPENING, Server, ServerTest


class Full(ServerTest):
    mcv = {"TNTMAX": 1}
    settings = OPEN_DOOR

    def test_tntmax_reached_gets_the_farewell_and_closes(self):
        srv = self.srv
        a = srv.connect()
        a.expect(srv.host("KXUIDP"))
        b = srv.connect()
        # Nothing of Telnet, no greeting: the farewell alone, then the close.
        self.assertEqual(b.read_eof(), srv.mod("TNTFUL", 1))
        srv.wait_console(
            "INCOMING CALL REFUSED",
            r"Telnet: call refused: 1 Telneting in \(channel 1, from 127\.0\.0\.1\)",
        )
        # The admitted caller is not disturbed.
        a.line("NEW")
        a.expect(srv.host("KXNEWIDP"))
        self.stop()


class NoneAllowed(ServerTest):
    mcv = {"TNTMAX": 0}

    def test_tntmax_zero_refuses_every_caller(self):
        for _ in range(2):
            c = self.srv.connect()
            self.assertEqual(c.read_eof(), self.srv.mod("TNTFUL", 0))
        self.stop()


class ChannelsBusy(ServerTest):
    settings = dict(OPEN_DOOR, channels=2)

    def test_every_channel_busy_is_turned_away_by_the_service(self):
        srv = self.srv
        a = srv.connect()
        b = srv.connect()
        for c in (a, b):
            c.expect(srv.host("KXUIDP"))
        c = srv.connect()
        # Sent raw on the socket: the text formatted with the number of lines.
        self.assertEqual(c.read_eof(), srv.mod("TNTRJ1", 2))
        srv.wait_console(
            "TCP/IP SERVICE", r"Telnet: call from 127\.0\.0\.1 refused: every channel is busy"
        )
        # The two callers on line go on undisturbed.
        for c in (a, b):
            c.line("NEW")
            c.expect(srv.host("KXNEWIDP"))
        self.stop()


class AddressLimit(ServerTest):
    settings = {"max_calls_per_addr": 1}

    def test_second_call_from_one_address_is_turned_away(self):
        srv = self.srv
        a = srv.connect()
        a.expect(srv.host("KXUIDP"))
        b = srv.connect()
        self.assertEqual(b.read_eof(), srv.mod("TNTRJ3", 64))
        self.stop()


class Disabled(ServerTest):
    mcv = {"TNTONL": False, "TNTREJ": True}

    def test_disabled_telnet_with_refusals_gets_tntdis(self):
        srv = self.srv
        for chan in range(2):
            c = srv.connect()
            self.assertEqual(c.read_eof(), srv.mod("TNTDIS"))
            srv.wait_console(
                "INCOMING CALL REFUSED",
                r"Telnet: call refused: Telnet disabled \(channel 0, from 127\.0\.0\.1\)",
                count=chan + 1,
            )
        self.stop()


class Closed(unittest.TestCase):
    def test_disabled_telnet_without_refusals_does_not_start(self):
        srv = Server(mcv={"TNTONL": False, "TNTREJ": False})
        self.addCleanup(srv.cleanup)
        rc, err, _ = srv.run()
        self.assertEqual(rc, 2, err)
        self.assertEqual(
            err[-1],
            "kxserver: Telnet is off and so are its refusals (TNTONL and TNTREJ of "
            "keltntd.mcv): nothing listens; not started",
        )
        # No listener was even tried.
        self.assertFalse([l for l in err if "TCP/IP SERVICE" in l or "Listening" in l], err)


class Admitted(ServerTest):
    mcv = {"TNTMAX": 2}
    settings = OPEN_DOOR

    def test_below_tntmax_callers_are_admitted(self):
        for _ in range(2):
            c = self.srv.connect()
            self.assertEqual(c.wait_bytes(12)[:12], OPENING)
        c = self.srv.connect()
        self.assertEqual(c.read_eof(), self.srv.mod("TNTFUL", 2))
        self.stop()


if __name__ == "__main__":
    unittest.main()
