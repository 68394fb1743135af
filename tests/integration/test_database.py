"""The accounts database under trouble: write-locked by another process, on a
full disk, killed in the middle of settlements.  No charge is lost, none is
shown before it is stored, the callers' echo does not wait for the database,
and the audit log accounts for every credit the database holds."""

import contextlib
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from kxharness import (
    Server, ServerTest, balance_of, db_credits, goodbye_re, ledger, logon, signup,
)

START = 100000
# Every second on line costs a credit, and every byte of traffic one more, so
# that charges are made all the time.
MCV = {"TNTTFC": 1000, "TNTAUD": True}
SETTINGS = {"credits_per_minute": 1, "charge_interval": 1, "new_credits": START}
STAMPED = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")
GOODBYE = goodbye_re()


def figures(what, **kw):
    sys.stderr.write("%s: %s\n" % (what, ", ".join("%s %s" % kv for kv in kw.items())))


def echo_times(c, n):
    """Seconds from each keystroke to its echo, n times (each erased again)."""
    out = []
    for _ in range(n):
        t0 = time.monotonic()
        c.send(b"a")
        c.expect(b"a")
        out.append(time.monotonic() - t0)
        c.send(b"\x18")
        c.expect(b"\b \b")
    return out


def goodbye(c, uid, timeout=None):
    got = c.expect(GOODBYE, timeout=timeout)
    m = GOODBYE.search(got)
    assert m["uid"].decode() == uid, got
    return balance_of(m)


class Books:
    """Checks that the audit log and the database agree: every account's
    balance is its first balance plus the charges audited as stored."""

    def agree(self, srv, users, start=START):
        stored, deferred = ledger(srv)
        db = db_credits(srv)
        for u in users:
            total = sum(d for uid, d in stored.values() if uid == u)
            self.assertEqual(db[u], start + total, "%s: database and audit disagree" % u)
        return stored, deferred


