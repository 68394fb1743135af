"""Several hosts on one machine: a PostgreSQL server of the test's own, an
HAProxy in front of N kxserver processes, and the faults the tests inflict on
them (a host killed, frozen and thawed; the database stopped at once and
started again; a host's database connections cut).

Everything lives in temporary directories and on loopback or Unix sockets,
and every wait is bounded (kxharness.TIMEOUT).  PostgreSQL refuses to run as
root: when the tests run as root, initdb, pg_ctl and the server run as the
unprivileged user KX_PGUSER (default nobody).
"""

import contextlib
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import kxharness as kx

PGUSER = os.environ.get("KX_PGUSER", "nobody")
HAPROXY = os.environ.get("KX_HAPROXY") or shutil.which("haproxy") or "/usr/sbin/haproxy"


def pg_bindir():
    """The newest of Debian's PostgreSQL server directories."""
    dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                  key=lambda d: int(d.split("/")[-2]) if d.split("/")[-2].isdigit() else 0)
    for d in reversed(dirs):
        if os.access(os.path.join(d, "initdb"), os.X_OK):
            return d
    raise RuntimeError("no PostgreSQL server under /usr/lib/postgresql (package postgresql)")


def wait_until(pred, what, timeout=None, every=0.05):
    """Polls pred until it holds; fails naming what after the bound."""
    end = kx.deadline_in(timeout)
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() >= end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(every)


# ---- PostgreSQL ----


class PgError(Exception):
    pass


class Postgres:
    """A PostgreSQL server in a temporary directory, on a Unix socket only.

    The database `db` belongs to the superuser `role`; dsn is the libpq
    connection string the hosts use.  The server keeps no durability on
    fsync (a kill of PostgreSQL still loses nothing committed; only a crash
    of the machine would)."""

    def __init__(self, db="kx", role="kx"):
        self.bindir = pg_bindir()
        self.db, self.role = db, role
        self.tmp = tempfile.mkdtemp(prefix="kxpg-")
        self.data = os.path.join(self.tmp, "data")
        self.sockdir = self.tmp
        self.port = 5432  # names the socket file only: nothing listens on TCP
        self.logfile = os.path.join(self.tmp, "postgres.log")
        self.user = None
        if os.geteuid() == 0:
            pw = pwd.getpwnam(PGUSER)
            self.user = (pw.pw_uid, pw.pw_gid)
            os.chown(self.tmp, *self.user)
        os.chmod(self.tmp, 0o755)
        self.running = False

    @property
    def dsn(self):
        return "host=%s port=%d dbname=%s user=%s" % (self.sockdir, self.port, self.db, self.role)

    def _run(self, prog, *args, check=True, timeout=None):
        """Runs one of the server's programs as the server's user."""
        kw = {}
        if self.user:
            kw.update(user=self.user[0], group=self.user[1], extra_groups=[])
        p = subprocess.run([os.path.join(self.bindir, prog)] + list(args), cwd=self.tmp,
                           stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout or 2 * kx.TIMEOUT, **kw)
        if check and p.returncode != 0:
            raise PgError("%s %s failed (%d): %s%s" % (prog, " ".join(args), p.returncode,
                                                      p.stdout.decode(errors="replace"),
                                                      p.stderr.decode(errors="replace")))
        return p

    def start(self):
        """Creates the cluster on the first call; starts the server and waits
        until it takes connections."""
        if not os.path.exists(self.data):
            self._run("initdb", "-D", self.data, "-U", self.role, "--auth=trust",
                      "--encoding=UTF8", "--locale=C", "--no-sync", "--no-instructions")
            with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
                f.write("\nlisten_addresses = ''\n"
                        "unix_socket_directories = '%s'\n"
                        "port = %d\n"
                        "fsync = off\n"
                        "full_page_writes = off\n"
                        "max_connections = 100\n" % (self.sockdir, self.port))
            self._run("pg_ctl", "-D", self.data, "-l", self.logfile, "-w",
                      "-t", str(int(kx.TIMEOUT)), "start")
            self.running = True
            self.sql("CREATE DATABASE %s OWNER %s" % (self.db, self.role), db="postgres")
            return self
        self._run("pg_ctl", "-D", self.data, "-l", self.logfile, "-w",
                  "-t", str(int(kx.TIMEOUT)), "start")
        self.running = True
        return self

    def stop(self, mode="fast"):
        """pg_ctl stop -m mode (fast, or immediate: every backend killed at
        once, as a crash of the server would)."""
        if not self.running:
            return
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "-t", str(int(kx.TIMEOUT)), "stop")
        self.running = False

    def crash(self):
        """pg_ctl stop -m immediate."""
        self.stop("immediate")

    @contextlib.contextmanager
    def down(self, mode="immediate"):
        """The server stopped for the body of the with, started again after."""
        self.stop(mode)
        try:
            yield self
        finally:
            self.start()

    def sql(self, query, db=None, check=True):
        """Runs one statement (or several separated by ;) with psql; returns
        the rows as lists of texts (NULL as "")."""
        p = subprocess.run(
            ["psql", "-X", "-q", "-A", "-t", "-F", "\x1f", "-v", "ON_ERROR_STOP=1",
             "-h", self.sockdir, "-p", str(self.port), "-U", self.role,
             "-d", db or self.db, "-c", query],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=kx.TIMEOUT,
            env=dict(os.environ, PGCONNECT_TIMEOUT="5"))
        if p.returncode != 0:
            if check:
                raise PgError("psql: %s: %s" % (query, p.stderr.decode(errors="replace").strip()))
            return None
        out = p.stdout.decode("utf-8", "replace")
        return [l.split("\x1f") for l in out.split("\n") if l != ""]

    def value(self, query):
        """The single value a query returns."""
        rows = self.sql(query)
        if len(rows) != 1 or len(rows[0]) != 1:
            raise PgError("%s: expected one value, got %r" % (query, rows))
        return rows[0][0]

    def ready(self):
        """True when the server answers a query now."""
        return self.running and self.sql("SELECT 1", check=False) == [["1"]]

    def backends(self, where="TRUE"):
        """Process ids of the client connections to the database that match
        the SQL condition on pg_stat_activity (application_name = 'h1', say),
        the connection asking left out."""
        rows = self.sql("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                        "AND backend_type = 'client backend' AND pid <> pg_backend_pid() "
                        "AND (%s) ORDER BY pid" % where)
        return [int(r[0]) for r in rows]

    def terminate(self, where="TRUE"):
        """pg_terminate_backend of every matching connection (see backends);
        returns how many were cut."""
        return int(self.value(
            "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
            "WHERE datname = current_database() AND backend_type = 'client backend' "
            "AND pid <> pg_backend_pid() AND (%s)" % where))

    def log(self):
        try:
            with open(self.logfile, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        try:
            if self.running:
                self.stop("immediate")
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)


