"""Log-on against guessing: each wrong password is answered later than the one
before, an address with too many failures is refused for a while, and a
caller from another address logs on meanwhile as usual.  Sign-up's answers
that a User-ID is taken count alike, and the sysop's names are never free.
Every call is in the call log with the reason it ended."""

import time
import unittest

from kxharness import ServerTest, logoff, logon, signup

GUESSER = "127.0.0.1"
OTHER = "127.0.0.2"


class Guessing(ServerTest):
    # Exempt from penalties, which are tried elsewhere: the guessing limit
    # holds for exempt addresses too.
    settings = {"guess_limit": 4, "guess_window": 600, "guess_block": 600, "logon_attempts": 3,
                "exempt": "127.0.0.0/8"}

    def wrong(self, c, uid, pw, answer):
        """A wrong password; returns the seconds until its answer came."""
        c.line(uid)
        c.expect(self.srv.host("KXPWP"))
        t0 = time.monotonic()
        c.line(pw)
        c.expect(answer)
        return time.monotonic() - t0

    def test_guesser_is_slowed_then_refused_while_another_address_logs_on(self):
        srv = self.srv
        c = srv.connect(source="127.0.0.3")
        signup(srv, c, "alice", "sesame77")
        logoff(srv, c, "alice")

        g = srv.connect(source=GUESSER)
        g.expect(srv.host("KXUIDP"))
        # The waits grow from 1 s: 1, then 2 (lower bounds only).
        again = srv.host("KXBADLON") + srv.host("KXUIDP")
        self.assertGreaterEqual(self.wrong(g, "alice", "guess001", again), 0.9)
        self.assertGreaterEqual(self.wrong(g, "alice", "guess002", again), 1.9)
        # The third wrong password waits 4 s and ends the call; meanwhile a
        # caller from another address logs on at once.
        g.line("alice")
        g.expect(srv.host("KXPWP"))
        t0 = time.monotonic()
        g.line("guess003")
        o = srv.connect(source=OTHER)
        self.assertEqual(logon(srv, o, "alice", "sesame77"), 1000)
        g.drain()  # whatever the guesser has been sent by now
        self.assertNotIn(srv.host("KXMANY"), bytes(g.data))  # still waiting
        g.expect(srv.host("KXMANY"))
        self.assertGreaterEqual(time.monotonic() - t0, 3.9)
        g.read_eof()

        # A new call from the guesser: the fourth failure blocks the address.
        g = srv.connect(source=GUESSER)
        g.expect(srv.host("KXUIDP"))
        self.wrong(g, "alice", "guess004", srv.host("KXBLOCKED", "10 minutes"))
        g.read_eof()
        srv.wait_console(
            "ADDRESS BLOCKED",
            r"127\.0\.0\.1: 4 failed log-ons within 600 s; calls refused for 600 s",
        )
        # Every later call from there is refused at accept: closed at once,
        # before the Telnet module says anything.
        g = srv.connect(source=GUESSER)
        self.assertEqual(g.read_eof(), b"")
        srv.wait_console("BANNED CALL REFUSED",
                         r"call from 127\.0\.0\.1 refused: blocked until .* \(127\.0\.0\.1: "
                         r"4 failed log-ons within 600 s\)")

        # The other address is not touched: its user goes on and logs off.
        o.line("W")
        o.expect(srv.host("KXMENUP"))
        logoff(srv, o, "alice")

        # The audit log holds the block and every call from accept to end.
        srv.wait_log(
            "audit.log",
            lambda ls: sum(1 for l in ls if l.startswith("CALL ENDED: ")) == 4,
        )
        audit = srv.log("audit.log")
        self.assertIn(
            "ADDRESS BLOCKED: 127.0.0.1: 4 failed log-ons within 600 s; calls refused for 600 s",
            audit,
        )
        # Every failed log-on, which the console may hold back, is audited.
        self.assertEqual(
            [l for l in audit if l.startswith("LOG-ON FAILED: ")],
            ["LOG-ON FAILED: User-ID: alice, from %s" % GUESSER] * 4,
        )
        begun = [l for l in audit if l.startswith("CALL: ")]
        ended = [l.rsplit(": ", 1)[1] for l in audit if l.startswith("CALL ENDED: ")]
        self.assertEqual(
            [l.split("from ")[1] for l in begun],
            ["127.0.0.3", GUESSER, OTHER, GUESSER],
        )
        self.assertEqual(
            sorted(ended),
            sorted(
                [
                    "log-off",
                    "refused, too many failed log-ons",
                    "log-off",
                    "refused, address blocked",
                ]
            ),
        )
        self.stop()


class Probing(ServerTest):
    settings = {"guess_limit": 2, "reserved_ids": "Admin Root"}

    def test_taken_answers_count_and_the_sysops_names_are_never_free(self):
        srv = self.srv
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        c.line("NEW")
        c.expect(srv.host("KXNEWIDP"))
        t0 = time.monotonic()
        c.line("sysop")
        c.expect(srv.host("KXTAKEN", "sysop") + srv.host("KXNEWIDP"))
        self.assertGreaterEqual(time.monotonic() - t0, 0.9)
        c.line("ROOT")
        c.expect(srv.host("KXBLOCKED", "15 minutes"))
        c.read_eof()
        srv.wait_console("ADDRESS BLOCKED", r"127\.0\.0\.1: 2 failed log-ons within .*")
        # A name that is free from another address is taken as always.
        o = srv.connect(source=OTHER)
        signup(srv, o, "carol", "tulips99")
        logoff(srv, o, "carol")
        self.stop()


if __name__ == "__main__":
    unittest.main()
