"""A caller's session over Telnet: sign-up, log-on, the teleconference between
two callers, log-off, the console lines of log-on, and the traffic that is
settled, charged, audited and kept across a restart."""

import contextlib
import os
import re
import sqlite3
import time
import unittest

from kxharness import (
    IAC, NAWS, OPENING_CMDS, SB, SE, TTYPE, TYPICAL, ServerTest, balance_of, goodbye_re, logoff,
    logon, signup,
)

NOP = 241


class Teleconference(ServerTest):
    settings = {"credits_per_minute": 0}

    def test_signup_logon_teleconference_and_logoff(self):
        srv = self.srv
        a = srv.connect()
        a.send(TYPICAL)
        self.assertEqual(signup(srv, a, "alice", "sesame77"), 1000)
        srv.wait_console("NEW USER", r"User-ID: alice, from 127\.0\.0\.1")
        srv.wait_console("USER LOGON VIA TELNET", r"User-ID: alice, from 127\.0\.0\.1")
        b = srv.connect()
        signup(srv, b, "bob", "hunter22")
        srv.wait_console("USER LOGON VIA TELNET", r"User-ID: bob, from 127\.0\.0\.1")

        a.line("T")
        a.expect(srv.host("KXTELIN") + srv.host("KXALONE") + srv.host("KXTELP"))
        b.line("T")
        b.expect(
            srv.host("KXTELIN")
            + srv.host("KXTWHOHD")
            + srv.host("KXTWHOLN", "alice")
            + srv.host("KXTELP")
        )
        # A notice clears the prompt line with backspaces, shows itself, and
        # shows the prompt again.
        a.expect(b"\b\b  \b\b" + srv.host("KXJOINED", "bob") + b"> ")
        b.line("hello alice")
        b.expect(b"hello alice\r\n> ")  # the echo, then the next prompt
        a.expect(b"\b\b  \b\b" + srv.host("KXSAYS", "bob", "hello alice") + b"> ")
        # A half-typed line survives a notice.
        b.send(b"half")
        b.expect(b"half")
        a.line("hi bob")
        erase = b"\b" * 6 + b" " * 6 + b"\b" * 6
        b.expect(erase + srv.host("KXSAYS", "alice", "hi bob") + b"> half")
        b.send(b" done\r\n")
        a.expect(srv.host("KXSAYS", "bob", "half done"))

        a.line("/who")
        a.expect(
            srv.host("KXTWHOHD") + srv.host("KXTWHOLN", "alice") + srv.host("KXTWHOLN", "bob")
        )
        a.line("X")
        a.expect(srv.host("KXMENU") + srv.host("KXMENUP"))
        b.expect(srv.host("KXLEFT", "alice"))

        left = logoff(srv, a, "alice")
        self.assertEqual(left, 1000)
        srv.wait_console(
            "USER LOGOFF", r"User-ID: alice, channel 0, from 127\.0\.0\.1, 1000 credits left"
        )
        # No password ever reaches the screen, at sign-up or anywhere else.
        for c in (a, b):
            self.assertNotIn(b"sesame77", bytes(c.raw))
            self.assertNotIn(b"hunter22", bytes(c.raw))

        # An existing user logs on again; a wrong password is refused first.
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        c.line("alice")
        c.expect(srv.host("KXPWP"))
        c.line("wrongpass")
        c.expect(srv.host("KXBADLON") + srv.host("KXUIDP"))
        srv.wait_console("LOG-ON FAILED", r"User-ID: alice, from 127\.0\.0\.1")
        self.assertEqual(logon(srv, c, "alice", "sesame77", greeted=True), 1000)
        srv.wait_console(
            "USER LOGON VIA TELNET", r"User-ID: alice, from 127\.0\.0\.1", count=2
        )
        self.assertNotIn(b"wrongpass", bytes(c.raw))
        self.assertNotIn(b"sesame77", bytes(c.raw))
        c.line("W")
        # Ordinary users see who and where, never the callers' addresses.
        listing = c.expect(re.compile(rb"alice +Main menu +\d+\r\n.*?" + re.escape(srv.host("KXMENUP")), re.S))
        self.assertNotIn(b"127.0.0.1", listing)
        logoff(srv, c, "alice")
        b.line("X")
        b.expect(srv.host("KXMENUP"))
        logoff(srv, b, "bob")
        self.stop()


