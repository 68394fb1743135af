"""The fail2ban filter shipped under etc/ against an audit log this server
wrote: it finds the address of every failed log-on and block, and nothing
else."""

import os
import shutil
import subprocess
import unittest

from kxharness import ROOT, ServerTest, logoff, signup

FILTER = os.path.join(ROOT, "etc", "fail2ban", "filter.d", "kxserver.conf")


@unittest.skipUnless(shutil.which("fail2ban-regex"), "fail2ban-regex is not installed")
class Filter(ServerTest):
    settings = {"guess_limit": 3, "penalty_failed": 0, "penalty_nologon": 0}

    def wrong(self, source, uid):
        c = self.srv.connect(source=source)
        c.expect(self.srv.host("KXUIDP"))
        c.line(uid)
        c.expect(self.srv.host("KXPWP"))
        c.line("wrong123")
        return c

    def test_the_filter_finds_failed_log_ons_and_blocks(self):
        srv = self.srv
        c = srv.connect(source="127.0.13.1")
        signup(srv, c, "alice", "sesame77")  # a good log-on: not matched
        logoff(srv, c, "alice")
        self.wrong("127.0.12.1", "alice").expect(srv.host("KXBADLON"))
        self.wrong("127.0.12.2", "nobody").expect(srv.host("KXBADLON"))
        # The third failure from one address blocks it.
        c = self.wrong("127.0.12.3", "alice")
        c.expect(srv.host("KXBADLON") + srv.host("KXUIDP"))
        for answer in (srv.host("KXBADLON") + srv.host("KXUIDP"), srv.host("KXBLOCKED", "15 minutes")):
            c.line("alice")
            c.expect(srv.host("KXPWP"))
            c.line("wrong123")
            c.expect(answer)
        self.stop()

        audit = os.path.join(srv.data, "audit.log")
        p = subprocess.run(["fail2ban-regex", "-o", "ip", audit, FILTER], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        found = sorted(l.strip() for l in p.stdout.splitlines() if l.strip())
        self.assertEqual(found, sorted(["127.0.12.1", "127.0.12.2"] + ["127.0.12.3"] * 4))


if __name__ == "__main__":
    unittest.main()