class WriteLock(ServerTest, Books):
    mcv = MCV
    settings = SETTINGS

    def lock(self):
        con = sqlite3.connect(os.path.join(self.srv.data, "kxserver.db"), isolation_level=None,
                              timeout=10)
        con.execute("BEGIN IMMEDIATE")
        return con

    def test_lock_defers_charges_keeps_the_echo_fast_and_shows_only_stored_balances(self):
        srv = self.srv
        users = ["amy", "ben", "cat"]
        conns = {}
        for u in users:
            conns[u] = srv.connect()
            signup(srv, conns[u], u, "sesame77")
        typist = conns["cat"]
        base = echo_times(typist, 20)

        con = self.lock()
        locked = time.monotonic()
        conns["amy"].send(b"X\r")
        srv.wait_console("CHARGE DEFERRED",
                         r"amy: charge #\d+ of -\d+ credits not stored \(.*locked.*\); "
                         r"kept in the journal")
        # A sign-up meanwhile: its User-ID is looked up at once; the new
        # account is stored once the lock is gone.
        new = srv.connect()
        new.expect(srv.host("KXUIDP"))
        for text, want in (("NEW", srv.host("KXNEWIDP")), ("dee", srv.host("KXNEWPWP", 6)),
                           ("sesame77", srv.host("KXNEWPW2"))):
            new.line(text)
            new.expect(want)
        new.line("sesame77")
        during = []
        while time.monotonic() - locked < 3.0:
            during += echo_times(typist, 5)
        conns["ben"].send(b"X\r")
        during += echo_times(typist, 10)
        # Nothing of a balance is shown while the charges wait.
        for c in (conns["amy"], conns["ben"], new):
            c.drain()
            self.assertNotIn(b"Goodbye", bytes(c.data))
            self.assertNotIn(b"Welcome, dee", bytes(c.data))
        con.execute("COMMIT")
        con.close()
        new.expect(srv.host("KXSIGNED", "dee"))
        new.expect(re.compile(rb"Welcome, dee\.  You have %d credits\." % START))

        shown = {u: goodbye(conns[u], u) for u in ("amy", "ben")}
        for u in ("amy", "ben"):
            conns[u].read_eof()
        srv.wait_console("CHARGE STORED", r"amy: charge #\d+ of -\d+ credits stored, "
                                          r"\d+ s late, balance -?\d+")
        db = db_credits(srv)
        self.assertEqual({u: db[u] for u in shown}, shown)
        # The next log-on shows the same stored balance.
        again = srv.connect()
        self.assertEqual(logon(srv, again, "amy", "sesame77"), shown["amy"])

        bound = 10 * max(base) + 0.25
        figures("echo under a write lock", baseline_max_ms=round(max(base) * 1000, 1),
                locked_max_ms=round(max(during) * 1000, 1), keystrokes=len(during))
        self.assertLessEqual(max(during), bound, "echo under the lock: %r" % during)

        typist.send(b"X\r")
        goodbye(typist, "cat")
        again.send(b"X\r")
        goodbye(again, "amy")
        new.send(b"X\r")
        goodbye(new, "dee")
        self.stop()
        stored, deferred = self.agree(srv, users + ["dee"])
        figures("write lock", charges=len(stored), deferred=len(deferred), lost=0)
        self.assertTrue(deferred)
        self.assertTrue(set(deferred) <= set(stored), "a deferred charge never landed")

    def test_stop_under_a_lock_ends_in_time_and_the_next_start_stores_the_charges(self):
        srv = self.srv
        users = ["dan", "eve"]
        conns = {u: srv.connect() for u in users}
        for u in users:
            signup(srv, conns[u], u, "sesame77")
        con = self.lock()
        srv.wait_console("CHARGE DEFERRED", r"dan: charge .*")
        t0 = time.monotonic()
        self.stop()
        took = time.monotonic() - t0
        for u in users:
            got = conns[u].read_eof()
            self.assertIn(srv.host("KXBYEWAIT", u), got)
            self.assertNotIn(b"credits left", got)
        srv.wait_console("HOST SERVER", r"\d+ charge\(s\) not stored; the journal keeps them "
                                        r"for the next start")
        figures("stop under a write lock", seconds=round(took, 2))
        self.assertLess(took, 15)  # the unit gives it 20
        con.execute("COMMIT")
        con.close()

        for c in srv.clients:
            c.close()
        srv.clients = []
        srv.start()
        srv.wait_console("CHARGES REPLAYED", r"\d+ charge\(s\) from the journal, not yet stored")
        for u in users:
            c = srv.connect()
            balance = logon(srv, c, u, "sesame77")
            self.assertEqual(balance, db_credits(srv)[u])
            c.send(b"X\r")
            goodbye(c, u)
        self.stop()
        stored, deferred = self.agree(srv, users)
        self.assertTrue(set(deferred) <= set(stored), "a deferred charge never landed")


