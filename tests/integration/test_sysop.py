"""The sysop's tool kxctl against a real kxserver: the commands to the running
server over its control socket (who, kick, broadcast, shutdown, stats), the
socket's permissions and owner check, and the account commands with the
server stopped and running, with their exit statuses."""

import contextlib
import os
import re
import select
import socket
import sqlite3
import time
import stat
import subprocess
import unittest

from kxharness import ROOT, TIMEOUT, ServerTest, logoff, logon, signup

KXCTL = os.environ.get("KXCTL") or os.path.join(ROOT, "build", "release", "kxctl")
NOBODY = 65534


class Ctl:
    """Runs kxctl on the server's data directory."""

    def ctl(self, *args, stdin=None):
        return subprocess.run(
            [KXCTL, "--data", self.srv.data, *args],
            input=stdin,
            stdin=None if stdin is not None else subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
        )

    def ok(self, *args, stdin=None):
        p = self.ctl(*args, stdin=stdin)
        self.assertEqual(p.returncode, 0, "kxctl %s: %s%s" % (args, p.stdout, p.stderr))
        return p.stdout

    def status(self, want, *args, stdin=None):
        p = self.ctl(*args, stdin=stdin)
        self.assertEqual(p.returncode, want, "kxctl %s: %s%s" % (args, p.stdout, p.stderr))
        return p

    def stats(self):
        out = {}
        for line in self.ok("stats").splitlines():
            k, _, v = line.partition(":")
            out[k.strip()] = v.strip()
        return out


