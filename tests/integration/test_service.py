"""kxserver as a service: the installed tree starts with its own unit's command
line and answers a Telnet call; a start that would serve nobody ends at once
with one message (port in use, data directory in use, no presence file), and
--check says so beforehand; SIGHUP and a closed terminal only reopen the logs."""

import fcntl
import glob
import os
import pty
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import unittest

from kxharness import (
    KXSERVER, PEER, ROOT, TIMEOUT, Server, ServerTest, free_port, logoff, set_entry, set_setting,
    signup,
)

CMAKE = os.environ.get("KX_CMAKE") or "cmake"
BUILD = os.environ.get("KX_BUILD") or os.path.dirname(KXSERVER)
LISTENS = re.compile(r"Listening On Port|listening on")


class InstalledServer(Server):
    """The server of an installed tree: the unit's ExecStart with every absolute
    path moved under the install root; the installed configuration itself is
    set to loopback and the port under test."""

    def __init__(self, argv):
        super().__init__()
        self.argv = argv
        self.conf = argv[argv.index("--config") + 1]
        self.data = argv[argv.index("--data") + 1]
        set_setting(os.path.join(self.conf, "kxserver.toml"), "bind", PEER)
        set_setting(os.path.join(self.conf, "kxserver.toml"), "tls_port", 0)

    def args(self, port=None):
        set_entry(os.path.join(self.conf, "keltntd.mcv"), "TNTPRT",
                  self.port if port is None else port)
        return list(self.argv)


