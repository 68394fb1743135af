"""kxctl reload: the configuration read again while callers stay on.  What can
change does at once (texts of both message files, time-outs, credits), what
only a restart can change is named and keeps its running value, and a file
with a fault changes nothing and says why, as at start."""

import os
import re
import tomllib
import unittest

from kxharness import AYT, TIMEOUT, ServerTest, cmd, crlf, set_entry, set_setting, signup
from test_sysop import Ctl


class Reload(ServerTest, Ctl):
    settings = {"credits_per_minute": 0}

    def edit(self, changes):
        """changes: (file, name, value); kxserver.toml settings or entries."""
        for name, key, value in changes:
            path = os.path.join(self.srv.conf, name)
            (set_setting if name.endswith(".toml") else set_entry)(path, key, value)
        # The harness's copy of the texts follows the files.
        for name, attr in (("kxserver.mcv", "hosttexts"), ("keltntd.mcv", "modtexts")):
            with open(os.path.join(self.srv.conf, name), "rb") as f:
                setattr(self.srv, attr, tomllib.load(f))

    def test_reload_changes_what_can_change_and_nobody_is_cut_off(self):
        srv = self.srv
        a = srv.connect()
        signup(srv, a, "alice", "sesame77")
        late = srv.connect()
        late.expect(srv.host("KXUIDP"))
        late.send(b"bo")  # a caller half-way through the User-ID

        self.edit([
            ("kxserver.mcv", "KXMENUP", "Next? "),
            ("keltntd.mcv", "TNTAYT", "\n[Still here.]\n"),
            ("kxserver.toml", "logon_timeout", 10),
            ("kxserver.toml", "new_credits", 7),
            ("kxserver.toml", "channels", 16),
            ("keltntd.mcv", "TNTMAX", 5),
            ("kxserver.toml", "tls_cert", "other-cert.pem"),
            ("kxserver.toml", "tls_key", "other-key.pem"),
        ])
        p = self.status(0, "reload")
        self.assertEqual(sorted(p.stdout.splitlines()), sorted([
            "kxserver.toml: logon_timeout changed",
            "kxserver.toml: new_credits changed",
            "kxserver.mcv: KXMENUP changed",
            "keltntd.mcv: TNTAYT changed",
            "kxserver.toml: channels changed in the file; needs a restart",
            "keltntd.mcv: TNTMAX changed in the file; needs a restart",
            "kxserver.toml: tls_cert changed in the file; SIGHUP loads it (systemctl reload)",
            "kxserver.toml: tls_key changed in the file; SIGHUP loads it (systemctl reload)",
            "reloaded: 4 in effect now, 2 at the next start, 2 at the next SIGHUP",
        ]))
        srv.wait_console("RELOAD", r"changed: .*KXMENUP.*; at the next start: .*channels.*")

        # The new texts reach the caller who was on all along.
        a.line("W")
        a.expect(b"alice")
        a.expect(b"Next? ")
        a.send(cmd(AYT))
        a.expect(crlf("\n[Still here.]\n").encode())
        # The settings: a new account's credits; the shorter log-on time-out
        # ends the call that has been logging on since before the reload.
        b = srv.connect()
        self.assertEqual(signup(srv, b, "bob", "sesame78"), 7)
        late.expect(srv.host("KXLONTMO"), timeout=TIMEOUT + 10)
        # What needs a restart keeps its running value.
        stats = self.stats()
        self.assertEqual((stats["channels"], stats["TNTMAX"]), ("64", "32"))

        # A fault in any file changes nothing, not even what the other files
        # would change, and is told as start-up tells it.
        faults = [
            (("kxserver.toml", "channels", 0),
             r"kxserver\.toml:\d+: channels: value 0 is out of range 1 to 1024"),
            (("kxserver.mcv", "KXWELCOME", "Hello %d"),
             r"kxserver\.mcv:\d+: KXWELCOME: text has conversions \"%d\"; it must have "
             r"\"%s %s\""),
            (("keltntd.mcv", "TNTPRT", 0), r"keltntd\.mcv:\d+: TNTPRT: value 0 is out of range 1 to 32767"),
        ]
        for change, message in faults:
            with self.subTest(change=change):
                name, key, _ = change
                path = os.path.join(srv.conf, name)
                with open(path, encoding="utf-8") as f:
                    good = f.read()
                self.edit([change, ("kxserver.mcv", "KXMENUP", "Never shown> ")])
                try:
                    p = self.status(1, "reload")
                    self.assertRegex(p.stderr, "^kxctl: " + re.escape(srv.conf) + "/" + message +
                                     "; nothing was changed\n$")
                    srv.wait_console("RELOAD", r"refused, nothing changed: .*" + message)
                    a.line("W")
                    a.expect(b"Next? ")
                    self.assertNotIn(b"Never shown", bytes(a.data))
                finally:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(good)
                    self.edit([("kxserver.mcv", "KXMENUP", "Next? ")])
        # Nothing new: only what still waits for a restart is told again.
        p = self.status(0, "reload")
        self.assertEqual(p.stdout.splitlines()[-1],
                         "reloaded: 0 in effect now, 2 at the next start, 2 at the next SIGHUP")
        a.line("W")
        a.expect(b"Next? ")
        self.stop()


if __name__ == "__main__":
    unittest.main()
