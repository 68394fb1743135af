"""The logs never drop what matters: the count of console lines held back by
the rate limit is written when its window ends and at the stop, a log that
cannot be written is reported once and the server keeps serving, and a
standard error that is closed, full or hung up neither stops nor slows it."""

import fcntl
import os
import pty
import re
import signal
import subprocess
import termios
import unittest

from kxharness import (
    DONT, OPEN_DOOR, PEER, SGA, STAMP, TIMEOUT, Server, ServerTest, free_port, logoff, neg, signup,
)

NOTICE = "[TELNET SERVER - NON-SGA CLIENT] Client at 127.0.0.1 does not support SGA"
HELD = "[TELNET SERVER - NON-SGA CLIENT] 10 more such lines not shown"


def notices(srv, c, n):
    """n console notices, each DONT SUPPRESS-GO-AHEAD answered before the next."""
    for _ in range(n):
        c.send(neg(DONT, SGA))
        c.expect(srv.mod("TNTNSG", PEER))


class HeldBack(ServerTest):
    """20 lines of a title are shown per 10 s window; the count of the rest
    follows without waiting for a later line of the title."""

    def test_count_written_when_the_window_ends(self):
        c = self.srv.connect()
        c.expect(self.srv.host("KXUIDP"))
        notices(self.srv, c, 30)
        # No further notice comes: the count is written by the timer.
        self.srv.wait_console("TELNET SERVER - NON-SGA CLIENT", r"10 more such lines not shown")
        lines = self.srv.log("console.log")
        self.assertEqual(lines.count(NOTICE), 20)
        self.assertEqual(lines.count(HELD), 1)
        c.close()
        self.stop()

    def test_count_written_at_the_stop(self):
        c = self.srv.connect()
        c.expect(self.srv.host("KXUIDP"))
        notices(self.srv, c, 30)
        self.stop()
        lines = self.srv.log("console.log")
        self.assertEqual(lines.count(NOTICE), 20)
        self.assertEqual(lines.count(HELD), 1)
        # Written at the stop, before the window ended, and on standard error too.
        self.assertGreater(lines.index(HELD), lines.index("[KXSERVER] SIGTERM: stopping"))
        self.assertIn(HELD, [unstamped(l) for l in self.srv.lines])


class HeldRefusals(ServerTest):
    """The service shows 10 refused calls a second; the count of the rest is
    written once the second is over, with no later refusal to bring it."""

    settings = dict(OPEN_DOOR, channels=2, max_calls_per_addr=0)

    def test_count_of_refusals_not_shown_is_written(self):
        for _ in range(2):
            self.srv.connect().expect(self.srv.host("KXUIDP"))
        extra = [self.srv.connect() for _ in range(15)]
        for c in extra:
            c.read_eof()
        shown = re.compile(r"\[TCP/IP SERVICE\] Telnet: call from 127\.0\.0\.1 refused: "
                           r"every channel is busy")
        held = re.compile(r"\[TCP/IP SERVICE\] (\d+) more refused calls not shown")

        def told(lines):
            n = sum(1 for l in lines if shown.fullmatch(l))
            return n + sum(int(m.group(1)) for m in map(held.fullmatch, lines) if m)

        lines = self.srv.wait_log("console.log", lambda ls: told(ls) >= 15)
        self.assertEqual(told(lines), 15)
        self.stop()


def unstamped(line):
    return STAMP.sub("", line)


class CallLog(ServerTest):
    """The call log's audit lines are gathered and written a few times a
    second: none is lost at the stop, and they keep their order with the
    console's and with an audit line written at once (a sign-up's)."""

    settings = OPEN_DOOR

    def test_every_call_line_in_order_at_the_stop(self):
        def calls(n):
            for _ in range(n):
                c = self.srv.connect()
                c.expect(self.srv.host("KXUIDP"))
                c.close()

        calls(12)
        c = self.srv.connect()
        signup(self.srv, c, "calllog", "secret1")
        logoff(self.srv, c, "calllog")
        calls(12)
        # Stopped at once: the last lines are still gathered.
        self.stop()
        kinds = ("CALL", "CALL ENDED")
        audit = [l for l in self.srv.log("audit.log")
                 if l.split(": ", 1)[0] in kinds or l.startswith("ACCOUNT CREATED: calllog ")]
        self.assertEqual([l.split(": ", 1)[0] for l in audit].count("CALL"), 25, audit)
        self.assertEqual([l.split(": ", 1)[0] for l in audit].count("CALL ENDED"), 25, audit)
        # The console writes each line at once (at most 20 a title): its order
        # is the order the lines were made in.
        console = [t + ": " + d for t, d in self.srv.console()
                   if t in kinds and d.startswith("channel ")]
        self.assertEqual(len(console), 40, console)
        first = []
        for l in audit:
            k = l.split(": ", 1)[0]
            if k in kinds and sum(1 for x in first if x.split(": ", 1)[0] == k) < 20:
                first.append(l)
        self.assertEqual(first, console)
        # The sign-up's line, written at once, comes after the lines gathered
        # before it: the twelve calls ahead and its own CALL.
        made = audit.index(next(l for l in audit if l.startswith("ACCOUNT CREATED: ")))
        begun = [i for i, l in enumerate(audit) if l.startswith("CALL: ")]
        self.assertEqual(sum(1 for i in begun if i < made), 13, audit)
        ended = next(i for i, l in enumerate(audit) if "User-ID: calllog" in l)
        self.assertLess(made, ended)


