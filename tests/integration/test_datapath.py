"""The Telnet data conventions end to end: binary both ways after admission,
text mode once the client refuses BINARY (the server's bare CR, here in the
Are You There text, gets a NUL; the client's CR NUL reaches the host as CR),
IAC IAC as one data byte 255, and the traffic of it all settled to the byte."""

import unittest

from kxharness import (
    AYT, BINARY, DO, DONT, IAC, TM, WILL, WONT, ServerTest, cmd, enter_tele, neg, signup,
)

# A notice goes back over the prompt "> " with backspaces.
ERASE = b"\b\b  \b\b"


class DataPath(ServerTest):
    mcv = {"TNTAUD": True, "TNTAYT": "Here\ris one.\n"}
    settings = {"credits_per_minute": 0}

    def test_binary_then_text_mode(self):
        srv = self.srv
        a = srv.connect()  # channel 0: the caller whose modes change
        b = srv.connect()
        sent = bytearray()  # a's data as the host must receive it

        def send(raw, host):
            a.send(raw)
            sent.extend(host)

        a.expect(srv.host("KXUIDP"))
        for text in ("NEW", "alice", "sesame77", "sesame77", "T"):
            send(text.encode() + b"\r\n", text.encode() + b"\r\n")
        a.expect(srv.host("KXTELIN"))
        signup(srv, b, "bob", "hunter22")
        enter_tele(srv, b)
        a.expect(srv.host("KXJOINED", "bob") + b"> ")

        b.line("one")
        a.expect(ERASE + srv.host("KXSAYS", "bob", "one") + b"> ")
        # Binary: a bare CR leaves as it is.
        a.send(cmd(AYT))
        a.expect(b"Here\ris one.\r\n")
        # CR NUL LF reaches the host whole: CR NUL ends a line, the LF ends
        # an empty one, and the prompt comes twice.
        send(b"\r\x00\n", b"\r\x00\n")
        send(b"/who\r\n", b"/who\r\n")
        self.assertEqual(a.expect(b"/who\r\n"), b"\r\n> \r\n> /who\r\n")
        # IAC IAC is one 255: its echo and the line the others get carry it
        # doubled again, or the client's parser would not give it back.
        send(b"t\xff\xffwo\r\n", b"t\xffwo\r\n")
        a.expect(b"t\xffwo\r\n> ")
        b.expect(srv.host("KXSAYS", "alice", "t\x01wo").replace(b"\x01", b"\xff"))
        self.assertIn(b"t\xff\xffwo", bytes(a.raw))

        # Refusing BINARY both ways puts the channel in text mode.
        a.send(neg(DONT, BINARY) + neg(WONT, BINARY) + neg(DO, TM))
        self.assertEqual(a.commands((WONT, TM))[-3:], [(WONT, BINARY), (DONT, BINARY), (WONT, TM)])
        mark = len(a.data)
        b.line("three")
        a.expect(ERASE + srv.host("KXSAYS", "bob", "three") + b"> ")
        a.send(cmd(AYT))
        a.expect(b"Here\r\x00is one.\r\n")
        # The client's CR NUL is CR to the host: one line end, one prompt.
        send(b"\r\x00\n", b"\r\n")
        send(b"/who\r\n", b"/who\r\n")
        self.assertEqual(a.expect(b"/who\r\n"), b"\r\n> /who\r\n")
        send(b"four\r\x00", b"four\r")
        b.expect(srv.host("KXSAYS", "alice", "four"))
        a.expect(b"four\r\n> ")
        # In text mode CR LF stays CR LF: the only NULs follow bare CRs.
        textpart = bytes(a.data[mark:])
        self.assertNotIn(b"\r\x00\n", textpart)
        self.assertEqual(textpart.count(b"\x00"), textpart.count(b"\r\x00"))

        # Accepting BINARY again ends text mode.
        a.send(neg(DO, BINARY) + neg(WILL, BINARY) + neg(DO, TM))
        self.assertEqual(a.commands((WONT, TM))[-3:], [(WILL, BINARY), (DO, BINARY), (WONT, TM)])
        b.line("five")
        a.expect(ERASE + srv.host("KXSAYS", "bob", "five") + b"> ")

        # Settlement counts what the host received and sent as data, CR NUL
        # taken as the CR it stands for, plus 3 bytes a negotiation received
        # and 2 a command.
        send(b"X\r\n", b"X\r\n")
        a.expect(srv.host("KXMENUP"))
        send(b"X\r", b"X\r")
        a.expect(b"\r\nGoodbye, alice.")
        a.read_eof()
        before = bytes(a.data).index(b"\r\nGoodbye, alice.")
        out = bytes(a.data[:before]).replace(b"\r\x00", b"\r")
        traffic = len(sent) + len(out) + 6 * 3 + 2 * 2
        srv.wait_log(
            "audit.log",
            lambda ls: "channel 0, alice, from 127.0.0.1: TELNET SERVER SESSION ENDED: %d bytes"
            % traffic in ls,
        )
        self.stop()


if __name__ == "__main__":
    unittest.main()
