"""Telnet commands from the client: Are You There, Abort Output (answered with
urgent data), Interrupt Process and Erase Character, on the wire and in the
protocol monitor's trace."""

import unittest

from kxharness import (
    AO, AYT, DM, EC, IAC, IP, OPENING_CMDS, ServerTest, cmd, enter_tele, signup,
)


class Commands(ServerTest):
    monitor = 0
    settings = {"credits_per_minute": 0}

    def setUp(self):
        super().setUp()
        srv = self.srv
        self.a = srv.connect()  # channel 0, the monitored one
        signup(srv, self.a, "alice", "sesame77")
        self.b = srv.connect()
        signup(srv, self.b, "bob", "hunter22")
        enter_tele(srv, self.a)
        enter_tele(srv, self.b)
        self.a.expect(srv.host("KXJOINED", "bob") + b"> ")

    def assertTrace(self, want):
        """The monitored channel's trace after the opening is want; some lines
        are written after the bytes they describe have left, hence the wait."""
        self.assertEqual(self.srv.monitor_lines(0)[3], "XTNO  DO BINARY")
        self.assertEqual(self.srv.wait_monitor(want, skip=4), want)

    def test_are_you_there_gets_the_configured_answer(self):
        self.a.send(cmd(AYT))
        self.a.expect(self.srv.mod("TNTAYT"))
        self.assertTrace(["RTNO  AYT"])
        self.stop()

    def test_erase_character_is_a_backspace(self):
        a, b, srv = self.a, self.b, self.srv
        a.send(b"abd" + cmd(EC) + b"c\r\n")
        a.expect(b"abd\b \bc\r\n> ")
        b.expect(srv.host("KXSAYS", "alice", "abc"))
        self.assertTrace(["RTNO  EC"])
        self.stop()

    def test_abort_output_is_answered_with_urgent_data(self):
        a = self.a
        a.send(cmd(AO))
        # IAC IP IAC goes urgent, the last IAC at the mark; DM follows in band.
        # The urgent byte is taken first: reading past the mark discards it.
        self.assertEqual(a.recv_oob(), bytes([IAC]))
        # Without SO_OOBINLINE the urgent byte leaves the stream: IAC IP, then DM.
        a.commands((IP,))
        a.expect(bytes([DM]))
        i = bytes(a.raw).rindex(bytes([IAC, IP]))
        self.assertEqual(bytes(a.raw[i:]), bytes([IAC, IP, DM]))
        self.assertTrace(["RTNO  AO", "XOOB  <IAC IP> <IAC DM>"])
        # The call goes on: a line still reaches the teleconference.
        a.line("still here")
        self.b.expect(self.srv.host("KXSAYS", "alice", "still here"))
        self.stop()

    def test_abort_output_urgent_data_inline(self):
        c = self.srv.connect(oobinline=True)
        c.commands(OPENING_CMDS[-1])
        c.expect(self.srv.host("KXUIDP"))
        c.send(cmd(AO))
        c.commands((DM,))
        i = bytes(c.raw).rindex(bytes([IAC, IP]))
        self.assertEqual(bytes(c.raw[i:]), bytes([IAC, IP, IAC, DM]))
        self.stop()

    def test_interrupt_process_cancels_the_line_and_leaves_the_teleconference(self):
        a, b, srv = self.a, self.b, self.srv
        a.send(b"never sent")
        a.expect(b"never sent")
        a.send(cmd(IP))
        # The half-typed line is erased and X entered on a line of its own.
        a.expect(b"\b \b" * len("never sent") + b"X\r\n")
        a.expect(srv.host("KXMENU") + srv.host("KXMENUP"))
        b.expect(srv.host("KXLEFT", "alice"))
        b.line("/who")
        b.expect(srv.host("KXTWHOHD") + srv.host("KXTWHOLN", "bob"))
        self.assertNotIn(b"never sent", bytes(b.data))
        self.assertTrace(["RTNO  IP"])
        self.stop()


if __name__ == "__main__":
    unittest.main()
