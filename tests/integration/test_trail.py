"""The audit trail of the sysop's changes: every change kxctl makes has its
line with the user who ran it, whether the server runs or not, and after a
mix of charges and sysop changes the balances in the database are the first
balances plus what the audit log says."""

import getpass
import re
import unittest

from kxharness import ServerTest, db_credits, ledger, logoff, logon, signup
from test_sysop import Ctl

ME = re.escape(getpass.getuser())
ADDED = re.compile(r"^SYSOP \S+: account added: (\w+), (-?\d+) credits")
CREATED = re.compile(r"^ACCOUNT CREATED: (\w+) by sign-up from \S+, (-?\d+) credits$")
CHANGED = re.compile(r"^SYSOP \S+: credits of (\w+) (?:set|added [-+]\d+): (-?\d+) -> (-?\d+) "
                     r"\(([-+]\d+)\)$")


def balances_from_audit(srv):
    """First balances plus every stored charge and every sysop change."""
    bal = {}
    for l in srv.log("audit.log"):
        m = ADDED.match(l) or CREATED.match(l)
        if m:
            bal[m.group(1)] = int(m.group(2))
            continue
        m = CHANGED.match(l)
        if m:
            uid, was, now, delta = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
            assert now - was == delta, l
            bal[uid] += delta
    stored, deferred = ledger(srv)
    assert not deferred, deferred
    for uid, delta in stored.values():
        bal[uid] += delta
    return bal


class Trail(ServerTest, Ctl):
    settings = {"credits_per_minute": 7, "charge_interval": 1}

    def test_balances_agree_with_the_audit_log_after_charges_and_sysop_changes(self):
        srv = self.srv
        self.ok("add", "hank", "--credits", "40", "--stdin", stdin="sesame77\n")
        self.ok("add", "ivy", "--credits", "500", "--keys", "NORMAL", "--stdin", stdin="sesame77\n")
        c = srv.connect(source="127.0.2.1")
        signup(srv, c, "judy", "sesame77")
        h = srv.connect(source="127.0.2.2")
        logon(srv, h, "hank", "sesame77")
        i = srv.connect(source="127.0.2.3")
        logon(srv, i, "ivy", "sesame77")
        # While they are on line, once each has been charged.
        srv.wait_log("audit.log", lambda ls: all(
            any(re.match(r"channel \d+, %s, from .*\[charge #" % u, l) for l in ls)
            for u in ("hank", "ivy", "judy")))
        self.ok("credits", "hank", "0")        # in debt at the next charge: the call ends
        self.ok("credits", "ivy", "+30")
        self.ok("credits", "judy", "-11")
        self.ok("keys", "ivy", "NORMAL", "VIP")
        h.expect(srv.host("KXCREDOUT"))
        logoff(srv, i, "ivy")
        logoff(srv, c, "judy")
        self.ok("broadcast", "hello")
        self.stop()
        # And with the server stopped.
        self.ok("credits", "ivy", "123")
        self.ok("passwd", "judy", "--stdin", stdin="another77\n")
        self.ok("lock", "judy")
        self.ok("unlock", "judy")
        self.ok("delete", "hank")

        want = db_credits(srv)
        got = balances_from_audit(srv)
        del got["hank"]
        self.assertEqual(got, want)

        trail = [l for l in srv.log("audit.log") if l.startswith("SYSOP ")]
        for pat in [r"account added: hank, 40 credits, keys NORMAL",
                    r"credits of hank set: -?\d+ -> 0 \([-+]\d+\)",
                    r"credits of ivy added \+30: \d+ -> \d+ \(\+30\)",
                    r"credits of judy added -11: \d+ -> \d+ \(-11\)",
                    r"keys of ivy set: NORMAL VIP",
                    r"broadcast hello: sent to \d+ callers?",
                    r"credits of ivy set: \d+ -> 123 \([-+]\d+\)",
                    r"password set: judy", r"account locked: judy", r"account unlocked: judy",
                    r"account deleted: hank"]:
            self.assertTrue(any(re.fullmatch(r"SYSOP %s: %s" % (ME, pat), l) for l in trail),
                            "%s not in\n%s" % (pat, "\n".join(trail)))


if __name__ == "__main__":
    unittest.main()