def install(root):
    """Installs as the README does (prefix /usr) under root: a tree configured
    for that prefix, given the programs this build has made, is installed with
    DESTDIR=root."""
    tree = os.path.join(root, "build")
    subprocess.run([CMAKE, "-S", ROOT, "-B", tree, "-DCMAKE_INSTALL_PREFIX=/usr"],
                   check=True, capture_output=True, timeout=TIMEOUT * 3)
    # The programs sit at the top of the build tree.
    for name in os.listdir(BUILD):
        path = os.path.join(BUILD, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            shutil.copy2(path, os.path.join(tree, name))
    return subprocess.run([CMAKE, "--install", tree], env=dict(os.environ, DESTDIR=root),
                          check=True, capture_output=True, text=True, timeout=TIMEOUT)


class Installed(unittest.TestCase):
    def test_installed_unit_starts_the_installed_server_and_answers(self):
        root = tempfile.mkdtemp(prefix="kxinst-")
        self.addCleanup(shutil.rmtree, root, True)
        install(root)
        units = glob.glob(os.path.join(root, "usr", "**", "kxserver.service"), recursive=True)
        self.assertEqual(len(units), 1, units)
        with open(units[0], encoding="utf-8") as f:
            execs = [l[len("ExecStart="):] for l in f.read().splitlines()
                     if l.startswith("ExecStart=")]
        self.assertEqual(len(execs), 1)
        argv = [root + a if a.startswith("/") else a for a in shlex.split(execs[0])]
        self.assertTrue(os.access(argv[0], os.X_OK), argv[0])
        # The configuration is where the unit looks for it.
        conf = argv[argv.index("--config") + 1]
        for name in ("kxserver.toml", "kxserver.mcv", "keltntd.mcv", "keltntd.mdf"):
            self.assertTrue(os.path.isfile(os.path.join(conf, name)), (conf, name))

        srv = InstalledServer(argv)
        self.addCleanup(srv.cleanup)
        srv.start()
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        c.close()
        self.assertEqual(srv.stop(), 0)

        # The installed kxctl works on the unit's data directory by default.
        data = shlex.split(execs[0])[shlex.split(execs[0]).index("--data") + 1]
        ctl = os.path.join(os.path.dirname(argv[0]), "kxctl")
        p = subprocess.run([ctl, "who"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn("no server is running on %s (" % data, p.stderr)

    def test_a_reinstall_keeps_the_sysops_configuration(self):
        root = tempfile.mkdtemp(prefix="kxinst-")
        self.addCleanup(shutil.rmtree, root, True)
        install(root)
        conf = glob.glob(os.path.join(root, "**", "kxserver.toml"), recursive=True)
        self.assertEqual(len(conf), 1, conf)
        conf = os.path.dirname(conf[0])
        edited = os.path.join(conf, "kxserver.toml")
        set_setting(edited, "channels", 12)
        with open(edited, encoding="utf-8") as f:
            mine = f.read()

        out = install(root)
        with open(edited, encoding="utf-8") as f:
            self.assertEqual(f.read(), mine)
        with open(edited + ".dist", encoding="utf-8") as f, \
                open(os.path.join(ROOT, "etc", "kxserver.toml"), encoding="utf-8") as g:
            self.assertEqual(f.read(), g.read())
        self.assertIn("Kept: %s (it differs from the new default; the default is installed "
                      "beside it as %s.dist" % (edited, edited), out.stderr)
        # The files left as installed have no copy beside them.
        self.assertEqual(sorted(n for n in os.listdir(conf) if n.endswith(".dist")),
                         ["kxserver.toml.dist"])
        # Once the file is the default again, the copy beside it goes.
        shutil.copy(os.path.join(ROOT, "etc", "kxserver.toml"), edited)
        install(root)
        self.assertFalse(os.path.exists(edited + ".dist"))


class Refused(unittest.TestCase):
    """Starts that would serve nobody, and --check before each, end at once
    with their status and one message; the server already running is untouched."""

    def setUp(self):
        self.first = Server()
        self.addCleanup(self.first.cleanup)
        self.first.start()

    def still_serves(self):
        c = self.first.connect()
        c.expect(self.first.host("KXUIDP"))
        c.close()

    def test_bound_port_and_shared_data_directory(self):
        other = Server()
        self.addCleanup(other.cleanup)
        port, pid = self.first.port, self.first.proc.pid
        cases = [
            # (server, its port, status, last line of standard error)
            (other, port, 1, "kxserver: Telnet cannot listen on %s:%d: Address already in use"
             % (PEER, port)),
            (Server(datadir=self.first.data), free_port(), 1,
             "kxserver: data directory %s is in use by another kxserver (process %d)"
             % (self.first.data, pid)),
        ]
        for srv, p, status, message in cases:
            self.addCleanup(srv.cleanup)
            for check in (True, False):
                with self.subTest(message=message, check=check):
                    rc, err, out = srv.run(*(["--check"] if check else []), port=p)
                    self.assertEqual(rc, status, err)
                    self.assertEqual(err[-1], message + ("" if check else "; not started"))
                    self.assertFalse([l for l in err + [out] if LISTENS.search(l)], err)
        self.still_serves()
        # The port's failure is in the second server's console log too.
        self.assertIn("[KXSERVER] Telnet cannot listen on %s:%d: Address already in use; "
                      "not started" % (PEER, port), other.log("console.log"))
        # Once the first server has stopped, its data directory is free again.
        self.assertEqual(self.first.stop(), 0)
        again = Server(datadir=self.first.data)
        self.addCleanup(again.cleanup)
        again.start()
        self.assertEqual(again.stop(), 0)


class Check(unittest.TestCase):
    def test_check_fails_on_what_would_serve_nobody(self):
        cases = [
            # (what is changed, options, status, last line of standard error)
            ("nothing", {}, ["--check"], 0, None),
            ("no presence file", {}, ["--check"], 2, "kxserver: %s/keltntd.mdf is missing: "
             "the Telnet module does not serve"),
            ("no presence file", {}, [], 2, "kxserver: %s/keltntd.mdf is missing: "
             "the Telnet module does not serve; not started"),
            ("Telnet off", {"TNTONL": False}, ["--check"], 2,
             "kxserver: Telnet is off (TNTONL of keltntd.mcv): every caller would be refused"),
            ("no Telnet session allowed", {"TNTMAX": 0}, ["--check"], 2,
             "kxserver: no Telnet session is allowed (TNTMAX of keltntd.mcv is 0): every caller "
             "would be refused"),
        ]
        for what, mcv, extra, status, message in cases:
            with self.subTest(what=what, extra=extra):
                srv = Server(mcv=mcv)
                self.addCleanup(srv.cleanup)
                if what == "no presence file":
                    os.remove(os.path.join(srv.conf, "keltntd.mdf"))
                rc, err, out = srv.run(*extra)
                self.assertEqual(rc, status, err)
                if message:
                    self.assertEqual(err[-1], message % srv.conf if "%s" in message else message)
                else:
                    self.assertEqual(out, "configuration OK\n")
                self.assertFalse([l for l in err + [out] if LISTENS.search(l)], err)


class Hangup(ServerTest):
    def test_sighup_reopens_the_logs_and_users_stay_on(self):
        c = self.srv.connect()
        signup(self.srv, c, "rotor", "secret1")
        for name in ("console.log", "audit.log"):
            os.rename(os.path.join(self.srv.data, name),
                      os.path.join(self.srv.data, name + ".1"))
        # A text changed meanwhile is not read again.
        set_entry(os.path.join(self.srv.conf, "kxserver.mcv"), "KXMENUP", "changed> ")
        self.srv.proc.send_signal(signal.SIGHUP)
        self.srv.wait_log("console.log", lambda ls: "[KXSERVER] SIGHUP: logs reopened" in ls)
        # Still on line, at the menu: the who list answers and shows the user,
        # and the menu prompt is the one read at the start.
        c.line("W")
        c.expect(b"rotor")
        c.expect(self.srv.host("KXMENUP"))
        logoff(self.srv, c, "rotor")
        new = self.srv.wait_log("console.log",
                                lambda ls: any(l.startswith("[USER LOGOFF]") for l in ls))
        old = self.srv.log("console.log.1")
        self.assertFalse([l for l in old if l.startswith("[USER LOGOFF]")], old)
        self.assertTrue(any("rotor" in l for l in new if l.startswith("[USER LOGOFF]")), new)
        ended = "TELNET SERVER SESSION ENDED"
        self.srv.wait_log("audit.log", lambda ls: any(ended in l for l in ls))
        self.assertFalse([l for l in self.srv.log("audit.log.1") if ended in l])
        self.stop()


class Terminal(unittest.TestCase):
    def test_closing_the_terminal_leaves_the_server_serving(self):
        """The server run from a terminal, as the README's command runs it: when
        the terminal closes it gets SIGHUP and its standard error fails (EIO)."""
        srv = Server()
        self.addCleanup(srv.cleanup)
        srv.port = free_port()
        master, slave = pty.openpty()

        def controlling():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        p = subprocess.Popen(srv.args(), stdin=slave, stdout=slave, stderr=slave,
                             start_new_session=True, preexec_fn=controlling)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        os.close(slave)
        srv.wait_log("console.log", lambda ls: "[KELPAX3: Telnet Daemon] Listening On Port %d"
                     % srv.port in ls)
        os.close(master)
        srv.wait_log("console.log", lambda ls: "[KXSERVER] SIGHUP: logs reopened" in ls)
        # Console lines now go to a terminal that is gone; calls are served all
        # the same, each notice answered at once.
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        for _ in range(5):
            c.send(bytes([255, 254, 3]))  # IAC DONT SUPPRESS-GO-AHEAD
            c.expect(srv.mod("TNTNSG", PEER))
        c.close()
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=TIMEOUT), 0)
        self.assertEqual(srv.log("console.log")[-1], "[KXSERVER] stopped")


if __name__ == "__main__":
    unittest.main()
