"""Bans and automatic blocks: set, listed and lifted with kxctl whether the
server runs or not, refused at accept with their own console line, kept
across a restart, never dropped from a full table; kick --ban; penalties
that add up to a block, and the exempt list."""

import getpass
import re
import unittest

from kxharness import ServerTest, logon, signup
from test_sysop import Ctl

ME = getpass.getuser()


class Bans(ServerTest, Ctl):
    settings = {"guess_limit": 1, "credits_per_minute": 0, "penalty_failed": 0,
                "penalty_nologon": 0, "penalty_refused": 0}

    def refused(self, source):
        c = self.srv.connect(source=source)
        self.assertEqual(c.read_eof(), b"", "a call from %s was taken" % source)

    def greeted(self, source):
        c = self.srv.connect(source=source)
        c.expect(self.srv.host("KXGREET"))
        c.close()

    def test_bans_and_blocks_across_a_restart_and_while_stopped(self):
        srv = self.srv
        self.ok("ban", "127.0.5.0/24", "1h", "spam", "from", "there")
        self.refused("127.0.5.9")
        srv.wait_console("BANNED CALL REFUSED",
                         r"call from 127\.0\.5\.9 refused: banned until \S+ \S+ by %s "
                         r"\(127\.0\.5\.0/24: spam from there\)" % re.escape(ME))
        # A failed log-on blocks 127.0.6.1 (guess_limit 1).
        c = srv.connect(source="127.0.6.1")
        c.expect(srv.host("KXUIDP"))
        c.line("nobody")
        c.expect(srv.host("KXPWP"))
        c.line("wrong123")
        c.expect(srv.host("KXBLOCKED", "15 minutes"))
        c.read_eof()
        self.refused("127.0.6.1")
        listed = self.ok("bans")
        self.assertRegex(listed, r"127\.0\.5\.0/24\s+calls\s+ban\s+\S+ \S+\s+%s\s+spam from there"
                         % re.escape(ME))
        self.assertRegex(listed, r"127\.0\.6\.1\s+calls\s+block\s+\S+ \S+\s+-\s+"
                         r"1 failed log-ons within 600 s")
        self.assertEqual(self.stats()["refused (address banned or blocked)"], "2")
        # Host bits set, or no address at all: usage.
        self.status(2, "ban", "127.0.5.1/24")
        self.status(2, "unban", "somewhere")

        self.restart()
        self.refused("127.0.5.9")
        self.refused("127.0.6.1")
        self.greeted("127.0.4.1")

        # Stopped: listed, lifted and set on the database.
        self.stop()
        listed = self.ok("bans")
        self.assertIn("127.0.5.0/24", listed)
        self.assertIn("127.0.6.1", listed)
        self.assertIn("(the server is not running)", listed)
        self.ok("unban", "127.0.5.0/24")
        self.ok("ban", "127.0.7.7")
        self.status(1, "unban", "127.0.5.0/24")
        srv.start()
        self.greeted("127.0.5.9")
        self.refused("127.0.7.7")
        self.refused("127.0.6.1")
        self.ok("unban", "127.0.6.1")
        self.greeted("127.0.6.1")
        self.stop()

        trail = [l for l in srv.log("audit.log") if l.startswith("SYSOP ")]
        who = re.escape(ME)
        want = [
            r"SYSOP %s: ban 127\.0\.5\.0/24 for 3600 s: spam from there: 127\.0\.5\.0/24 banned$",
            r"SYSOP %s: unban 127\.0\.5\.0/24: lifted \(server stopped\)$",
            r"SYSOP %s: ban 127\.0\.7\.7 until lifted \(server stopped\)$",
            r"SYSOP %s: unban 127\.0\.6\.1: 127\.0\.6\.1 lifted$",
        ]
        self.assertEqual(len(trail), len(want), "\n".join(trail))
        for line, pat in zip(trail, want):
            self.assertRegex(line, pat % who)

    def test_kick_with_a_ban_keeps_the_caller_out(self):
        srv = self.srv
        c = srv.connect(source="127.0.8.1")
        signup(srv, c, "bob", "sesame77")
        self.ok("kick", "--ban", "10m", "bob", "Enough.")
        c.expect(srv.host("KXKICK"))
        c.read_eof()
        self.refused("127.0.8.1")
        self.assertRegex(self.ok("bans"), r"127\.0\.8\.1\s+calls\s+ban\s+.*kicked \(bob\): Enough\.")
        self.status(2, "kick", "--ban", "soon", "bob")
        self.stop()
        self.assertTrue(any(re.match(r"SYSOP \S+: kick --ban 600s bob Enough\.: channel \d+ "
                                      r"ended, 127\.0\.8\.1 banned for 10 minutes$", l)
                            for l in srv.log("audit.log")))


class FullTable(ServerTest, Ctl):
    settings = {"ban_limit": 16, "guess_limit": 1, "penalty_failed": 0, "penalty_nologon": 0,
                "penalty_refused": 0}

    def block(self, source):
        c = self.srv.connect(source=source)
        c.expect(self.srv.host("KXUIDP"))
        c.line("nobody")
        c.expect(self.srv.host("KXPWP"))
        c.line("wrong123")
        c.read_eof()

    def test_a_full_table_merges_blocks_and_refuses_bans_but_forgets_none(self):
        srv = self.srv
        for i in range(15):
            self.ok("ban", "10.0.%d.1" % i, "1h")
        self.block("127.0.9.1")  # the sixteenth entry
        # Full: a sysop's ban is refused, loudly.
        p = self.status(1, "ban", "10.0.99.1", "1h")
        self.assertIn("ban_limit", p.stderr)
        srv.wait_console("BAN TABLE FULL", r"10\.0\.99\.1: not banned: .*")
        # A second block in the same network merges with the first.
        self.block("127.0.9.2")
        listed = self.ok("bans")
        self.assertRegex(listed, r"127\.0\.9\.0/24\s+calls\s+block\s+.*2 automatic blocks in this "
                                 r"network merged")
        self.assertNotIn("127.0.9.1 ", listed)
        for source in ("127.0.9.1", "127.0.9.2", "127.0.9.200"):
            c = srv.connect(source=source)
            self.assertEqual(c.read_eof(), b"")
        # Every sysop ban is still there.
        self.assertEqual(len(re.findall(r"^10\.0\.\d+\.1 ", listed, re.M)), 15)
        self.stop()


class Penalties(ServerTest):
    settings = {"penalty_nologon": 1, "penalty_min": 2, "penalty_max": 60,
                "exempt": "127.0.11.0/24"}

    def test_calls_without_log_on_add_up_to_a_block_but_not_for_the_exempt(self):
        srv = self.srv
        for source in ("127.0.10.1", "127.0.11.1"):
            for _ in range(3):
                c = srv.connect(source=source)
                c.expect(srv.host("KXUIDP"))
                c.close()
        srv.wait_console("ADDRESS BLOCKED",
                         r"127\.0\.10\.1: penalties of 3 s: 0 failed log-ons, 3 calls without "
                         r"log-on, 0 refused calls; calls refused for 3 s")
        c = srv.connect(source="127.0.10.1")
        self.assertEqual(c.read_eof(), b"")
        c = srv.connect(source="127.0.11.1")
        c.expect(srv.host("KXUIDP"))
        self.assertFalse(any("127.0.11.1: penalties" in d for _, d in srv.console()))
        self.stop()


if __name__ == "__main__":
    unittest.main()