class Settlement(ServerTest):
    # One credit a byte of traffic, nothing a minute: the charge is exactly the
    # settled traffic.
    mcv = {"TNTTFC": 1000, "TNTAUD": True}
    settings = {"credits_per_minute": 0, "new_credits": 100000}

    def session(self, c, first, overhead):
        """Runs a session whose every byte is accounted: sent holds the data
        bytes as the host must receive them.  Returns the traffic and the
        credits shown at log-on and at log-off."""
        srv = self.srv
        sent = bytearray()

        def line(text):
            c.line(text)
            sent.extend(text.encode() + b"\r\n")

        c.expect(srv.host("KXUIDP"))
        if first:
            line("NEW")
            c.expect(srv.host("KXNEWIDP"))
            line("carol")
            c.expect(srv.host("KXNEWPWP", 6))
            line("tulips99")
            c.expect(srv.host("KXNEWPW2"))
            line("tulips99")
        else:
            line("carol")
            c.expect(srv.host("KXPWP"))
            line("tulips99")
        got = c.expect(re.compile(rb"Welcome, carol\.  You have (-?\d+) credits?\."))
        welcome = int(re.search(rb"(-?\d+) credits", got).group(1))
        c.expect(srv.host("KXMENUP"))
        # A doubled IAC is one data byte 255 to the host; a backspace takes it
        # back, so the help text follows.
        c.send(bytes([IAC, IAC]) + b"\b?\r\n")
        sent.extend(b"\xff\b?\r\n")
        c.expect(srv.host("KXHELP") + srv.host("KXMENUP"))
        c.send(b"X\r")
        sent.extend(b"X\r")
        got = c.expect(goodbye_re("carol"))
        c.read_eof()
        # What the host sent up to the settlement: everything before the goodbye.
        before = bytes(c.data).index(b"\r\nGoodbye, carol.")
        traffic = len(sent) + before + overhead
        return traffic, welcome, balance_of(goodbye_re("carol").search(got))

    def audits(self, n):
        lines = self.srv.wait_log(
            "audit.log", lambda ls: len([l for l in ls if "SESSION ENDED" in l]) >= n
        )
        return [l for l in lines if "SESSION ENDED" in l]

    def test_traffic_with_overhead_is_charged_audited_and_persisted(self):
        srv = self.srv
        c = srv.connect()
        c.commands(OPENING_CMDS[-1])
        # Six negotiations (18 bytes), a NOP (2) and a sub-negotiation with
        # three stored bytes (3 + 5) are the protocol overhead.
        c.send(TYPICAL + bytes([IAC, NOP, IAC, SB, TTYPE, 0, 65, 66, IAC, SE]))
        traffic, welcome, left = self.session(c, True, 18 + 2 + 8)
        self.assertEqual(welcome, 100000)
        self.assertEqual(left, 100000 - traffic)
        # The settlement is audited once its charge is stored, and names it.
        audit = ("channel 0, carol, from 127.0.0.1: TELNET SERVER SESSION ENDED: %d bytes "
                 "[charge #%d: %d credits, balance %d]")
        self.assertEqual(self.audits(1), [audit % (traffic, 1, -traffic, left)])

        # The charge is in the database: a new server on the same data sees it.
        self.restart()
        c = srv.connect()
        c.send(bytes([IAC, 253, NAWS]))  # DO 31: 3 bytes of overhead
        traffic2, welcome2, left2 = self.session(c, False, 3)
        self.assertEqual(welcome2, left)
        self.assertEqual(left2, left - traffic2)
        self.assertEqual(
            self.audits(2),
            [audit % (traffic, 1, -traffic, left), audit % (traffic2, 2, -traffic2, left2)],
        )
        self.stop()


