"""What kxctl and the server say when something is wrong or counted: unknown
commands, User-IDs that cannot be, texts over the request's limit, files a
user may not use, and the counts of credits, minutes and bytes as callers and
the sysop read them; every caller text fits 80 columns."""

import os
import re
import shutil
import subprocess
import tempfile
import tomllib
import unittest

from kxharness import (
    ETC, KXSERVER, TIMEOUT, ServerTest, enter_tele, goodbye_re, signup,
)
from test_sysop import KXCTL, NOBODY, Ctl


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def run_as_nobody(*argv):
    return subprocess.run(list(argv), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=TIMEOUT, preexec_fn=as_nobody)


class Kxctl(ServerTest, Ctl):
    settings = {"credits_per_minute": 0}

    def test_messages_say_what_is_wrong(self):
        p = self.ctl("add", "solo", "--stdin", "--credits", "1", stdin="solo-pw1\n")
        self.assertEqual(p.returncode, 0, p.stderr)
        cases = [
            # (arguments, exit status, what standard error or output says)
            (["frobnicate"], 2, "kxctl: unknown command frobnicate\n"),
            (["frobnicate", "a", "b"], 2, "kxctl: unknown command frobnicate\n"),
            (["add", "bad name", "--stdin"], 1,
             'kxctl: "bad name" is not a User-ID: a User-ID has 3 to 20 letters and digits'),
            (["show", "x"], 1, 'kxctl: "x" is not a User-ID'),
            (["broadcast", "b" * 2000], 2, "kxctl: broadcast: TEXT has 2000 bytes; at most 1014 "
             "fit\n"),
            (["broadcast", "b" * 1014], 0, "sent to 0 callers"),
            (["kick", "solo", "k" * 1100], 2, "kxctl: kick: TEXT has 1100 bytes; at most 1014 "
             "fit\n"),
            (["credits", "solo", "1"], 0, "solo has 1 credit\n"),
            (["credits", "solo", "-2"], 0, "solo has -1 credit\n"),
            (["credits", "solo", "+3"], 0, "solo has 2 credits\n"),
        ]
        for args, status, says in cases:
            with self.subTest(args=[a[:20] for a in args]):
                p = self.status(status, *args, stdin="solo-pw2\n")
                self.assertIn(says, p.stderr if status else p.stdout)

    def test_permission_problems_are_told_as_such(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        # nobody runs copies of the programs: the build tree may lie below a
        # folder only root may enter (a clone in a mktemp -d folder, say).
        bindir = tempfile.mkdtemp(prefix="kxbin-")
        self.addCleanup(shutil.rmtree, bindir, True)
        os.chmod(bindir, 0o755)
        kxctl, kxserver = (shutil.copy(p, bindir) for p in (KXCTL, KXSERVER))
        # The data directory of a server run by root, which nobody cannot reach.
        self.ok("add", "solo", "--stdin", stdin="solo-pw1\n")
        for args, says in ((["accounts"], "cannot reach %s/kxserver.db: permission denied to "
                            "nobody (uid %d)" % (self.srv.data, NOBODY)),
                           (["who"], "kxserver.ctl: permission denied to nobody (uid %d): only "
                            "the server's user and root may use it" % NOBODY)):
            with self.subTest(args=args):
                p = run_as_nobody(kxctl, "--data", self.srv.data, *args)
                self.assertEqual(p.returncode, 1)
                self.assertIn(says, p.stderr)

        # A database left to root (a restore by copy, say) in a data directory
        # of the server's user.
        top = tempfile.mkdtemp(prefix="kxperm-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o711)
        data = os.path.join(top, "data")
        os.mkdir(data, 0o750)
        db = os.path.join(data, "kxserver.db")
        self.ok("backup", db)
        os.chown(data, NOBODY, NOBODY)
        for mode in (0o600, 0o644):  # unreadable, and readable but not writable
            os.chmod(db, mode)
            want = ("%s belongs to root (uid 0) and cannot be written by nobody (uid %d), which "
                    "runs this; give it to the server's user (chown --reference=%s %s)"
                    % (db, NOBODY, data, db))
            # The server's status 2: a fault of the setup, not to be restarted into.
            for argv, status in (([kxserver, "--data", data, "--port", "0", "--check"], 2),
                                 ([kxctl, "--data", data, "show", "solo"], 1)):
                with self.subTest(mode=oct(mode), program=os.path.basename(argv[0])):
                    p = run_as_nobody(*argv)
                    self.assertEqual(p.returncode, status, p.stderr)
                    self.assertIn(want, p.stderr)
                    self.assertNotIn("unable to open", p.stderr)
        # Given to the server's user, it serves.
        os.chown(db, NOBODY, NOBODY)
        p = run_as_nobody(kxctl, "--data", data, "show", "solo")
        self.assertEqual(p.returncode, 0, p.stderr)


class Counts(ServerTest):
    """Counts as the caller reads them: one credit, one minute, bytes."""

    settings = {"credits_per_minute": 2, "charge_interval": 1, "guess_limit": 1,
                "guess_block": 10, "line_limit": 20}

    def test_counts_have_their_word_and_unit(self):
        srv = self.srv
        subprocess.run([KXCTL, "--data", srv.data, "add", "solo", "--stdin", "--credits", "1"],
                       input="solo-pw1\n", text=True, check=True, capture_output=True,
                       timeout=TIMEOUT)
        # One credit, then a charge of two: one credit in debt at the goodbye.
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        c.line("solo")
        c.expect(srv.host("KXPWP"))
        c.line("solo-pw1")
        c.expect(b"Welcome, solo.  You have 1 credit.\r\n")
        got = c.expect(goodbye_re("solo"))
        self.assertIn(b"Goodbye, solo.  Your account is 1 credit in debt.", got)
        c.read_eof()

        # A cut line: the notice counts the bytes the line kept (10 letters
        # of 2 bytes each).
        a = srv.connect()
        signup(srv, a, "alice", "sesame77")
        enter_tele(srv, a)
        b = srv.connect()
        signup(srv, b, "bob", "sesame78")
        enter_tele(srv, b)
        a.send(("\u00e9" * 15 + "\r").encode())
        a.expect(b"(Your line was cut at 20 bytes.)\r\n")
        b.expect(("alice: " + "\u00e9" * 10 + "\r\n").encode())

        # Blocked for 10 s: "1 minute".
        g = srv.connect()
        g.expect(srv.host("KXUIDP"))
        g.line("alice")
        g.expect(srv.host("KXPWP"))
        g.line("wrong-pw1")
        g.expect(b"Please try again in 1 minute.\r\n")


class Texts(unittest.TestCase):
    def test_every_caller_text_fits_80_columns(self):
        """Each line of every text, its arguments wide: 16 characters for a
        text (a User-ID, an address), 5 digits for a count."""
        conv = re.compile(r"%(-?)(\d*)([sdu%])")

        def widest(m):
            if m.group(3) == "%":
                return "%"
            v = "x" * 16 if m.group(3) == "s" else "9" * 5
            w = int(m.group(2) or 0)
            return v.ljust(w) if m.group(1) else v.rjust(w)

        wide = []
        for name in ("kxserver.mcv", "keltntd.mcv"):
            with open(os.path.join(ETC, name), "rb") as f:
                entries = tomllib.load(f)
            for entry, e in entries.items():
                if isinstance(e["value"], str):
                    for line in conv.sub(widest, e["value"]).split("\n"):
                        if len(line) > 79:
                            wide.append((name, entry, len(line)))
        self.assertEqual(wide, [])

    def test_the_reference_describes_every_setting_and_entry(self):
        """docs/configuration.md has a row for each setting of kxserver.toml
        and each entry of the message files."""
        with open(os.path.join(ETC, "..", "docs", "configuration.md"), encoding="utf-8") as f:
            doc = f.read()
        missing = []
        for name in ("kxserver.toml", "keltntd.mcv", "kxserver.mcv"):
            with open(os.path.join(ETC, name), "rb") as f:
                for key in tomllib.load(f):
                    if not re.search(r"^\|( \d+ \|)? `%s` \|" % re.escape(key), doc, re.M):
                        missing.append((name, key))
        self.assertEqual(missing, [], "add a row for each to docs/configuration.md")

    def test_usage_texts_fit_80_columns(self):
        for program in (KXCTL, KXSERVER):
            with self.subTest(program=os.path.basename(program)):
                p = subprocess.run([program, "--help"], capture_output=True, text=True,
                                   timeout=TIMEOUT, check=True)
                self.assertGreater(len(p.stdout.splitlines()), 5)
                self.assertEqual([l for l in p.stdout.splitlines() if len(l) > 79], [])


if __name__ == "__main__":
    unittest.main()
