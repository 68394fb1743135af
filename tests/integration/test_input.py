"""Bad input from callers, end to end: control sequences typed in any encoding
never reach the other users, and Interrupt Process at the password prompt
cancels the prompt instead of counting as a failed log-on."""

import unittest

from kxharness import IAC, IP, TYPICAL, ServerTest, cmd, enter_tele, logon, signup


class Input(ServerTest):
    settings = {"credits_per_minute": 0}

    def test_control_sequences_never_reach_other_users(self):
        srv = self.srv
        a = srv.connect()
        a.send(TYPICAL)
        signup(srv, a, "alice", "sesame77")
        b = srv.connect()
        b.send(TYPICAL)
        signup(srv, b, "bob", "hunter22")
        enter_tele(srv, a)
        enter_tele(srv, b)
        start = len(a.data)
        # CSI and OSC as UTF-8, raw, overlong in two, three and four bytes,
        # and ESC itself; then UTF-8 and Latin-1 letters, which stay.
        b.send(
            b"x\xc2\x9b31m\xc2\x9d0;t\x07\x9b2J\xe0\x82\x9b\xf0\x80\x82\x9b\xc1\x9b\x1b[5my\r\n"
        )
        a.expect(srv.host("KXSAYS", "bob", "x31m0;t2J[5my") + b"> ")
        b.send(b"caf\xc3\xa9 \xa9\r\n")
        a.expect(b"bob: caf\xc3\xa9 \xa9\r\n> ")
        got = bytes(a.data[start:])
        for bad in (b"\x9b", b"\x9d", b"\x1b", b"\xc2\x9b", b"\xe0\x82", b"\xc1\x9b"):
            self.assertNotIn(bad, got)
        self.stop()

    def test_interrupt_process_at_the_password_prompt_is_a_cancel(self):
        srv = self.srv
        c = srv.connect()
        c.send(TYPICAL)
        signup(srv, c, "alice", "sesame77")
        c.send(b"X\r")
        c.read_eof()
        c = srv.connect()
        c.send(TYPICAL)
        c.expect(srv.host("KXUIDP"))
        # Three of them: once the end of the call, now three cancels.
        for _ in range(3):
            c.line("alice")
            c.expect(srv.host("KXPWP"))
            c.send(b"sesa" + cmd(IP))
            c.expect(srv.host("KXCANCEL") + srv.host("KXUIDP"))
        self.assertEqual(logon(srv, c, "alice", "sesame77", greeted=True), 1000)
        srv.wait_console("USER LOGON VIA TELNET", r"User-ID: alice, from 127\.0\.0\.1", count=2)
        self.assertNotIn("LOG-ON FAILED", [t for t, _ in srv.console()])
        self.stop()


if __name__ == "__main__":
    unittest.main()
