"""Several hosts on one PostgreSQL database: accounts shared by every host,
charges stored once under (host, charge number) whatever happens to a host,
and a host id that only one running host may have."""

import atexit
import os
import shutil
import tempfile
import re
import subprocess
import time
import unittest

import kxharness as kx
import multihost as mh


KXCTL = os.environ.get("KXCTL") or os.path.join(kx.ROOT, "build", "release", "kxctl")


# kxctl's audit lines, for the calls that name no data directory.
AUDIT = os.path.join(tempfile.mkdtemp(prefix="kxtest-audit-"), "audit.log")
atexit.register(shutil.rmtree, os.path.dirname(AUDIT), True)


def ctl(*args, stdin=None):
    p = subprocess.run([KXCTL, "--audit-log", AUDIT, *args], input=stdin, capture_output=True, text=True,
                       timeout=kx.TIMEOUT)
    return p.returncode, p.stdout, p.stderr


def host_settings(pg, i, **more):
    s = {"database": "%s application_name=h%d" % (pg.dsn, i + 1), "host_id": "h%d" % (i + 1)}
    s.update(more)
    return s


def balances(pg):
    return {r[0]: int(r[1]) for r in pg.sql("SELECT userid, credits FROM accounts")}


def check_ledger(test, pg, first, hosts):
    """The invariants after any trial: no charge stored twice (the ledger's
    key forbids it; every host's audit log agrees), every charge audited as
    stored is in the ledger with its amount, and each balance is its first
    balance plus the ledger's charges of it."""
    rows = pg.sql("SELECT host, seq, lower(userid), delta FROM ledger")
    keyed = {(h, int(s)): (u, int(d)) for h, s, u, d in rows}
    test.assertEqual(len(keyed), len(rows))
    for i, srv in enumerate(hosts):
        stored, _ = kx.ledger(srv)
        for seq, (uid, delta) in stored.items():
            test.assertEqual(keyed.get(("h%d" % (i + 1), seq)), (uid.lower(), delta),
                             "charge #%d of h%d" % (seq, i + 1))
    sums = {}
    for (u, d) in keyed.values():
        sums[u] = sums.get(u, 0) + d
    now = {u.lower(): c for u, c in balances(pg).items()}
    test.assertEqual(now, {u.lower(): c + sums.get(u.lower(), 0) for u, c in first.items()})


