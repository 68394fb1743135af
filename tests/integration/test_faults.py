"""Faults of several hosts that must lose nothing: three kxserver processes
on one PostgreSQL database behind HAProxy (PROXY protocol v2), callers on
line in the teleconference and charged every second, and in turn a host
killed during settlements, the database stopped for 10 s, a host frozen for
20 s, and a host's database connections cut.  After each, the invariants:
balances are the first balances plus every charge stored, none stored
twice, every line said reaches every member on line exactly once, no
account is on line twice, and a dead host's users are gone within 15 s."""

import re
import time
import unittest

import kxharness as kx
import multihost as mh
from test_shared import check_ledger, ctl, host_settings, wait_seen

USERS = ("ann", "bob", "cat", "dan", "eve", "fay")


class FaultTest(unittest.TestCase):
    def setUp(self):
        self.pg = mh.Postgres()
        self.addCleanup(self.pg.cleanup)
        self.pg.start()
        for uid in USERS:
            self.assertEqual(ctl("--database", self.pg.dsn, "add", uid, "--stdin",
                                 stdin="pw-%s77\n" % uid)[0], 0)
        self.first = {u: 1000 for u in USERS}
        self.h = mh.Hosts(3, proxy="v2", per_host=lambda i: host_settings(
            self.pg, i, credits_per_minute=1, charge_interval=1))
        self.addCleanup(self.h.cleanup)
        self.h.start()
        # Through the balancer: two callers at each host (round robin).
        self.calls = {}
        for uid in USERS:
            c = self.h.connect()
            kx.logon(self.h[0], c, uid, "pw-%s77" % uid)
            kx.enter_tele(self.h[0], c)
            self.calls[uid] = c
        self.at = {uid: self.host_of(uid) for uid in USERS}
        self.assertEqual(sorted(self.at.values()), [0, 0, 1, 1, 2, 2])
        self.said = []  # (speaker, token) of every line said
        # Every member's /who lists the members at the other hosts (what a
        # host knows of the others is up to 2 s old).
        for u in USERS:
            want = [b"%s (at h%d)" % (o.encode(), self.at[o] + 1) for o in USERS
                    if self.at[o] != self.at[u]]
            mh.wait_until(lambda: all(w in self.telewho(u) for w in want),
                          "the /who of %s to list the other hosts' members" % u, every=0.3)

    def host_of(self, uid):
        def find():
            for i, s in enumerate(self.h.servers):
                if any(t == "USER LOGON VIA TELNET" and d.startswith("User-ID: %s," % uid)
                       for t, d in s.console()):
                    return (i,)
            return None
        return mh.wait_until(find, "the log-on line of " + uid)[0]

    def telewho(self, uid):
        """uid's /who: the list after its heading, up to the prompt."""
        c = self.calls[uid]
        c.line("/who")
        c.expect(self.h[0].host("KXTWHOHD"))
        return c.expect(self.h[0].host("KXTELP"))

    def on(self, i):
        return [u for u in USERS if self.at[u] == i]

    def say(self, uids, tag):
        """Each of uids says one line, whose echo must come back at once
        (the event loop never waits for the database)."""
        for u in uids:
            token = "%s-%s" % (tag, u)
            self.calls[u].line(token)
            wait_seen(self.calls[u], re.escape(token.encode()) + rb"\r\n")
            self.said.append((u, token))

    def check_lines(self, members):
        """Every line said by a member reaches every other member exactly once,
        in the order its speaker said them."""
        for m in members:
            for u, token in self.said:
                if u in members and u != m:
                    wait_seen(self.calls[m], re.escape(token.encode()) + rb"\r\n")
        for m in members:
            data = bytes(self.calls[m].data)
            for u in members:
                if u == m:
                    continue
                mine = [t for s, t in self.said if s == u]
                got = [g.decode() for g in re.findall(rb"%s: (\S+)\r\n" % u.encode(), data)]
                self.assertEqual([g for g in got if g in mine], mine, "%s hearing %s" % (m, u))

    def online_once(self, hosts):
        """No account on line twice: the callers each live host has."""
        seen = []
        for i in hosts:
            rc, out, _ = ctl("--data", self.h[i].data, "who")
            self.assertEqual(rc, 0)
            for line in out.splitlines()[1:]:
                f = line.split()
                if len(f) >= 7 and f[0].isdigit() and f[1] not in ("logging", "ending"):
                    seen.append(f[1])
        self.assertEqual(len(seen), len(set(seen)), seen)
        return set(seen)

    def finish(self):
        """Every host stopped cleanly (charges settled), then the ledger's
        invariants."""
        for s in self.h.servers:
            if s.proc and s.proc.poll() is None:
                s.stop()
        check_ledger(self, self.pg, self.first, self.h.servers)

    def test_a_host_killed_during_settlements(self):
        h = self.h
        mh.wait_until(lambda: int(self.pg.value("SELECT count(*) FROM ledger WHERE host = 'h2'"))
                      >= 6, "settlements at h2")
        self.say(USERS, "t1")
        h.kill9(1)
        dead = time.monotonic()
        gone = self.on(1)
        alive = [u for u in USERS if u not in gone]
        self.say(alive, "t2")
        # Its users vanish from the others' lists within 15 s...
        def vanished():
            got = self.telewho(alive[0])
            return not any(("%s (at h2)" % u).encode() in got for u in gone)
        mh.wait_until(vanished, "h2's users to vanish", timeout=15, every=0.5)
        self.assertLess(time.monotonic() - dead, 15)
        # ... and may log on at another host (freed with its lease).
        c = h.connect()
        kx.logon(h[0], c, gone[0], "pw-%s77" % gone[0])
        self.check_lines(alive)
        self.assertIn(gone[0], self.online_once([0, 2]))
        c.line("X")
        h.restart(1)  # its journal replays what it had not stored
        self.finish()

    def test_the_database_stopped_for_ten_seconds(self):
        h = self.h
        self.say(USERS, "t1")
        with self.pg.down():
            t0 = time.monotonic()
            # Sessions and each host's own teleconference go on.
            self.say(USERS, "t2")
            for i in range(3):
                a, b = self.on(i)
                wait_seen(self.calls[b], rb"%s: t2-%s\r\n" % (a.encode(), a.encode()))
            # A log-on needs the database: the try-again text.
            c = h.connect()
            c.expect(h[0].host("KXUIDP"))
            c.line("ann")
            c.expect(h[0].host("KXPWP"))
            c.line("pw-ann77")
            c.expect(h[0].host("KXSYSERR"))
            for s in h.servers:
                s.wait_console("DATABASE UNREACHABLE", ".*")
            # Charges wait in the journal meanwhile.
            mh.wait_until(lambda: any("deferred" in l for l in h[0].log("audit.log")),
                          "a charge deferred")
            while time.monotonic() - t0 < 10:
                self.say(USERS[:1], "t3%d" % int(time.monotonic() - t0))
                time.sleep(1)
        for s in h.servers:
            s.wait_console("DATABASE REACHED", ".*")
            # Said once, not once per call or per charge.
            self.assertEqual(sum(1 for t, _ in s.console() if t == "DATABASE UNREACHABLE"), 1)
            self.assertFalse(any(t in ("DATABASE ERROR", "CHARGE DEFERRED", "CHARGE STORED")
                                 for t, _ in s.console()))
        self.say(USERS, "t4")
        self.check_lines(list(USERS))
        self.assertEqual(self.online_once([0, 1, 2]), set(USERS))
        self.finish()

    def test_a_host_frozen_for_twenty_seconds(self):
        h = self.h
        frozen = self.on(2)
        alive = [u for u in USERS if u not in frozen]
        self.say(USERS, "t1")
        with h.frozen(2):
            t0 = time.monotonic()
            self.say(alive, "t2")
            def vanished():
                got = self.telewho(alive[0])
                return not any(("%s (at h3)" % u).encode() in got for u in frozen)
            mh.wait_until(vanished, "h3's users to vanish", timeout=15, every=0.5)
            # One of its users, freed with its lease, logs on again elsewhere.
            moved = frozen[0]
            c = h.connect()
            kx.logon(h[0], c, moved, "pw-%s77" % moved)
            while time.monotonic() - t0 < 20:
                self.say(alive[:1], "t3%d" % int(time.monotonic() - t0))
                time.sleep(1)
        # Thawed: it renews its lease and ends the call of the user taken
        # meanwhile; its other user stays on line and hears what was said
        # meanwhile, once.
        self.calls[moved].expect(h[2].host("KXTWICE", moved))
        self.calls[moved].read_eof()
        h[2].wait_console("ON LINE ELSEWHERE", r"User-ID: %s, .*" % moved)
        rest = [u for u in USERS if u != moved]
        self.say(rest, "t4")
        self.check_lines(rest)
        mh.wait_until(lambda: self.online_once([0, 1, 2]) == set(USERS), "every user on line once")
        c.line("X")
        self.finish()

    def test_a_hosts_database_connections_cut(self):
        h = self.h
        self.say(USERS, "t1")
        self.assertGreaterEqual(self.pg.terminate("application_name = 'h2'"), 2)
        self.say(USERS, "t2")
        mh.wait_until(lambda: len(self.pg.backends("application_name = 'h2'")) >= 2,
                      "h2 to connect again")
        self.say(USERS, "t3")
        self.check_lines(list(USERS))
        self.assertEqual(self.online_once([0, 1, 2]), set(USERS))
        # The id is held again: a second h2 is refused.
        twin = kx.Server(settings=host_settings(self.pg, 1))
        self.addCleanup(twin.cleanup)
        rc, err, _ = twin.run()
        self.assertNotEqual(rc, 0)
        self.assertTrue(any("another running host has the id h2" in l for l in err), err)
        self.finish()


if __name__ == "__main__":
    unittest.main()
