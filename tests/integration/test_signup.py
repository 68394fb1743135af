"""Sign-up as a setting: open, closed with its text, or held for the sysop's
approval (kxctl approve); and lock --signup, which bars sign-up from the
addresses the locked user last called from."""

import unittest

from kxharness import ServerTest, logoff, logon, signup
from test_sysop import Ctl


def try_signup(srv, c):
    c.expect(srv.host("KXUIDP"))
    c.line("NEW")


class Closed(ServerTest):
    settings = {"signup": "closed"}

    def test_new_is_answered_with_the_text_and_the_prompt(self):
        srv = self.srv
        c = srv.connect()
        try_signup(srv, c)
        c.expect(srv.host("KXNOSIGN") + srv.host("KXUIDP"))
        self.stop()


class Approval(ServerTest, Ctl):
    settings = {"signup": "approval", "credits_per_minute": 0}

    def test_an_account_waits_for_approval_across_a_restart(self):
        srv = self.srv
        c = srv.connect()
        try_signup(srv, c)
        c.expect(srv.host("KXNEWIDP"))
        c.line("erin")
        c.expect(srv.host("KXNEWPWP", 6))
        c.line("sesame77")
        c.expect(srv.host("KXNEWPW2"))
        c.line("sesame77")
        c.expect(srv.host("KXHELD", "erin"))
        c.read_eof()
        srv.wait_console("NEW USER", r"User-ID: erin, from 127\.0\.0\.1; awaits approval .*")
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        c.line("erin")
        c.expect(srv.host("KXPWP"))
        c.line("sesame77")
        c.expect(srv.host("KXPENDING"))
        self.assertEqual(self.ok("approve"), "erin\n")
        self.restart()
        self.assertEqual(self.ok("approve"), "erin\n")
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        c.line("erin")
        c.expect(srv.host("KXPWP"))
        c.line("sesame77")
        c.expect(srv.host("KXPENDING"))
        self.ok("approve", "erin")
        self.status(1, "approve", "erin")
        self.assertEqual(logon(srv, srv.connect(), "erin", "sesame77"), 1000)
        self.stop()
        self.assertTrue(any(l.startswith("SYSOP ") and l.endswith(": account approved: erin: erin approved")
                            for l in srv.log("audit.log")), srv.log("audit.log"))


class LockBarsSignup(ServerTest, Ctl):
    settings = {"credits_per_minute": 0}

    def test_lock_with_signup_bars_the_users_addresses_only(self):
        srv = self.srv
        for source in ("127.0.3.1", "127.0.3.2"):
            c = srv.connect(source=source)
            if source == "127.0.3.1":
                signup(srv, c, "mallory", "sesame77")
            else:
                logon(srv, c, "mallory", "sesame77")
            logoff(srv, c, "mallory")
        self.ok("lock", "mallory", "--signup", "1d")
        listed = self.ok("bans")
        for source in ("127.0.3.1", "127.0.3.2"):
            self.assertRegex(listed, source.replace(".", r"\.") + r"\s+signup\s+ban\s+.*lock of mallory")
            c = srv.connect(source=source)
            try_signup(srv, c)
            c.expect(srv.host("KXNOSIGNADDR") + srv.host("KXUIDP"))
        # Other addresses sign up as before; the locked user cannot log on.
        signup(srv, srv.connect(source="127.0.3.3"), "trent", "sesame77")
        c = srv.connect(source="127.0.3.1")
        c.expect(srv.host("KXUIDP"))
        c.line("mallory")
        c.expect(srv.host("KXPWP"))
        c.line("sesame77")
        c.expect(srv.host("KXLOCKED"))
        self.stop()


if __name__ == "__main__":
    unittest.main()