# ---- HAProxy ----


class Balancer:
    """HAProxy in TCP mode on a free loopback port in front of the given
    backend ports.

    proxy: "v1" (send-proxy), "v2" (send-proxy-v2) or None (no header).
    check: health checks every `inter` ms (a plain TCP connect, no header: the
    hosts end such a probe without a word), so that a dead host is taken out
    of the rotation; without them a call to a dead host is dispatched to
    another after a refused connect (option redispatch)."""

    def __init__(self, ports, proxy="v2", balance="roundrobin", check=False, inter=500):
        self.ports = list(ports)
        self.proxy, self.balance, self.check, self.inter = proxy, balance, check, inter
        self.tmp = tempfile.mkdtemp(prefix="kxha-")
        self.cfg = os.path.join(self.tmp, "haproxy.cfg")
        self.admin = os.path.join(self.tmp, "admin.sock")
        self.port = None
        self.proc = None
        self.out = os.path.join(self.tmp, "haproxy.out")

    def names(self):
        return ["h%d" % (i + 1) for i in range(len(self.ports))]

    def config(self):
        send = {"v1": " send-proxy", "v2": " send-proxy-v2", None: ""}[self.proxy]
        chk = " check inter %dms fall 1 rise 1" % self.inter if self.check else ""
        servers = "".join("    server %s %s:%d%s%s\n" % (n, kx.PEER, p, send, chk)
                          for n, p in zip(self.names(), self.ports))
        return ("global\n"
                "    maxconn 4096\n"
                "    stats socket %s mode 600 level admin\n"
                "defaults\n"
                "    mode tcp\n"
                "    timeout connect 2s\n"
                "    timeout client 1h\n"
                "    timeout server 1h\n"
                "    retries 2\n"
                "    option redispatch 1\n"
                "frontend telnet\n"
                "    bind %s:%d\n"
                "    default_backend hosts\n"
                "backend hosts\n"
                "    balance %s\n"
                "%s" % (self.admin, kx.PEER, self.port, self.balance, servers))

    def start(self):
        """Starts HAProxy and waits until its admin socket answers (its
        listener is bound by then)."""
        for _ in range(5):
            self.port = kx.free_port()
            with open(self.cfg, "w") as f:
                f.write(self.config())
            out = open(self.out, "wb")
            self.proc = subprocess.Popen([HAPROXY, "-db", "-f", self.cfg], stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)
            out.close()
            end = kx.deadline_in()
            while time.monotonic() < end and self.proc.poll() is None:
                if self.command("show info", check=False):
                    return self
                time.sleep(0.05)
            self.stop()
            if "cannot bind" not in self.output() and "Address already in use" not in self.output():
                break
        raise RuntimeError("haproxy did not start:\n" + self.output())

    def output(self):
        try:
            with open(self.out, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def command(self, text, check=True):
        """One command on HAProxy's admin socket; its answer."""
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(kx.TIMEOUT)
                s.connect(self.admin)
                s.sendall(text.encode() + b"\n")
                got = bytearray()
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    got += b
                return got.decode(errors="replace")
        except OSError:
            if check:
                raise
            return None

    def state(self, name):
        """The operational state HAProxy has for a server ("UP", "DOWN", ...),
        as its stats show it."""
        for line in self.command("show stat").splitlines():
            f = line.split(",")
            if len(f) > 17 and f[0] == "hosts" and f[1] == name:
                return f[17]
        return None

    def wait_state(self, name, want, timeout=None):
        wait_until(lambda: (self.state(name) or "").startswith(want),
                   "haproxy to see %s %s" % (name, want), timeout)

    def drain(self, name):
        """No new calls to the server (maintenance); its calls go on."""
        self.command("set server hosts/%s state maint" % name)

    def ready(self, name):
        self.command("set server hosts/%s state ready" % name)

    def stop(self):
        if not self.proc:
            return
        p, self.proc = self.proc, None
        if p.poll() is None:
            p.terminate()
        try:
            p.wait(timeout=kx.TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def cleanup(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)


# ---- Several kxserver processes behind one balancer ----


def stopped(pid):
    """True when every thread of the process is stopped (by a signal or a
    tracer), as /proc tells; False when any runs or the process is gone."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
        states = []
        for t in tasks:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return bool(states) and all(st in "Tt" for st in states)



class Hosts:
    """n kxserver processes on loopback, each with its own configuration and
    data directory, behind a Balancer that gives them the callers' real
    addresses with the PROXY protocol (proxy None: no header, and the hosts'
    listeners are not marked for one).

    settings: kxserver.toml keys for every host; per_host(i): more keys for
    host i (0-based), such as its host id.  mcv: keltntd.mcv entries."""

    def __init__(self, n, settings=None, per_host=None, mcv=None, proxy="v2",
                 balance="roundrobin", check=False):
        self.proxy = proxy
        self.servers = []
        for i in range(n):
            s = {}
            if proxy:
                s.update(proxy_protocol="Telnet", proxy_from=kx.PEER)
            s.update(settings or {})
            if per_host:
                s.update(per_host(i))
            self.servers.append(kx.Server(mcv=mcv, settings=s))
        self.balance, self.check = balance, check
        self.lb = None

    def __getitem__(self, i):
        return self.servers[i]

    def __len__(self):
        return len(self.servers)

    def start(self):
        for s in self.servers:
            s.start()
        self.lb = Balancer([s.port for s in self.servers], proxy=self.proxy,
                           balance=self.balance, check=self.check).start()
        return self

    def connect(self, source=None, **kw):
        """A caller through the balancer; source: a loopback address to call
        from (127.0.0.2, ...), which the hosts then see as the caller's."""
        c = kx.Client(self.lb.port, source=source, **kw)
        self.servers[0].clients.append(c)  # closed with the hosts
        return c

    def pid(self, i):
        p = self.servers[i].proc
        return p.pid if p else None

    # ---- Faults ----

    def kill9(self, i):
        """SIGKILL of host i; its calls drop, its journal stays."""
        self.thaw(i)
        self.servers[i].kill()

    def freeze(self, i):
        """SIGSTOP: host i stops answering, its sockets stay open.  Returns
        once every thread of it has stopped."""
        pid = self.pid(i)
        os.kill(pid, signal.SIGSTOP)
        wait_until(lambda: stopped(pid), "host %d to stop" % i, every=0.005)

    def thaw(self, i):
        pid = self.pid(i)
        if pid and self.servers[i].proc.poll() is None:
            os.kill(pid, signal.SIGCONT)
            wait_until(lambda: not stopped(pid), "host %d to go on" % i, every=0.005)

    @contextlib.contextmanager
    def frozen(self, i):
        """Host i frozen for the body of the with, thawed after."""
        self.freeze(i)
        try:
            yield
        finally:
            self.thaw(i)

    def restart(self, i):
        """Starts host i again (after kill9 or stop) on its own port, with its
        configuration and data directory, so the balancer finds it there."""
        s = self.servers[i]
        return s.start(port=s.port)

    def cleanup(self):
        for i in range(len(self.servers)):
            self.thaw(i)
        try:
            if self.lb:
                self.lb.cleanup()
        finally:
            for s in self.servers:
                s.cleanup()
