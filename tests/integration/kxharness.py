"""Harness of the integration and interop tests: a kxserver of its own for each
test on a free loopback port, with a private copy of the configuration and a
private data directory, and a raw Telnet client that records every byte.

Every wait is bounded by KX_TIMEOUT seconds (default 20) and ends as soon as
what it waits for is there: socket data, console lines (read from the
server's standard error as they come), or lines of a log file (polled).
KXSERVER names the binary under test, KX_ETC the default configuration
directory to copy.
"""

import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import tomllib
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KXSERVER = os.environ.get("KXSERVER") or os.path.join(ROOT, "build", "release", "kxserver")
ETC = os.environ.get("KX_ETC") or os.path.join(ROOT, "etc")
TIMEOUT = float(os.environ.get("KX_TIMEOUT", "20"))

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
IP, AO, AYT, EC, DM = 244, 245, 246, 247, 242
BINARY, ECHO, SGA, TM, TTYPE, NAWS = 0, 1, 3, 6, 24, 31
OPENING = bytes([IAC, WILL, SGA, IAC, WILL, ECHO, IAC, WILL, BINARY, IAC, DO, BINARY])
OPENING_CMDS = [(WILL, SGA), (WILL, ECHO), (WILL, BINARY), (DO, BINARY)]
# What a typical client answers to the opening, in one read.
TYPICAL = bytes(
    [IAC, DO, SGA, IAC, DO, ECHO, IAC, DO, BINARY, IAC, WILL, BINARY, IAC, WILL, TTYPE]
    + [IAC, WILL, NAWS]
)
PEER = "127.0.0.1"

STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")
CONSOLE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(.*?)\] (.*)$")


def neg(verb, opt):
    return bytes([IAC, verb, opt])


def cmd(code):
    return bytes([IAC, code])


def deadline_in(seconds=None):
    return time.monotonic() + (TIMEOUT if seconds is None else seconds)


def tail(b, n=400):
    b = bytes(b)
    return repr(b[-n:]) if len(b) > n else repr(b)


# ---- Configuration texts ----


def _toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    # A TOML basic string, everything outside printable ASCII escaped.
    out = '"'
    for ch in v:
        if ch == '"' or ch == "\\":
            out += "\\" + ch
        elif ch == "\n":
            out += "\\n"
        elif ord(ch) < 0x20 or ord(ch) >= 0x7F:
            out += "\\u%04X" % ord(ch)
        else:
            out += ch
    return out + '"'


def set_entry(path, name, value):
    """Sets the value of the entry [name] of a message file."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index("[%s]" % name)
    for i in range(start + 1, len(lines)):
        if lines[i].startswith("["):
            break
        if re.match(r"^value\s*=", lines[i]):
            lines[i] = "value = " + _toml_value(value)
            break
    else:
        raise KeyError("%s: entry %s has no value line" % (path, name))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def set_setting(path, key, value):
    """Sets a top-level setting of kxserver.toml, adding it when absent."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    line = "%s = %s" % (key, _toml_value(value))
    for i, l in enumerate(lines):
        if re.match(r"^%s\s*=" % re.escape(key), l):
            lines[i] = line
            break
    else:
        lines.insert(0, line)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def crlf(s):
    """A message text as it leaves the host: every line end CR LF."""
    return re.sub(r"(?<!\r)\n", "\r\n", s)


