"""The several-hosts rig itself: PostgreSQL started, cut and crashed by the
test, and HAProxy spreading callers over kxserver processes that are killed,
frozen and started again."""

import re
import subprocess
import unittest

import kxharness as kx
import multihost as mh


class PostgresRigTest(unittest.TestCase):
    def setUp(self):
        self.pg = mh.Postgres()
        self.addCleanup(self.pg.cleanup)
        self.pg.start()

    def test_connections_cut_and_crash_lose_nothing_committed(self):
        pg = self.pg
        pg.sql("CREATE TABLE t (n int); INSERT INTO t VALUES (1), (2)")
        # A connection of "h1" held open by a long statement, and one of "h2".
        held = [subprocess.Popen(
            ["psql", "-X", "-q", "-h", pg.sockdir, "-p", str(pg.port), "-U", pg.role,
             "-d", pg.db, "-c", "SELECT pg_sleep(%d)" % (3 * kx.TIMEOUT)],
            env={"PGAPPNAME": name, "PATH": "/usr/bin:/bin"},
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for name in ("h1", "h2")]
        for p in held:
            self.addCleanup(lambda p=p: (p.kill(), p.wait(), p.stderr.close()))
        mh.wait_until(lambda: len(pg.backends("application_name IN ('h1', 'h2')")) == 2,
                      "both connections")
        self.assertEqual(pg.terminate("application_name = 'h1'"), 1)
        held[0].wait(timeout=kx.TIMEOUT)
        self.assertNotEqual(held[0].returncode, 0)
        self.assertIn(b"terminat", held[0].stderr.read())
        self.assertIsNone(held[1].poll())
        self.assertEqual(len(pg.backends("application_name = 'h2'")), 1)

        with pg.down():
            self.assertFalse(pg.ready())
            held[1].wait(timeout=kx.TIMEOUT)  # a crash ends every connection
        self.assertTrue(pg.ready())
        self.assertEqual(pg.sql("SELECT n FROM t ORDER BY n"), [["1"], ["2"]])


def newuser_host(hosts, uid):
    """Index of the host whose console has uid signing up (the console line
    may come a little after the caller's welcome)."""
    def find():
        for i, s in enumerate(hosts.servers):
            for title, detail in s.console():
                if title == "NEW USER" and detail.startswith("User-ID: %s," % uid):
                    return (i,)
        return None
    return mh.wait_until(find, "the console line of %s's sign-up" % uid)[0]


class BalancerRigTest(unittest.TestCase):
    def setUp(self):
        self.hosts = mh.Hosts(2, proxy=None)
        self.addCleanup(self.hosts.cleanup)
        self.hosts.start()

    def test_callers_spread_and_a_dead_host_is_passed_over(self):
        h = self.hosts
        for uid in ("ann", "bob"):
            c = h.connect()
            kx.signup(h[0], c, uid, "secret77")
        self.assertEqual({newuser_host(h, "ann"), newuser_host(h, "bob")}, {0, 1})

        h.kill9(0)
        for uid in ("cat", "dan", "eve"):
            c = h.connect()
            kx.signup(h[1], c, uid, "secret77")
            self.assertEqual(newuser_host(h, uid), 1)

        h.restart(0)
        seen = set()
        for uid in ("fay", "gus", "hal"):
            kx.signup(h[0], h.connect(), uid, "secret77")
            seen.add(newuser_host(h, uid))
        self.assertEqual(seen, {0, 1})

    def test_a_frozen_host_answers_once_thawed(self):
        h = self.hosts
        with h.frozen(1):
            c = h[1].connect()
            c.drain(0.5)
            self.assertTrue(mh.stopped(h.pid(1)), "host 1 was continued meanwhile")
            self.assertEqual(bytes(c.raw), b"")
        c.expect(h[1].host("KXUIDP"))


class CheckedRigTest(unittest.TestCase):
    """Behind send-proxy-v2 with health checks, as the README sets it up."""

    def test_health_checks_take_a_dead_host_out_and_leave_no_lines(self):
        h = mh.Hosts(2, check=True)
        self.addCleanup(h.cleanup)
        h.start()
        for name in ("h1", "h2"):
            h.lb.wait_state(name, "UP")
        h.kill9(0)
        h.lb.wait_state("h1", "DOWN")
        for uid in ("ann", "bob"):
            kx.signup(h[1], h.connect(source="127.0.0.9"), uid, "secret77")
            self.assertEqual(newuser_host(h, uid), 1)
        h[1].wait_console("NEW USER", r"User-ID: bob, from 127\.0\.0\.9")
        h.restart(0)
        h.lb.wait_state("h1", "UP")
        # A check every half second reached each host; none of them shows.
        for s in h.servers:
            self.assertEqual([l for l in s.console() if l[0] == "TCP/IP SERVICE"
                              and "call from" in l[1]], [])


if __name__ == "__main__":
    unittest.main()