class FullDevice(unittest.TestCase):
    """Logs on a full device (/dev/full): each failing log is reported once, on
    standard error and in the console, and calls are served all the same."""

    def report(self, path, kind):
        return ("[LOG FILE] %s: cannot write the %s log: No space left on device; its lines "
                "are lost until it can be written again" % (path, kind))

    def test_audit_and_monitor_on_a_full_device(self):
        srv = Server(settings={"audit_log": "/dev/full", "monitor_log": "/dev/full"}, monitor=0)
        self.addCleanup(srv.cleanup)
        srv.start()
        for uid in ("fullone", "fulltwo"):
            c = srv.connect()
            signup(srv, c, uid, "secret1")
            logoff(srv, c, uid)
        want = [self.report("/dev/full", "monitor"), self.report("/dev/full", "audit")]
        srv.wait_log("console.log", lambda ls: all(w in ls for w in want))
        # Standard error is written by a thread of its own: read it whole after the stop.
        self.assertEqual(srv.stop(), 0)
        con = srv.log("console.log")
        err = [unstamped(l) for l in srv.lines]
        for w in want:
            self.assertEqual(con.count(w), 1, con)
            self.assertEqual(err.count(w), 1, err)

    def test_console_on_a_full_device(self):
        srv = Server(settings={"console_log": "/dev/full"})
        self.addCleanup(srv.cleanup)
        srv.start()
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        notices(srv, c, 5)
        srv.wait_console("TELNET SERVER - NON-SGA CLIENT", r"Client at .*", count=5)
        self.assertEqual(srv.stop(), 0)
        err = [unstamped(l) for l in srv.lines]
        self.assertEqual(err.count(self.report("/dev/full", "console")), 1, err)


class Stderr(unittest.TestCase):
    """Standard error closed, a pipe nobody reads and that is full, a terminal
    whose output is suspended, or one that has hung up: calls are answered at
    once all the same."""

    def spawn(self, srv, kind):
        srv.port = free_port()
        keep = []
        if kind == "closed":
            p = subprocess.Popen(srv.args(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, preexec_fn=lambda: os.close(2))
        elif kind == "full pipe":
            r, w = os.pipe()
            keep.append(r)
            # Fill the pipe from our side first: the server's first line blocks.
            fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)
            try:
                while True:
                    os.write(w, b"x" * 4096)
            except BlockingIOError:
                pass
            fcntl.fcntl(w, fcntl.F_SETFL, 0)
            p = subprocess.Popen(srv.args(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=w)
            os.close(w)
        elif kind == "suspended terminal":  # as after Ctrl-S: writes wait
            master, slave = pty.openpty()
            termios.tcflow(slave, termios.TCOOFF)
            p = subprocess.Popen(srv.args(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=slave)
            keep += [master, slave]
        else:  # a terminal that hangs up once the server runs
            master, slave = pty.openpty()
            p = subprocess.Popen(srv.args(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=slave)
            os.close(slave)
            keep.append(master)
        self.addCleanup(lambda: [os.close(f) for f in keep])
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        srv.wait_log("console.log", lambda ls: "[KELPAX3: Telnet Daemon] Listening On Port %d"
                     % srv.port in ls)
        if kind == "hung-up terminal":
            os.close(keep.pop())
        return p

    def test_a_console_without_a_reader_never_holds_the_server_up(self):
        for kind in ("closed", "full pipe", "suspended terminal", "hung-up terminal"):
            with self.subTest(kind=kind):
                srv = Server()
                self.addCleanup(srv.cleanup)
                p = self.spawn(srv, kind)
                for _ in range(3):
                    c = srv.connect()
                    c.expect(srv.host("KXUIDP"))
                    notices(srv, c, 10)
                    c.close()
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(timeout=TIMEOUT), 0)
                con = srv.log("console.log")
                self.assertEqual(con[-1], "[KXSERVER] stopped")
                self.assertEqual(con.count(NOTICE), 20)
                # Nothing meant for standard error landed in a file of the data directory.
                self.assertFalse([l for l in srv.log("audit.log") if "[KXSERVER]" in l])


if __name__ == "__main__":
    unittest.main()