def free_port():
    """A port the module accepts (TNTPRT is 1 to 32767) that is free now.

    Ports below 32768 lie outside Linux's ephemeral range, so no outgoing
    connection takes one meanwhile; another test may, which start() handles."""
    for _ in range(200):
        port = random.randint(20000, 32767)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((PEER, port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port found")


# The front door wide open: every line may hold a caller not yet logged on,
# from any address, for tests of what lies behind it.
OPEN_DOOR = {"prelogon_share": 0, "prelogon_per_addr": 0, "prelogon_per_net": 0,
             "exempt": "127.0.0.0/8"}


class Server:
    """One kxserver with its own configuration and data directory.

    mcv: entries of keltntd.mcv to change; settings: kxserver.toml keys."""

    def __init__(self, mcv=None, settings=None, monitor=None, datadir=None):
        self.tmp = tempfile.mkdtemp(prefix="kxtest-")
        self.conf = os.path.join(self.tmp, "etc")
        shutil.copytree(ETC, self.conf)
        self.data = datadir or os.path.join(self.tmp, "data")
        self.monitor = monitor
        # No status page unless a test asks for one: tests run side by side.
        base = {"bind": PEER, "tls_port": 0, "http_port": 0}
        base.update(settings or {})
        for k, v in base.items():
            set_setting(os.path.join(self.conf, "kxserver.toml"), k, v)
        for k, v in (mcv or {}).items():
            set_entry(os.path.join(self.conf, "keltntd.mcv"), k, v)
        with open(os.path.join(self.conf, "kxserver.mcv"), "rb") as f:
            self.hosttexts = tomllib.load(f)
        with open(os.path.join(self.conf, "keltntd.mcv"), "rb") as f:
            self.modtexts = tomllib.load(f)
        self.proc = None
        self.clients = []
        self.port = None
        self.lines = []  # console lines from standard error
        self.cond = threading.Condition()
        self.closed = False

    # Texts of the configuration, formatted as the host sends them.
    def host(self, name, *args):
        return crlf(self.hosttexts[name]["value"] % args).encode()

    def mod(self, name, *args):
        return crlf(self.modtexts[name]["value"] % args).encode()

    def start(self, port=None):
        """Starts the server and waits until it listens and runs; with port,
        on that port, else on a free one."""
        for _ in range(5):
            self.port = port or free_port()
            self._spawn()
            got = self.wait_console(
                None,
                r"(Listening On Port %d|.*cannot listen on .*)" % self.port,
            )
            if got[1].startswith("Listening On Port") and got[0] == "KELPAX3: Telnet Daemon":
                # Running: its signals are taken, so a stop now is the clean one.
                self.wait_console("KXSERVER", r"running, .*")
                self.tls_port = None
                for title, detail in self.console():
                    m = re.fullmatch(r"Telnet/TLS: listening on [\d.]+:(\d+)(, .*)?", detail)
                    if title == "TCP/IP SERVICE" and m:
                        self.tls_port = int(m.group(1))
                return self
            # Someone took the port meanwhile (the server exits 1): start again
            # on another.
            self.stop(check=False)
        raise RuntimeError("kxserver could not listen on any port tried")

    def args(self, port=None):
        """The command line of this server, on port (default self.port)."""
        args = [KXSERVER, "--config", self.conf, "--data", self.data,
                "--port", str(self.port if port is None else port)]
        if self.monitor is not None:
            args += ["--monitor", str(self.monitor)]
        return args

    def run(self, *extra, port=None, timeout=None):
        """Runs a kxserver on this configuration that must end by itself (a
        start that is refused, or --check with extra options); returns its exit
        status, its standard error lines and its standard output."""
        p = subprocess.run(
            self.args(port if port is not None else (self.port or free_port())) + list(extra),
            stdin=subprocess.DEVNULL, capture_output=True,
            timeout=TIMEOUT if timeout is None else timeout,
        )
        return (p.returncode, p.stderr.decode("utf-8", "replace").splitlines(),
                p.stdout.decode("utf-8", "replace"))

    def _spawn(self):
        args = self.args()
        with self.cond:
            self.lines = []
            self.closed = False
        self.proc = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
        )
        threading.Thread(target=self._reader, args=(self.proc.stderr,), daemon=True).start()

    def _reader(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def console(self):
        """Console lines so far as (title, detail)."""
        with self.cond:
            out = []
            for l in self.lines:
                m = CONSOLE.match(l)
                if m:
                    out.append((m.group(1), m.group(2)))
            return out

    def wait_console(self, title, detail, timeout=None, count=1):
        """Waits for count console lines whose title is title (None: any) and
        whose detail matches the regular expression detail in full; returns the
        last of them as (title, detail)."""
        rx = re.compile(detail)
        end = deadline_in(timeout)
        with self.cond:
            while True:
                seen = 0
                for l in self.lines:
                    m = CONSOLE.match(l)
                    if m and (title is None or m.group(1) == title) and rx.fullmatch(m.group(2)):
                        seen += 1
                        if seen == count:
                            return (m.group(1), m.group(2))
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError(
                        "no console line [%s] %s; console:\n%s"
                        % (title, detail, "\n".join(self.lines))
                    )
                self.cond.wait(left)

    def log(self, name):
        """Lines of a log file of the data directory, time stamps removed."""
        try:
            with open(os.path.join(self.data, name), encoding="utf-8", errors="replace") as f:
                return [STAMP.sub("", l.rstrip("\n")) for l in f]
        except FileNotFoundError:
            return []

    def wait_log(self, name, pred, timeout=None):
        """Polls a log file until pred(lines) holds; the log is written before the
        event that the caller has seen, so this nearly always returns at once."""
        end = deadline_in(timeout)
        while True:
            lines = self.log(name)
            if pred(lines):
                return lines
            if time.monotonic() >= end:
                raise AssertionError("%s never satisfied the check; it holds:\n%s"
                                     % (name, "\n".join(lines)))
            time.sleep(0.02)

    def monitor_lines(self, chan=0):
        prefix = "chan %d  " % chan
        return [l[len(prefix):] for l in self.log("monitor.log") if l.startswith(prefix)]

    def wait_monitor(self, want, chan=0, skip=0, timeout=None):
        """Waits until the trace of chan, less its first skip lines, is want;
        returns the trace as it is then, for the caller to compare."""
        end = deadline_in(timeout)
        while True:
            got = self.monitor_lines(chan)[skip:]
            if got == want or time.monotonic() >= end:
                return got
            time.sleep(0.02)

    def connect(self, **kw):
        c = Client(self.port, **kw)
        self.clients.append(c)
        return c

    def connect_tls(self, **kw):
        """A raw Telnet client inside TLS (Python's ssl) on the TLS listener."""
        c = TlsClient(self.tls_port, **kw)
        self.clients.append(c)
        return c

    def connect_pipe(self, argv):
        """A Telnet caller through a program that relays its standard input and
        output to the server (such as openssl s_client)."""
        c = PipeClient(argv)
        self.clients.append(c)
        return c

    def cert_path(self):
        return os.path.join(self.data, "tls-cert.pem")

    def stop(self, check=True):
        """SIGTERM; the server must exit with status 0 within the bound."""
        if not self.proc:
            return None
        p, self.proc = self.proc, None
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        try:
            rc = p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise AssertionError("kxserver did not stop within %s s of SIGTERM" % TIMEOUT)
        with self.cond:
            end = deadline_in(5)
            while not self.closed and time.monotonic() < end:
                self.cond.wait(0.5)
        p.stderr.close()
        if check and rc != 0:
            raise AssertionError("kxserver exited with %d; console:\n%s"
                                 % (rc, "\n".join(self.lines)))
        return rc

    def kill(self):
        """SIGKILL, as a crash or an impatient administrator would."""
        if not self.proc:
            return
        p, self.proc = self.proc, None
        p.kill()
        p.wait()
        with self.cond:
            end = deadline_in(5)
            while not self.closed and time.monotonic() < end:
                self.cond.wait(0.5)
        p.stderr.close()

    def cleanup(self):
        for c in self.clients:
            c.close()
        try:
            self.stop(check=False)
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)


class ServerTest(unittest.TestCase):
    """A test with a kxserver of its own, started before and stopped after it.
    Subclasses set mcv, settings and monitor."""

    mcv = None
    settings = None
    monitor = None

    def setUp(self):
        self.srv = Server(mcv=self.mcv, settings=self.settings, monitor=self.monitor)
        self.addCleanup(self.srv.cleanup)
        self.srv.start()

    def stop(self):
        """Stops the server; it must exit 0."""
        self.assertEqual(self.srv.stop(), 0)

    def restart(self):
        """Stops the server and starts another on the same configuration and data."""
        self.stop()
        for c in self.srv.clients:
            c.close()
        self.srv.clients = []
        self.srv.start()


class Client:
    """A raw Telnet client: records every byte received, splits the stream into
    data and commands, and answers nothing by itself."""

    def __init__(self, port, rcvbuf=None, oobinline=False, source=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if source:  # another loopback address to call from, such as 127.0.0.2
            self.sock.bind((source, 0))
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if oobinline:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_OOBINLINE, 1)
        self.sock.settimeout(TIMEOUT)
        try:
            self.sock.connect((PEER, port))
        except OSError:
            self.sock.close()
            raise
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.raw = bytearray()
        self.data = bytearray()  # the data stream, Telnet commands taken out
        self.cmds = []  # (verb, option) negotiations, (code,) commands, (SB, opt, bytes)
        self.dpos = 0  # data consumed by expect()
        self.cpos = 0  # commands consumed by commands()
        self.eof = False
        self.reset_seen = False
        self._st = 0
        self._verb = 0
        self._sb = bytearray()

    def _parse(self, chunk):
        for b in chunk:
            st = self._st
            if st == 0:
                if b == IAC:
                    self._st = 1
                else:
                    self.data.append(b)
            elif st == 1:
                if b == IAC:
                    self.data.append(IAC)
                    self._st = 0
                elif WILL <= b <= DONT:
                    self._verb = b
                    self._st = 2
                elif b == SB:
                    self._sb = bytearray()
                    self._st = 3
                else:
                    self.cmds.append((b,))
                    self._st = 0
            elif st == 2:
                self.cmds.append((self._verb, b))
                self._st = 0
            elif st == 3:
                if b == IAC:
                    self._st = 4
                else:
                    self._sb.append(b)
            elif st == 4:
                if b == SE:
                    self.cmds.append((SB, self._sb[0] if self._sb else -1, bytes(self._sb[1:])))
                    self._st = 0
                else:
                    self._sb.append(b)
                    self._st = 3

    def pump(self, until):
        """Reads what arrives before the monotonic time until; False on time-out."""
        if self.eof:
            return False
        left = until - time.monotonic()
        if left <= 0:
            return False
        r, _, _ = select.select([self.sock], [], [], left)
        if not r:
            return False
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            self.eof = self.reset_seen = True
            return False
        if not chunk:
            self.eof = True
            return False
        self.raw += chunk
        self._parse(chunk)
        return True

    def expect(self, pat, timeout=None):
        """Waits for pat (bytes, or a compiled bytes regex) in the data not yet
        consumed; returns the data up to the end of the match and consumes it."""
        end = deadline_in(timeout)
        while True:
            if isinstance(pat, bytes):
                i = self.data.find(pat, self.dpos)
                stop = i + len(pat) if i >= 0 else -1
            else:
                m = pat.search(self.data, self.dpos)
                stop = m.end() if m else -1
            if stop >= 0:
                got = bytes(self.data[self.dpos:stop])
                self.dpos = stop
                return got
            if not self.pump(end) and (self.eof or time.monotonic() >= end):
                raise AssertionError(
                    "waited for %r; %s; data since: %s"
                    % (pat, "connection closed" if self.eof else "timed out",
                       tail(self.data[self.dpos:]))
                )

    def commands(self, upto, timeout=None, count=1):
        """Waits until the command upto has arrived count times; returns the
        commands not yet consumed, up to that one, and consumes them."""
        end = deadline_in(timeout)
        while True:
            hits = [i for i in range(self.cpos, len(self.cmds)) if self.cmds[i] == upto]
            if len(hits) >= count:
                i = hits[count - 1] + 1
                got = self.cmds[self.cpos:i]
                self.cpos = i
                return got
            if not self.pump(end) and (self.eof or time.monotonic() >= end):
                raise AssertionError("waited for command %r; got %r" % (upto, self.cmds[self.cpos:]))

    def wait_bytes(self, n, timeout=None):
        """Waits until at least n raw bytes have arrived."""
        end = deadline_in(timeout)
        while len(self.raw) < n:
            if not self.pump(end) and (self.eof or time.monotonic() >= end):
                raise AssertionError("waited for %d bytes; got %s" % (n, tail(self.raw)))
        return bytes(self.raw)

    def read_eof(self, timeout=None):
        """Reads until the server closes; returns every raw byte received."""
        end = deadline_in(timeout)
        while not self.eof:
            if not self.pump(end) and not self.eof and time.monotonic() >= end:
                raise AssertionError("the connection did not close; got %s" % tail(self.raw))
        return bytes(self.raw)

    def drain(self, timeout=0.0):
        """Takes in whatever has already arrived, without waiting for more."""
        end = time.monotonic() + timeout
        while self.pump(max(end, time.monotonic() + 0.001)):
            pass

    def recv_oob(self, timeout=None):
        """The urgent byte, once the socket reports exceptional data (a socket
        with a time-out would wait for ordinary data instead)."""
        _, _, x = select.select([], [], [self.sock], TIMEOUT if timeout is None else timeout)
        if not x:
            raise AssertionError("no urgent data arrived")
        self.sock.setblocking(False)
        try:
            return self.sock.recv(1, socket.MSG_OOB)
        finally:
            self.sock.settimeout(TIMEOUT)

    def send(self, b):
        self.sock.sendall(b)

    def line(self, text):
        self.send(text.encode() + b"\r\n")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def reset(self):
        """Closes with a reset (SO_LINGER 0) instead of a FIN."""
        import struct
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


class TlsClient(Client):
    """The raw client inside TLS: TLS 1.2 or newer, the server's certificate
    checked against cafile when one is given."""

    def __init__(self, port, cafile=None, version=None, preamble=None, **kw):
        import ssl
        super().__init__(port, **kw)
        if preamble:  # such as a balancer's PROXY header, before the handshake
            self.sock.sendall(preamble)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        if cafile:
            ctx.load_verify_locations(cafile)
        else:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        if version:
            ctx.minimum_version = ctx.maximum_version = version
        self.plain = self.sock
        self.sock = ctx.wrap_socket(self.plain, server_hostname=PEER)

    def pump(self, until):
        # Records already decrypted are not seen by select.
        if self.eof:
            return False
        if not self.sock.pending():
            left = until - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return False
        import ssl
        try:
            chunk = self.sock.recv(65536)
        except ssl.SSLWantReadError:
            return True
        except (ConnectionResetError, ssl.SSLError):
            self.eof = self.reset_seen = True
            return False
        if not chunk:
            self.eof = True
            return False
        self.raw += chunk
        self._parse(chunk)
        return True

    def send_raw(self, b):
        """Bytes on the connection under the TLS session, outside any record."""
        os.write(self.sock.fileno(), b)


class PipeClient(Client):
    """A caller through a program's standard input and output; its standard
    error is kept for messages."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.err = bytearray()
        threading.Thread(target=self._errs, daemon=True).start()
        self.raw = bytearray()
        self.data = bytearray()
        self.cmds = []
        self.dpos = 0
        self.cpos = 0
        self.eof = False
        self.reset_seen = False
        self._st = 0
        self._verb = 0
        self._sb = bytearray()

    def _errs(self):
        for chunk in iter(lambda: self.proc.stderr.read1(4096), b""):
            self.err += chunk

    def pump(self, until):
        if self.eof:
            return False
        left = until - time.monotonic()
        if left <= 0:
            return False
        fd = self.proc.stdout.fileno()
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            return False
        chunk = os.read(fd, 65536)
        if not chunk:
            self.eof = True
            return False
        self.raw += chunk
        self._parse(chunk)
        return True

    def send(self, b):
        self.proc.stdin.write(b)
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


# ---- The audit log's account of the charges ----

AUDITED = re.compile(r"^channel \d+, (\w+), from [^:]*: .* \[charge #(\d+): (-?\d+) credits(.*)\]$")


def ledger(srv):
    """The charges the audit log has as stored, {seq: (userid, delta)}, and the
    numbers of those it has as deferred.  A charge audited as stored twice
    fails the test."""
    stored, deferred = {}, []
    for l in srv.log("audit.log"):
        m = AUDITED.match(l)
        if not m:
            continue
        uid, seq, delta, rest = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)
        if rest.startswith(" deferred:"):
            deferred.append(seq)
        elif rest.startswith(", balance") or rest.startswith(", stored"):
            if seq in stored:
                raise AssertionError("charge #%d audited twice:\n%s" % (seq, l))
            stored[seq] = (uid, delta)
    return stored, deferred


def db_credits(srv):
    """Every account's balance as the database has it, {userid: credits}."""
    import contextlib
    import sqlite3
    path = os.path.join(srv.data, "kxserver.db")
    with contextlib.closing(sqlite3.connect(path, timeout=10)) as con:
        return dict(con.execute("SELECT userid, credits FROM accounts"))


# ---- Dialogues of the host ----


def signup(srv, c, uid, pw, greeted=False):
    """Signs up uid with pw on a fresh connection and waits for the main menu."""
    if not greeted:
        c.expect(srv.host("KXUIDP"))
    c.line("NEW")
    c.expect(srv.host("KXNEWIDP"))
    c.line(uid)
    c.expect(srv.host("KXNEWPWP", 6))
    c.line(pw)
    c.expect(srv.host("KXNEWPW2"))
    c.line(pw)
    c.expect(srv.host("KXSIGNED", uid))
    got = c.expect(re.compile(rb"Welcome, " + uid.encode() + rb"\.  You have (\d+) credits?\."))
    c.expect(srv.host("KXMENUP"))
    return int(re.search(rb"You have (\d+) credits?", got).group(1))


def logon(srv, c, uid, pw, greeted=False):
    """Logs uid on; returns the credits the welcome shows."""
    if not greeted:
        c.expect(srv.host("KXUIDP"))
    c.line(uid)
    c.expect(srv.host("KXPWP"))
    c.line(pw)
    got = c.expect(re.compile(rb"Welcome, " + uid.encode() + rb"\.  You have (-?\d+) credits?\."))
    c.expect(srv.host("KXMENUP"))
    return int(re.search(rb"You have (-?\d+) credits?", got).group(1))


def enter_tele(srv, c):
    c.line("T")
    c.expect(srv.host("KXTELIN"))
    c.expect(srv.host("KXTELP"))


def goodbye_re(uid=None):
    """The goodbye: KXBYE with the credits left or, in debt, KXBYEDEBT."""
    who = rb"\w+" if uid is None else re.escape(uid.encode())
    return re.compile(rb"Goodbye, (?P<uid>" + who + rb")\.  (?:You have (?P<left>\d+) credits? left"
                      rb"|Your account is (?P<debt>\d+) credits? in debt)\.")


def balance_of(m):
    """The balance a goodbye_re match shows (negative in debt)."""
    return int(m["left"]) if m["left"] is not None else -int(m["debt"])


def logoff(srv, c, uid):
    """X at the main menu; returns the credits the goodbye shows, after EOF."""
    c.send(b"X\r")
    got = c.expect(goodbye_re(uid))
    c.read_eof()
    return balance_of(goodbye_re(uid).search(got))