class DiskFull(unittest.TestCase, Books):
    def setUp(self):
        self.mnt = tempfile.mkdtemp(prefix="kxfull-")
        self.addCleanup(os.rmdir, self.mnt)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m,mode=0700", "tmpfs", self.mnt],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a small tmpfs for a full disk (%s)" % r.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.mnt])
        self.srv = Server(mcv=MCV, settings=SETTINGS, datadir=os.path.join(self.mnt, "data"))
        self.addCleanup(self.srv.cleanup)
        self.srv.start()

    def fill(self):
        """Fills the file system to the last byte; returns the filler's path."""
        path = os.path.join(self.mnt, "filler")
        with open(path, "wb", buffering=0) as f:
            for size in (1 << 20, 4096, 1):
                try:
                    while True:
                        f.write(b"\0" * size)
                except OSError:
                    pass
        return path

    def test_charges_made_on_a_full_disk_land_once_there_is_room(self):
        srv = self.srv
        users = ["fay", "gus", "hal", "ida"]
        conns = {u: srv.connect() for u in users}
        for u in users:
            signup(srv, conns[u], u, "sesame77")
        # Every write must find new room: the write-ahead log starts empty.
        with contextlib.closing(sqlite3.connect(os.path.join(srv.data, "kxserver.db"))) as con:
            con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        filler = self.fill()
        for u in users:
            conns[u].send(b"?\r\nX\r")
        srv.wait_console("CHARGE DEFERRED", r".* not stored \(.*full.*\); kept in the journal")
        for u in users:
            conns[u].drain()
            self.assertNotIn(b"Goodbye", bytes(conns[u].data))
        os.unlink(filler)

        shown = {u: goodbye(conns[u], u) for u in users}
        db = db_credits(srv)
        lost = [u for u in users if db[u] != shown[u]]
        self.assertEqual(lost, [], "shown %r, stored %r" % (shown, db))
        srv.stop()
        stored, deferred = self.agree(srv, users)
        figures("full disk", logoffs=len(users), charges=len(stored), deferred=len(deferred),
                lost=len(lost))
        self.assertTrue(deferred)
        self.assertTrue(set(deferred) <= set(stored), "a deferred charge never landed")
        # Lines written again once there was room are whole: one time stamp each.
        with open(os.path.join(srv.data, "audit.log"), encoding="utf-8") as f:
            for l in f:
                self.assertEqual(len(STAMPED.findall(l)), 1, l)


class Foreign(unittest.TestCase):
    """A data directory whose kxserver.db is not an accounts database: the
    start is refused with exit status 2 (no restart would mend it), a
    message naming the file and why, and the file exactly as it was."""

    def test_a_start_over_a_foreign_database_is_refused_untouched(self):
        def other(path):
            with contextlib.closing(sqlite3.connect(path)) as con:
                con.executescript("CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('x');")

        for what, make, why in (
                ("empty", lambda p: open(p, "wb").close(), "an empty file"),
                ("other tables", other, r"something else \(tables: notes\)")):
            with self.subTest(what=what):
                srv = Server()
                self.addCleanup(srv.cleanup)
                os.makedirs(srv.data)
                db = os.path.join(srv.data, "kxserver.db")
                make(db)
                with open(db, "rb") as f:
                    before = f.read()
                status, err, _ = srv.run()
                self.assertEqual(status, 2, err)
                self.assertTrue(any(re.search(re.escape(db) + ": .*" + why, l) for l in err), err)
                with open(db, "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual([n for n in os.listdir(srv.data) if n.startswith("kxserver.db")],
                                 ["kxserver.db"])


class Kill(ServerTest, Books):
    mcv = MCV
    settings = SETTINGS
    kills = 8

    def caller(self, uid, stop, shown):
        """Logs uid on and off, with a little traffic, until stop is set."""
        srv = self.srv
        while not stop.is_set():
            c = None
            try:
                c = srv.connect()
                logon(srv, c, uid, "sesame77")
                c.send(b"?\r\nX\r")
                shown.append((uid, goodbye(c, uid, timeout=5)))
                c.read_eof(timeout=5)
            except (AssertionError, OSError):
                pass
            finally:
                if c:
                    c.close()

    def test_kill_in_the_middle_of_settlements_leaves_audit_and_database_agreeing(self):
        srv = self.srv
        users = ["jan", "kim", "lee", "max"]
        for u in users:
            c = srv.connect()
            signup(srv, c, u, "sesame77")
            c.send(b"X\r")
            goodbye(c, u)
        rnd = random.Random(8)
        shown = []
        for _ in range(self.kills):
            stop = threading.Event()
            threads = [threading.Thread(target=self.caller, args=(u, stop, shown)) for u in users]
            for t in threads:
                t.start()
            # The kill comes after a few more settlements, while others go on.
            ended = len([l for l in srv.log("audit.log") if "SESSION ENDED" in l])
            more = rnd.randint(1, 6)
            srv.wait_log("audit.log",
                         lambda ls: len([l for l in ls if "SESSION ENDED" in l]) >= ended + more)
            srv.kill()
            stop.set()
            for t in threads:
                t.join(timeout=30)
            for c in srv.clients:
                c.close()
            srv.clients = []
            srv.start()
        srv.stop()
        stored, _ = self.agree(srv, users)
        figures("kill -9 during settlements", kills=self.kills, goodbyes=len(shown),
                charges=len(stored), lost=0)
        # No goodbye ever showed a balance that was not stored: each is the
        # balance after some charge of that user.
        balances = {}
        total = {u: START for u in users}
        for seq in sorted(stored):
            uid, d = stored[seq]
            total[uid] += d
            balances.setdefault(uid, set()).add(total[uid])
        for uid, b in shown:
            self.assertIn(b, balances.get(uid, {START}), "%s was shown %d" % (uid, b))