class SharedAccountsTest(unittest.TestCase):
    def setUp(self):
        self.pg = mh.Postgres()
        self.addCleanup(self.pg.cleanup)
        self.pg.start()

    def hosts(self, n, **more):
        h = mh.Hosts(n, proxy=None, per_host=lambda i: host_settings(self.pg, i, **more))
        self.addCleanup(h.cleanup)
        return h.start()

    def test_an_account_made_on_one_host_logs_on_at_another(self):
        h = self.hosts(2)
        got = h[0].console()
        self.assertTrue(any(t == "HOST SERVER" and d.endswith("accounts in PostgreSQL as host h1")
                            for t, d in got), got)
        # The connection string never reaches the console.
        self.assertFalse(any(self.pg.sockdir in d for _, d in got))
        c = h[0].connect()
        self.assertEqual(kx.signup(h[0], c, "Ann", "secret77"), 1000)
        kx.logoff(h[0], c, "Ann")
        c = h[1].connect()
        self.assertEqual(kx.logon(h[1], c, "Ann", "secret77"), 1000)
        c.line("X")
        c.read_eof()
        # The name is taken on every host, in any case.
        c = h[1].connect()
        c.expect(h[1].host("KXUIDP"))
        c.line("NEW")
        c.expect(h[1].host("KXNEWIDP"))
        c.line("ANN")
        c.expect(h[1].host("KXTAKEN", "ANN"))

    def test_a_second_host_with_a_running_hosts_id_is_refused(self):
        h = self.hosts(1)
        twin = kx.Server(settings=host_settings(self.pg, 0))
        self.addCleanup(twin.cleanup)
        rc, err, _ = twin.run()
        self.assertNotEqual(rc, 0)
        self.assertTrue(any("another running host has the id h1" in l for l in err), err)
        # Once the first is gone its id is free again.
        h[0].stop()
        twin.start()

    def test_a_database_of_another_program_is_refused_untouched(self):
        self.pg.sql("CREATE TABLE notes(t text); INSERT INTO notes VALUES ('x')")
        srv = kx.Server(settings=host_settings(self.pg, 0))
        self.addCleanup(srv.cleanup)
        rc, err, _ = srv.run()
        self.assertEqual(rc, 2, err)
        self.assertTrue(any("the database holds the tables of something else (notes)" in l
                            for l in err), err)
        self.assertEqual(self.pg.sql("SELECT table_name FROM information_schema.tables "
                                     "WHERE table_schema = 'public'"), [["notes"]])
        # Emptied, it is a new database like any other.
        self.pg.sql("DROP TABLE notes")
        srv.start()

    def test_charges_are_stored_once_across_a_kill_and_a_replay(self):
        h = self.hosts(2, credits_per_minute=1, charge_interval=1)
        calls = []
        for i, uid in enumerate(("ann", "bob", "cat", "dan")):
            srv = h[i % 2]
            c = srv.connect()
            kx.signup(srv, c, uid, "secret77")
            calls.append((srv, c, uid))
        first = {u: 1000 for u in ("ann", "bob", "cat", "dan")}
        # A few charges stored on each host, then host 1 killed in the middle.
        mh.wait_until(lambda: int(self.pg.value("SELECT count(*) FROM ledger WHERE host = 'h2'"))
                      >= 4, "charges of h2")
        h.kill9(1)
        h.restart(1)
        for srv, c, uid in calls:
            if srv is h[0]:
                kx.logoff(srv, c, uid)
        h[0].stop()
        h[1].stop()
        check_ledger(self, self.pg, first, h.servers)
        self.assertEqual(self.pg.value("SELECT count(DISTINCT host) FROM ledger"), "2")


    def test_old_teleconference_lines_are_pruned_and_the_newest_kept(self):
        h = self.hosts(1)
        h[0].stop()
        # Old lines go; a recent one stays, and so does the newest, however
        # old, so that the numbering goes on from it.
        self.pg.sql("INSERT INTO lines(host, src, kind, body, at) VALUES "
                    "('hx', 'a', 'tele', 'old', now() - interval '1 hour'), "
                    "('hx', 'b', 'tele', 'old', now() - interval '11 minutes'), "
                    "('hx', 'c', 'tele', 'recent', now() - interval '1 minute'), "
                    "('hx', 'd', 'tele', 'newest', now() - interval '1 hour')")
        h.restart(0)  # a host prunes as it starts, then once a minute
        mh.wait_until(lambda: self.pg.sql("SELECT src FROM lines ORDER BY n") == [["c"], ["d"]],
                      "the old lines pruned")

    def test_migrate_moves_a_populated_database_with_its_passwords(self):
        # A single box with a few accounts, one of them locked, one spent.
        one = kx.Server()
        self.addCleanup(one.cleanup)
        one.start()
        for uid in ("ann", "bob", "cat"):
            kx.logoff(one, (lambda c: (kx.signup(one, c, uid, "pw-" + uid), c)[1])(one.connect()),
                      uid)
        one.stop()
        self.assertEqual(ctl("--data", one.data, "lock", "cat")[0], 0)
        self.assertEqual(ctl("--data", one.data, "credits", "bob", "-250")[0], 0)
        # Already in the target: left as it is, and named.
        self.assertEqual(ctl("--database", self.pg.dsn, "add", "Bob", "--credits", "5", "--stdin",
                             stdin="other77\n")[0], 0)

        rc, out, err = ctl("--data", one.data, "migrate", self.pg.dsn, "--dry-run")
        self.assertEqual(rc, 0, err)
        self.assertIn("3 account(s)", out)
        self.assertIn("2 would be copied, 1 skipped", out)
        self.assertEqual(self.pg.value("SELECT count(*) FROM accounts"), "1")

        rc, out, err = ctl("--data", one.data, "migrate", self.pg.dsn)
        self.assertEqual(rc, 0, err)
        self.assertIn("skipped: bob is in the target already", out)
        self.assertIn("2 account(s) copied, 1 skipped; 2 checked in the target", out)
        self.assertEqual(balances(self.pg), {"ann": 1000, "Bob": 5, "cat": 1000})
        rc, out, _ = ctl("--database", self.pg.dsn, "show", "cat")
        self.assertIn("locked:   yes", out)
        # Again: nothing new to copy.
        rc, out, _ = ctl("--data", one.data, "migrate", self.pg.dsn)
        self.assertIn("0 account(s) copied, 3 skipped", out)

        h = self.hosts(2)
        for i in (0, 1):
            c = h[i].connect()
            self.assertEqual(kx.logon(h[i], c, "ann", "pw-ann"), 1000)
            c.line("X")
            c.read_eof()
        c = h[1].connect()
        self.assertEqual(kx.logon(h[1], c, "Bob", "other77"), 5)

    def test_migrate_refuses_a_database_it_cannot_reach(self):
        one = kx.Server()
        self.addCleanup(one.cleanup)
        one.start()
        one.stop()
        rc, _, err = ctl("--data", one.data, "migrate", "host=/nonexistent dbname=kx")
        self.assertEqual(rc, 1)
        self.assertIn("cannot reach the database", err)