class ServerCommands(ServerTest, Ctl):
    settings = {"credits_per_minute": 0, "max_calls_per_addr": 3}

    def test_who_broadcast_and_kick(self):
        srv = self.srv
        a = srv.connect()
        signup(srv, a, "alice", "sesame77")
        b = srv.connect()
        b.expect(srv.host("KXUIDP"))
        b.send(b"bo")  # a half-typed User-ID survives the broadcast

        rows = [l.split() for l in self.ok("who").splitlines()[1:]]
        mine = [r for r in rows if r[1] == "alice"]
        self.assertEqual(len(mine), 1, rows)
        chan, _, addr, _, _, idle, bin_, bout = mine[0]
        self.assertEqual(addr, "127.0.0.1")
        self.assertRegex(idle, r"^\d+:\d\d:\d\d$")
        self.assertGreater(int(bin_), 0)  # what alice typed
        self.assertGreater(int(bout), 0)  # the greeting, the menu
        waiting = [r for r in rows if r[1:3] == ["logging", "on"]]
        self.assertEqual(len(waiting), 1, rows)
        self.assertEqual(waiting[0][3], "127.0.0.1")
        self.assertIn("2 calls", self.ok("who").splitlines()[-1])

        # Control sequences (here CSI as a C1 byte, in UTF-8, and ESC) never
        # reach the callers' screens.
        out = self.ok("broadcast", "tea\u009b2J", "in\x1b[2J", "5", "minutes")
        self.assertIn("sent to 2 callers", out)
        again = srv.host("KXMENUP").split(b"\n")[-1]  # the prompt shown again
        a.expect(srv.host("KXSYSMSG", "tea2J in[2J 5 minutes") + again)
        b.expect(srv.host("KXSYSMSG", "tea2J in[2J 5 minutes") + srv.host("KXUIDP") + b"bo")
        srv.wait_console("SYSOP BROADCAST", r"tea2J in\[2J 5 minutes")

        # Kick by User-ID, in any case, with a message; then by channel.
        self.ok("kick", "ALICE", "time", "for", "bed")
        a.expect(srv.host("KXSYSMSG", "time for bed") + srv.host("KXKICK"))
        a.expect(re.compile(rb"Goodbye, alice\."))
        a.read_eof()
        srv.wait_console("CALL ENDED", r"channel %s, from 127\.0\.0\.1, User-ID: alice, \d+ s: kicked"
                         % chan)
        bchan = waiting[0][0]
        self.ok("kick", bchan)
        b.expect(srv.host("KXKICK"))
        b.read_eof()
        srv.wait_console("CALL ENDED", r"channel %s, from 127\.0\.0\.1, \d+ s: kicked" % bchan)

        # Nobody there: exit status 1.
        for target in ("alice", bchan, "63", "99999"):
            p = self.status(1, "kick", target)
            self.assertIn("no call", p.stderr)
        self.assertIn("0 calls", self.ok("who"))

    def test_shutdown_warns_and_cancels_then_stops_cleanly(self):
        srv = self.srv
        a = srv.connect()
        signup(srv, a, "alice", "sesame77")
        # 31 s: told at once, then at the 30-second mark.
        self.assertIn("shutdown in 31 seconds", self.ok("shutdown", "31s"))
        a.expect(srv.host("KXSHUTIN", "31 seconds"))
        a.expect(srv.host("KXSHUTIN", "30 seconds"))
        self.assertRegex(self.stats()["shutdown"], r"^in \d+ s$")
        self.ok("shutdown", "cancel")
        a.expect(srv.host("KXSHUTCAN"))
        self.assertEqual(self.stats()["shutdown"], "none")
        self.status(1, "shutdown", "cancel")
        for bad in ("soon", "5h", "1441", "-1", "m"):
            self.status(2, "shutdown", bad)
        # 2 minutes in whole minutes; set again, 2 s.
        self.assertIn("shutdown in 2 minutes", self.ok("shutdown", "2"))
        a.expect(srv.host("KXSHUTIN", "2 minutes"))
        self.assertIn("(set again)", self.ok("shutdown", "2s"))
        a.expect(srv.host("KXSHUTIN", "2 seconds"))
        a.expect(srv.host("KXSHUT"))
        a.expect(re.compile(rb"Goodbye, alice\."))
        a.read_eof()
        self.assertEqual(srv.proc.wait(timeout=TIMEOUT), 0)
        srv.wait_console("KXSERVER", r"shutdown by the sysop: stopping")
        srv.wait_console("KXSERVER", r"stopped")
        self.assertFalse(os.path.exists(os.path.join(srv.data, "kxserver.ctl")))
        self.status(3, "who")

    def test_a_log_on_during_a_pending_shutdown_is_told_of_it_at_once(self):
        srv = self.srv
        self.ok("shutdown", "10m")
        a = srv.connect()
        signup(srv, a, "alice", "sesame77")
        # Whole minutes, rounded down; right after the welcome, before the menu.
        told = re.escape(srv.host("KXSHUTIN", "TIMELEFT")).replace(b"TIMELEFT", rb"(9|10) minutes")
        raw = bytes(a.raw)
        m = re.search(told + re.escape(srv.host("KXMENU")), raw)
        self.assertIsNotNone(m, raw[-600:])
        self.assertGreater(m.start(), raw.index(b"Welcome, alice."))
        # None pending: nothing told.
        self.ok("shutdown", "cancel")
        b = srv.connect()
        signup(srv, b, "bob", "sesame77")
        self.assertNotIn(srv.host("KXSHUTIN", "TIMELEFT").split(b"TIMELEFT")[0], bytes(b.raw))
        # Under 2 minutes, in seconds.
        self.ok("shutdown", "100s")
        c = srv.connect()
        signup(srv, c, "carol", "sesame77")
        told = re.escape(srv.host("KXSHUTIN", "TIMELEFT")).replace(b"TIMELEFT", rb"(9\d|100) seconds")
        self.assertRegex(bytes(c.raw), told + re.escape(srv.host("KXMENU")))

    def test_shutdown_now_answers_then_stops(self):
        self.assertIn("stopping now", self.ok("shutdown", "now"))
        self.assertEqual(self.srv.proc.wait(timeout=TIMEOUT), 0)

    def test_stats(self):
        srv = self.srv
        before = self.stats()
        self.assertEqual(before["calls now"], "0")
        self.assertEqual(before["TNTMAX"], "32")
        a = srv.connect()
        signup(srv, a, "alice", "sesame77")
        b = srv.connect()
        b.expect(srv.host("KXUIDP"))
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        d = srv.connect()  # a fourth from one address: refused by the service
        d.read_eof()
        s = self.stats()
        self.assertEqual(s["calls now"], "3")
        self.assertEqual(s["logged on"], "1")
        self.assertEqual(s["Telnet sessions"], "3")
        self.assertEqual(int(s["calls today"]), int(before["calls today"]) + 3)
        self.assertEqual(s["refused (too many calls from the address)"], "1", s)
        self.assertEqual(s["refused (account locked)"], "0")
        logoff(srv, a, "alice")
        c.close()
        srv.wait_console("CALL ENDED", r".*hang-up")
        s = self.stats()
        self.assertEqual(s["logged on"], "0")
        self.assertEqual(s["calls now"], "1")

    def test_socket_is_the_owners_only(self):
        path = os.path.join(self.srv.data, "kxserver.ctl")
        st = os.lstat(path)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(st.st_uid, os.geteuid())

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
    def test_another_user_is_refused_even_past_the_permissions(self):
        # Opened wide on purpose: the server's own check of the peer remains.
        path = os.path.join(self.srv.data, "kxserver.ctl")
        os.chmod(self.srv.tmp, 0o755)
        os.chmod(self.srv.data, 0o755)
        os.chmod(path, 0o666)
        rd, wr = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: another user, asking who is on
            status = 1
            try:
                os.close(rd)
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                os.write(wr, self.reply(self.raw(b"who\n")).encode())
                status = 0
            except Exception as e:
                os.write(wr, repr(e).encode())
            finally:
                os._exit(status)
        os.close(wr)
        with os.fdopen(rd, "rb") as f:
            got = f.read().decode()
        _, status = os.waitpid(pid, 0)
        self.assertEqual(status, 0, got)
        self.assertTrue(got.startswith("fail "), got)
        self.srv.wait_console("CONTROL", r"connection of user %d refused: not 0 or root" % NOBODY)
        self.ok("who")  # the owner still is served

    def raw(self, payload):
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(TIMEOUT)
        s.connect(os.path.join(self.srv.data, "kxserver.ctl"))
        if payload:
            try:
                s.sendall(payload)
            except (BrokenPipeError, ConnectionResetError):
                pass  # answered and closed early: the answer waits to be read
        return s

    def reply(self, s):
        out = b""
        while True:
            try:
                b = s.recv(4096)
            except ConnectionResetError:
                break
            if not b:
                break
            out += b
        s.close()
        return out.decode()

    def test_the_socket_bounds_lines_and_connections(self):
        self.assertEqual(self.reply(self.raw(b"x" * 5000)),
                         "usage request line too long: at most 1024 bytes\n")
        self.assertTrue(self.reply(self.raw(b"stats\r\n")).endswith("ok\n"))
        # Eight connections that trickle a byte now and then hold every slot:
        # a new client still gets one, the oldest going, and each of them is
        # ended at the deadline whatever it sends.
        t0 = time.monotonic()
        idle = [self.raw(b"w") for _ in range(8)]
        try:
            self.assertTrue(self.reply(self.raw(b"stats\n")).endswith("ok\n"))
            self.assertEqual(self.reply(idle.pop(0)),
                             "fail dropped: a newer control connection needed the slot\n")
            self.ok("who")
            got = {s: b"" for s in idle}
            ended = []
            for s in idle:
                s.settimeout(0.2)
            while got and time.monotonic() - t0 < 20:
                for s in list(got):
                    try:
                        b = s.recv(4096)
                    except socket.timeout:
                        with contextlib.suppress(OSError):
                            s.send(b"h")  # a byte every 0.2 s or so: never idle
                        continue
                    except ConnectionResetError:
                        b = b""
                    got[s] += b
                    if not b:
                        ended.append((time.monotonic() - t0, got.pop(s)))
            self.assertEqual(list(got.values()), [], "still open after 20 s")
            self.assertEqual(len(ended), 7)
            for took, b in ended:
                self.assertEqual(b, b"fail time-out: no whole request within 10 s\n")
                self.assertGreaterEqual(took, 9.5)
                self.assertLess(took, 15)
        finally:
            for s in idle:
                s.close()

    def test_usage_and_exit_statuses(self):
        self.assertIn("Exit status", self.ok("--help"))
        for args in ([], ["frobnicate"], ["who", "extra"], ["kick"], ["broadcast"],
                     ["--nope", "who"], ["credits", "alice"], ["who", "--stdin"]):
            self.status(2, *args)
        # A request the server does not take is a usage error, told by it.
        self.assertTrue(self.reply(self.raw(b"shutdown tomorrow\n")).startswith("usage "))
        # kxctl knows a wrong TIME itself: a usage error, not "no server".
        for state in ("running", "stopped"):
            if state == "stopped":
                self.stop()
            for when in ("tomorrow", "10x", "-5", "1441", "86401s", "m"):
                with self.subTest(state=state, when=when):
                    self.assertIn("TIME", self.status(2, "shutdown", when).stderr)