class KeyRequired(ServerTest):
    # New accounts get no keys, and Telnet log-on needs NORMAL.
    mcv = {"TNTKEY": "NORMAL"}
    settings = {"credits_per_minute": 0, "new_keys": ""}

    def test_logon_without_the_telnet_key_is_refused(self):
        srv = self.srv
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        for text, prompt in (("NEW", "KXNEWIDP"), ("dave", "KXNEWPWP"), ("sesame77", "KXNEWPW2")):
            c.line(text)
            c.expect(srv.host(prompt, 6) if prompt == "KXNEWPWP" else srv.host(prompt))
        c.line("sesame77")
        c.expect(srv.host("KXSIGNED", "dave"))
        c.expect(srv.mod("TNTNKY"))
        rest = c.read_eof()
        self.assertNotIn(b"Welcome, dave", rest)
        srv.wait_console("LOG-ON REFUSED", r"User-ID: dave, channel 0, from 127\.0\.0\.1")
        self.assertFalse([d for t, d in srv.console() if t == "USER LOGON VIA TELNET"])
        self.stop()


class Shutdown(ServerTest):
    mcv = {"TNTAUD": True}
    settings = {"credits_per_minute": 0}

    def test_sigterm_logs_users_off_and_settles(self):
        srv = self.srv
        c = srv.connect()
        signup(srv, c, "erin", "sesame77")
        self.stop()
        got = c.read_eof()
        self.assertIn(srv.host("KXSHUT") + srv.host("KXBYE", "erin", "1000 credits"), got)
        self.assertTrue(
            any(
                l.startswith("channel 0, erin, from 127.0.0.1: TELNET SERVER SESSION ENDED: ")
                for l in srv.log("audit.log")
            )
        )
        srv.wait_console("USER LOGOFF", r"User-ID: erin, channel 0, from 127\.0\.0\.1, .*")


class Credits(ServerTest):
    """Every minute on line costs credits_per_minute through the host's credit
    deduction, and the module spreads its surcharge TNTSUR over four of them.
    A minute is one second here."""

    mcv = {"TNTSUR": 5, "TNTTFC": 0}
    settings = {"credits_per_minute": 2, "charge_interval": 1, "new_credits": 1000}

    @staticmethod
    def cost(k):
        # Deduction i costs 2 plus the share of 5 for the low bits of i:
        # 2, 1, 1, 1 in turn.
        return sum(2 + (2 if i % 4 == 0 else 1) for i in range(k))

    def test_minutes_cost_credits_with_the_surcharge(self):
        srv = self.srv
        c = srv.connect()
        self.assertEqual(signup(srv, c, "dave", "tulips99"), 1000)
        allowed = {1000 - self.cost(k) for k in range(0, 200)}
        db = os.path.join(srv.data, "kxserver.db")
        seen = []
        end = time.monotonic() + 30
        while time.monotonic() < end:
            with contextlib.closing(sqlite3.connect(db, timeout=5)) as con:
                (credits,) = con.execute(
                    "SELECT credits FROM accounts WHERE userid = ?", ("dave",)
                ).fetchone()
            if not seen or seen[-1] != credits:
                seen.append(credits)
            if credits <= 1000 - self.cost(5):
                break
            time.sleep(0.05)
        self.assertLessEqual(seen[-1], 1000 - self.cost(5), seen)
        self.assertTrue(set(seen) <= allowed, seen)
        c.line("X")
        got = c.expect(goodbye_re("dave"))
        left = balance_of(goodbye_re("dave").search(got))
        self.assertIn(left, allowed)
        self.assertLessEqual(left, seen[-1])
        self.stop()


if __name__ == "__main__":
    unittest.main()