def lines_of(c, pat):
    """Every match of pat in what c received so far, in order."""
    return re.findall(pat, bytes(c.data))


def wait_seen(c, pat):
    """Reads until c has received pat (consuming nothing)."""
    end = kx.deadline_in()
    while not re.search(pat, bytes(c.data)):
        if not c.pump(end) and (c.eof or time.monotonic() >= end):
            raise AssertionError("waited for %r; got %s" % (pat, kx.tail(c.data)))


class SeveralHostsTest(unittest.TestCase):
    """Users, presence and the teleconference of three hosts on one database;
    callers dial each host directly, so that the test knows where each is."""

    def setUp(self):
        self.pg = mh.Postgres()
        self.addCleanup(self.pg.cleanup)
        self.pg.start()
        self.h = mh.Hosts(3, proxy=None, per_host=lambda i: host_settings(self.pg, i))
        self.addCleanup(self.h.cleanup)
        self.h.start()
        for uid in ("ann", "bob", "cat"):
            self.assertEqual(ctl("--database", self.pg.dsn, "add", uid, "--stdin",
                                 stdin="pw-%s77\n" % uid)[0], 0)

    def on(self, i, uid):
        c = self.h[i].connect()
        kx.logon(self.h[i], c, uid, "pw-%s77" % uid)
        return c

    def w(self, i, c, want):
        """W at host i until its list has the rows want (regexes); the list."""
        def look():
            c.line("W")
            got = c.expect(self.h[i].host("KXMENUP"))
            return got if all(re.search(p, got) for p in want) else None
        return mh.wait_until(look, "W at h%d to show %r" % (i + 1, want), every=0.3)

    def test_a_user_is_on_line_once_across_hosts_and_a_dead_hosts_users_are_freed(self):
        h = self.h
        ann = self.on(0, "ann")
        bob = self.on(1, "bob")
        # ann at h2 as well: refused, as on one box.
        c = h[1].connect()
        c.expect(h[1].host("KXUIDP"))
        c.line("ann")
        c.expect(h[1].host("KXPWP"))
        c.line("pw-ann77")
        c.expect(h[1].host("KXTWICE", "ann"))
        c.expect(h[1].host("KXUIDP"))
        # Every host lists both, each with its host.
        self.w(1, bob, [rb"ann +Main menu +\d+  h1", rb"bob +Main menu +\d+  h2"])
        rc, out, _ = ctl("--data", h[1].data, "who")
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"(?m)^-\s+ann\s.*\sh1$")
        self.assertRegex(out, r"(?m)^\d+\s+bob\s.*\sh2$")

        # h1 dies: within 15 s ann is gone from the list and free to log on.
        h.kill9(0)
        dead = time.monotonic()
        self.w(1, bob, [rb"bob +Main menu"])
        mh.wait_until(lambda: b"ann " not in self.w(1, bob, [rb"bob +Main menu"]),
                      "ann gone from W", timeout=15)
        self.assertLess(time.monotonic() - dead, 15)
        c.line("ann")
        c.expect(h[1].host("KXPWP"))
        c.line("pw-ann77")
        c.expect(re.compile(rb"Welcome, ann\."))
        self.assertEqual(self.pg.sql("SELECT userid, host FROM online ORDER BY key"),
                         [["ann", "h2"], ["bob", "h2"]])
        ann.close()

    def test_one_teleconference_across_hosts_lines_once_and_in_order(self):
        h = self.h
        calls = [self.on(i, uid) for i, uid in enumerate(("ann", "bob", "cat"))]
        for i, c in enumerate(calls):
            kx.enter_tele(h[i], c)
        # Each sees the others as members, at their host.
        names = [(b"ann", b"h1"), (b"bob", b"h2"), (b"cat", b"h3")]
        def members(i):
            calls[i].line("/who")
            calls[i].expect(h[i].host("KXTWHOHD"))
            got = calls[i].expect(h[i].host("KXTELP"))
            return all(b"%s (at %s)" % nh in got for j, nh in enumerate(names) if j != i)
        for i in range(3):
            mh.wait_until(lambda: members(i), "the /who of %d to list the others" % i, every=0.3)
        n = 30
        for k in range(n):
            for i, c in enumerate(calls):
                c.line("line %d from %d" % (k, i))
        calls[1].line('quotes " and a back\\slash {x,y}')
        calls[1].line("/me waves")
        calls[2].line("/msg ann just for you")
        calls[2].expect(h[2].host("KXPRIVOK", "ann"))
        for i, c in enumerate(calls):
            for j in range(3):
                if j != i:
                    wait_seen(c, rb"line %d from %d" % (n - 1, j))
        # Bytes that mean something to the database's array syntax arrive as said.
        wait_seen(calls[0], re.escape(b'bob: quotes " and a back\\slash {x,y}\r\n'))
        wait_seen(calls[0], rb"\* bob waves")
        wait_seen(calls[2], rb"\* bob waves")
        wait_seen(calls[0], rb"\*cat \(private\)\* just for you")
        for i, c in enumerate(calls):
            for j in range(3):
                got = [int(x) for x in lines_of(c, rb"line (\d+) from %d\r\n" % j)]
                # Every other member's lines exactly once, in the order said;
                # one's own once (the echo of the typing), never back again.
                self.assertEqual(got, list(range(n)), (i, j))
        self.assertEqual(len(lines_of(calls[1], rb"just for you")), 0)
        self.assertEqual(len(lines_of(calls[0], rb"\* bob waves")), 1)

    def test_kick_and_broadcast_reach_the_user_at_another_host(self):
        h = self.h
        ann = self.on(0, "ann")
        bob = self.on(1, "bob")
        self.w(0, ann, [rb"bob +Main menu +\d+  h2"])
        rc, out, err = ctl("--data", h[0].data, "broadcast", "hello all")
        self.assertEqual(rc, 0, err)
        for c in (ann, bob):
            c.expect(b"Message from the sysop: hello all")
        rc, out, err = ctl("--data", h[0].data, "kick", "bob", "bye now")
        self.assertEqual(rc, 0, err)
        self.assertIn("at another host", out)
        bob.expect(b"Message from the sysop: bye now")
        bob.expect(h[1].host("KXKICK"))
        bob.read_eof()
        # No such user anywhere.
        rc, _, _ = ctl("--data", h[0].data, "kick", "nobody")
        self.assertEqual(rc, 1)


if __name__ == "__main__":
    unittest.main()