class AccountCommands(ServerTest, Ctl):
    settings = {"credits_per_minute": 0}

    def pw(self, uid, password, status=0):
        return self.status(status, "passwd", uid, "--stdin", stdin=password + "\n")

    def restart_ready(self):
        self.srv.clients = []
        self.srv.start()

    def test_accounts_with_the_server_stopped_then_running(self):
        srv = self.srv
        self.stop()
        self.status(3, "who")
        self.status(3, "stats")
        # Stopped: add, set, lock; nothing needs the server.
        self.ok("add", "carol", "--stdin", "--credits", "40", "--keys", "NORMAL SYSOP",
                stdin="first-pw1\n")
        p = self.status(1, "add", "CAROL", "--stdin", stdin="other-pw1\n")
        self.assertIn("taken", p.stderr)
        self.status(1, "add", "new", "--stdin", stdin="other-pw1\n")
        self.status(1, "add", "dave", "--stdin", stdin="short\n")
        self.status(1, "add", "dave")  # no terminal, no --stdin
        self.status(1, "show", "dave")
        self.assertIn("carol has 50 credits", self.ok("credits", "carol", "+10"))
        self.assertIn("carol has 45 credits", self.ok("credits", "carol", "-5"))
        # Amounts beyond what a sysop may give or set at once are usage errors
        # that change nothing; the limits themselves are taken.
        for args in (["add", "dave", "--stdin", "--credits", "-5"],
                     ["add", "dave", "--stdin", "--credits", "99999999999"],
                     ["credits", "carol", "99999999999"], ["credits", "carol", "+2000000001"],
                     ["credits", "carol", "-2000000001"], ["credits", "carol", "-9223372036854775808"],
                     ["credits", "carol", "+9223372036854775807"]):
            with self.subTest(args=args):
                self.assertIn("2000000000", self.status(2, *args, stdin="other-pw1\n").stderr)
        self.status(1, "show", "dave")
        self.assertIn("carol has 2000000045 credits", self.ok("credits", "carol", "+2000000000"))
        self.assertIn("carol has 45 credits", self.ok("credits", "carol", "-2000000000"))
        self.ok("keys", "carol", "NORMAL")
        self.status(1, "keys", "carol", "BAD;KEY")
        self.ok("lock", "carol")
        show = self.ok("show", "carol")
        self.assertRegex(show, r"credits:\s+45\n")
        self.assertRegex(show, r"keys:\s+NORMAL\n")
        self.assertRegex(show, r"locked:\s+yes\n")
        self.assertRegex(self.ok("accounts"), r"\ncarol\s+45 yes\s+never\s+NORMAL\n")
        for args in (["credits", "nobody", "5"], ["lock", "nobody"], ["delete", "nobody"],
                     ["passwd", "nobody", "--stdin"], ["keys", "nobody"]):
            self.status(1, *args, stdin="whatever1\n")

        # Running: a locked account is refused at log-on with its text.
        self.restart_ready()
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        c.line("carol")
        c.expect(srv.host("KXPWP"))
        c.line("first-pw1")
        c.expect(srv.host("KXLOCKED"))
        c.read_eof()
        srv.wait_console("CALL ENDED", r".*User-ID: carol.*refused, account locked|"
                         r".*refused, account locked")
        self.assertEqual(self.stats()["refused (account locked)"], "1")

        self.ok("unlock", "carol")
        self.pw("carol", "second-pw2")
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        c.line("carol")
        c.expect(srv.host("KXPWP"))
        c.line("first-pw1")  # the old password no longer works
        c.expect(srv.host("KXBADLON"))
        self.assertEqual(logon(srv, c, "carol", "second-pw2"), 45)
        self.assertIn("carol has 1045 credits", self.ok("credits", "carol", "1045"))
        self.assertRegex(self.ok("who"), r"carol\s+127\.0\.0\.1")
        p = self.status(1, "delete", "CAROL")  # not while on line
        self.assertIn("on line", p.stderr)
        self.assertEqual(logoff(srv, c, "carol"), 1045)

        # A backup taken while the server runs opens on its own.
        copy = os.path.join(srv.tmp, "backup.db")
        self.ok("backup", copy)
        self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode), 0o600)
        db = sqlite3.connect(copy)
        try:
            rows = db.execute("SELECT userid, credits, locked FROM accounts").fetchall()
        finally:
            db.close()
        self.assertEqual(rows, [("carol", 1045, 0)])

        self.ok("delete", "carol")
        self.status(1, "show", "carol")
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        c.line("carol")
        c.expect(srv.host("KXPWP"))
        c.line("second-pw2")
        c.expect(srv.host("KXBADLON"))

        # No password reached a log.
        for name in ("console.log", "audit.log"):
            text = "\n".join(srv.log(name))
            for pw in ("first-pw1", "second-pw2"):
                self.assertNotIn(pw, text)

    def test_no_credits_refuses_the_log_on_until_the_sysop_adds_some(self):
        srv = self.srv
        self.ok("add", "ivan", "--stdin", "--credits", "0", stdin="first-pw1\n")
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        c.line("ivan")
        c.expect(srv.host("KXPWP"))
        c.line("first-pw1")
        c.expect(srv.host("KXNOCRED"))
        c.read_eof()
        # The refusal is told by its own name, not as a missing key.
        srv.wait_console("CALL ENDED", r"channel \d+, from 127\.0\.0\.1, \d+ s: refused, no credits")
        st = self.stats()
        self.assertEqual(st["refused (no credits)"], "1")
        self.assertEqual(st["refused (log-on not allowed)"], "0")
        self.ok("credits", "ivan", "+5")
        c = srv.connect()
        self.assertEqual(logon(srv, c, "ivan", "first-pw1"), 5)

    def test_every_account_command_stopped_and_running(self):
        srv = self.srv
        for state in ("running", "stopped"):
            with self.subTest(state):
                if state == "stopped":
                    self.stop()
                uid = "frank" if state == "running" else "grace"
                self.ok("add", uid, "--stdin", stdin="first-pw1\n")
                self.ok("passwd", uid, "--stdin", stdin="second-pw2\n")
                self.ok("credits", uid, "7")
                self.ok("credits", uid, "+3")
                self.ok("keys", uid, "A", "B")
                self.ok("lock", uid)
                show = self.ok("show", uid)
                self.assertRegex(show, r"credits:\s+10\n")
                self.assertRegex(show, r"keys:\s+A B\n")
                self.assertRegex(show, r"locked:\s+yes\n")
                self.ok("unlock", uid)
                self.assertRegex(self.ok("accounts"), r"\n%s\s+10 no " % uid)
                copy = os.path.join(srv.tmp, uid + ".db")
                self.ok("backup", copy)
                db = sqlite3.connect(copy)
                try:
                    got = db.execute("SELECT credits, keys, locked FROM accounts WHERE userid = ?",
                                     (uid,)).fetchall()
                finally:
                    db.close()
                self.assertEqual(got, [(10, "A B", 0)])
                # Never over the server's own files, by whatever path: the
                # server would go on writing to a database no longer there.
                dbpath = os.path.join(srv.data, "kxserver.db")
                before = os.stat(dbpath).st_ino
                link = os.path.join(srv.tmp, "datalink")
                if not os.path.lexists(link):
                    os.symlink(srv.data, link)
                for target in (dbpath, os.path.join(link, "kxserver.db"),
                               os.path.join(srv.data, "kxserver.journal"),
                               os.path.join(srv.data, "kxserver.db-wal")):
                    p = self.status(1, "backup", target)
                    self.assertIn("own files", p.stderr)
                self.assertEqual(os.stat(dbpath).st_ino, before)
                # Nor over what is not a regular file: it would be replaced.
                fifo = os.path.join(srv.tmp, uid + ".fifo")
                os.mkfifo(fifo)
                self.assertIn("not a regular file", self.status(1, "backup", fifo).stderr)
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
                self.ok("delete", uid)
                self.status(1, "show", uid)
        # The new password of an account made while stopped works once running.
        self.ok("add", "heidi", "--stdin", stdin="first-pw1\n")
        self.ok("passwd", "heidi", "--stdin", stdin="second-pw2\n")
        self.restart_ready()
        c = srv.connect()
        self.assertEqual(logon(srv, c, "heidi", "second-pw2"), 1000)

    def test_password_typed_twice_on_a_terminal_is_not_echoed(self):
        srv = self.srv

        def typed(first, second):
            """Types the two passwords at kxctl's prompts on a terminal; returns
            the status, standard error, and what the terminal echoed."""
            master, slave = os.openpty()
            p = subprocess.Popen([KXCTL, "--data", srv.data, "passwd", "erin"], stdin=slave,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            os.close(slave)
            err, seen = b"", b""
            end = time.monotonic() + TIMEOUT

            def pump(prompt=None):
                nonlocal err, seen
                while prompt is None or prompt not in err:
                    left = end - time.monotonic()
                    self.assertGreater(left, 0, err)
                    r, _, _ = select.select([p.stderr, master], [], [], left)
                    if master in r:
                        try:
                            seen += os.read(master, 4096)
                        except OSError:  # kxctl has ended: the terminal is closed
                            pass
                    if p.stderr in r:
                        chunk = os.read(p.stderr.fileno(), 4096)
                        if not chunk:
                            self.assertIsNone(prompt, err)
                            return
                        err += chunk

            try:
                pump(b"New password: ")
                os.write(master, first.encode() + b"\n")
                pump(b"Type it again: ")
                os.write(master, second.encode() + b"\n")
                pump()
                rc = p.wait(timeout=TIMEOUT)
            finally:
                os.close(master)
                p.stderr.close()
            return rc, err.decode(), seen

        self.ok("add", "erin", "--stdin", stdin="first-pw1\n")
        rc, err, seen = typed("second-pw2", "second-pw2")
        self.assertEqual(rc, 0, err)
        self.assertIn("New password: ", err)
        self.assertIn("Type it again: ", err)
        self.assertNotIn(b"second-pw2", seen)
        c = srv.connect()
        logon(srv, c, "erin", "second-pw2")
        rc, err, seen = typed("third-pw3", "third-pw4")
        self.assertEqual(rc, 1)
        self.assertIn("differ", err)

    def test_database_of_the_first_schema_keeps_working(self):
        srv = self.srv
        self.ok("add", "ivan", "--stdin", "--credits", "77", stdin="first-pw1\n")
        self.stop()
        # Back to what the first kxserver wrote: no locked column, version 1.
        db = sqlite3.connect(os.path.join(srv.data, "kxserver.db"))
        try:
            db.execute("ALTER TABLE accounts DROP COLUMN locked")
            db.execute("UPDATE schema_version SET version = 1")
            db.commit()
        finally:
            db.close()
        self.restart_ready()
        c = srv.connect()
        self.assertEqual(logon(srv, c, "ivan", "first-pw1"), 77)
        logoff(srv, c, "ivan")
        self.ok("lock", "ivan")
        self.assertRegex(self.ok("show", "ivan"), r"locked:\s+yes\n")

    def test_account_commands_need_a_database(self):
        empty = os.path.join(self.srv.tmp, "empty")
        os.mkdir(empty)
        p = subprocess.run([KXCTL, "--data", empty, "accounts"], capture_output=True, text=True,
                           timeout=TIMEOUT)
        self.assertEqual(p.returncode, 1)
        self.assertIn("no accounts database", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(empty, "kxserver.db")))


if __name__ == "__main__":
    unittest.main()