class DamagedJournal(ServerTest, Books):
    """Charges kept in the journal survive damage to it and its removal or
    replacement while the server runs: only a damaged line is lost, and the
    sysop is told on the console and in the audit log."""

    mcv = MCV
    settings = SETTINGS
    users = ["quin", "rex"]

    def lock(self):
        con = sqlite3.connect(os.path.join(self.srv.data, "kxserver.db"), isolation_level=None,
                              timeout=10)
        con.execute("BEGIN IMMEDIATE")
        return con

    def journal(self):
        with open(os.path.join(self.srv.data, "kxserver.journal"), "rb") as f:
            return [l for l in f.read().rstrip(b"\0").split(b"\n") if l.strip()]

    def deferred(self, n):
        """Users on line under the write lock until n charges are deferred."""
        srv = self.srv
        for u in self.users:
            logon(srv, srv.connect(), u, "sesame77")
        con = self.lock()
        srv.wait_console("CHARGE DEFERRED", r".*kept in the journal", count=n)
        return con

    def signups(self):
        for u in self.users:
            c = self.srv.connect()
            signup(self.srv, c, u, "sesame77")
            c.send(b"X\r")
            goodbye(c, u)

    def test_a_damaged_line_costs_only_itself(self):
        srv = self.srv
        self.signups()
        con = self.deferred(4)
        srv.kill()
        con.execute("COMMIT")
        con.close()
        lines = self.journal()
        self.assertGreaterEqual(len(lines), 4)
        path = os.path.join(srv.data, "kxserver.journal")
        with open(path, "r+b") as f:
            f.seek(12)
            b = f.read(1)
            f.seek(12)
            f.write(b"x" if b != b"x" else b"y")
        for c in srv.clients:
            c.close()
        srv.clients = []
        srv.start()
        srv.wait_console("JOURNAL DAMAGED", re.escape(path) +
                         r": line 1 \(byte 0\) fails its checksum and is skipped: .*")
        srv.wait_console("JOURNAL DAMAGED", r"%d intact charge\(s\) kept from the journal"
                         % (len(lines) - 1))
        srv.wait_console("CHARGES REPLAYED", r"%d charge\(s\) .*" % (len(lines) - 1))
        srv.stop()
        self.assertEqual(len([l for l in srv.log("audit.log") if "JOURNAL DAMAGED" in l]), 2)
        stored, _ = self.agree(srv, self.users)
        seqs = [int(l.split(b" ")[1]) for l in lines]
        self.assertNotIn(seqs[0], stored)
        self.assertTrue(set(seqs[1:]) <= set(stored), (seqs, sorted(stored)))

    def test_a_journal_removed_or_replaced_is_made_again_at_once(self):
        srv = self.srv
        self.signups()
        path = os.path.join(srv.data, "kxserver.journal")
        for how in ("removed", "replaced"):
            with self.subTest(how=how):
                con = self.deferred(2)
                os.unlink(path)
                if how == "replaced":
                    with open(path, "wb") as f:
                        f.write(b"not a journal\n")
                title, detail = srv.wait_console(
                    "JOURNAL", re.escape(path) + r" (vanished|was replaced) .*made again with "
                               r"the \d+ charge\(s\) not yet stored or audited", timeout=15)
                if how == "replaced":
                    with open(path + ".replaced", "rb") as f:
                        self.assertEqual(f.read(), b"not a journal\n")
                held = int(re.search(r"the (\d+) charge", detail).group(1))
                self.assertGreaterEqual(held, 2)
                self.assertGreaterEqual(len(self.journal()), held)
                # Killed now, the charges are replayed from the new journal.
                srv.kill()
                con.execute("COMMIT")
                con.close()
                for c in srv.clients:
                    c.close()
                srv.clients = []
                srv.start()
        srv.stop()
        self.agree(srv, self.users)
        self.assertEqual(len([l for l in srv.log("audit.log") if l.startswith("JOURNAL:")]), 2)


class KillAtAnyInstant(ServerTest, Books):
    """Kills spread over the first seconds after a start that replays the
    journal, and after another process lets go of the write lock: whatever
    the instant, the audit log ends up with exactly the charges the database
    holds (ledger() also fails a charge audited as stored twice)."""

    mcv = MCV
    settings = SETTINGS
    rounds = 8
    users = ["nia", "oto", "pam"]

    def lock(self):
        con = sqlite3.connect(os.path.join(self.srv.data, "kxserver.db"), isolation_level=None,
                              timeout=10)
        con.execute("BEGIN IMMEDIATE")
        return con

    def on_line(self):
        """The users log on and stay, each charged every second."""
        conns = []
        for u in self.users:
            c = self.srv.connect()
            logon(self.srv, c, u, "sesame77")
            conns.append(c)
        return conns

    def deferred_meanwhile(self):
        """Holds the write lock until every user has a charge deferred."""
        srv = self.srv
        before = len([l for l in srv.console() if l[0] == "CHARGE DEFERRED"])
        con = self.lock()
        srv.wait_console("CHARGE DEFERRED", r".*kept in the journal", count=before + 3)
        return con

    def fresh(self):
        for c in self.srv.clients:
            c.close()
        self.srv.clients = []

    def test_kills_after_a_replay_and_after_a_lock_leave_audit_and_database_agreeing(self):
        srv = self.srv
        for u in self.users:
            c = srv.connect()
            signup(srv, c, u, "sesame77")
            c.send(b"X\r")
            goodbye(c, u)
        spread = [1.6 * i / self.rounds for i in range(self.rounds)]
        random.Random(18).shuffle(spread)
        for i, delay in enumerate(spread):
            # After a replay: charges deferred under the lock, the server
            # killed with them only in the journal, the lock let go, and the
            # next start killed at the instant chosen.
            self.on_line()
            con = self.deferred_meanwhile()
            srv.kill()
            con.execute("COMMIT")
            con.close()
            self.fresh()
            srv._spawn()
            time.sleep(delay)
            srv.kill()
            srv.start()
            # After the lock is let go: the deferred charges are stored by
            # the retry, and the kill comes at the instant chosen.
            self.on_line()
            con = self.deferred_meanwhile()
            con.execute("COMMIT")
            con.close()
            time.sleep(delay * 0.75)
            srv.kill()
            self.fresh()
            # The start after the kills tells what they left unaudited: from
            # then on, audit log and database agree.
            srv.start()
            srv.stop()
            self.agree(srv, self.users)
            srv.start()
        srv.stop()
        stored, deferred = self.agree(srv, self.users)
        again = [l for l in srv.log("audit.log") if "stored before a restart" in l]
        figures("kill -9 after a replay and after a lock", kills=2 * self.rounds,
                charges=len(stored), deferred=len(deferred), audited_at_a_later_start=len(again))
        self.assertTrue(set(deferred) <= set(stored), "a deferred charge never landed")


if __name__ == "__main__":
    unittest.main()
