"""The status page over HTTP: its figures as /status.json and /metrics give
them, who may see callers' addresses, and requests made to hurt it."""

import concurrent.futures
import http.client
import json
import resource
import selectors
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

from kxharness import (PEER, TIMEOUT, TYPICAL, Server, deadline_in, enter_tele, free_port,
                       signup)
from kxstatus import SYSOP, SYSOP_PW, StatusTest


class Figures(StatusTest):
    def test_who_calls_and_sessions_as_json_and_metrics(self):
        a, b = self.srv.connect(), self.srv.connect()
        a.send(TYPICAL)  # answers to the opening: Telnet overhead
        signup(self.srv, a, "ann", "secret-a")
        signup(self.srv, b, "bob", "secret-b")
        enter_tele(self.srv, b)
        idle = self.srv.connect()  # still at the User-ID prompt
        idle.expect(self.srv.host("KXUIDP"))

        j = self.get_json()
        who = {w["userid"]: w for w in j["who"]}
        self.assertEqual(set(who), {"ann", "bob"})
        self.assertEqual(who["ann"]["where"], "menu")
        self.assertEqual(who["bob"]["where"], "teleconference")
        self.assertIsNone(who["ann"]["address"])  # not without a sysop's log-on
        self.assertGreater(who["ann"]["out"], 0)
        self.assertEqual(j["calls"], {"now": 3, "today": 3, "total": 3})
        self.assertEqual(j["sessions"], {"logon": 1, "menu": 1, "teleconference": 1, "ending": 0})
        self.assertEqual(j["telnet"], {"sessions": 3, "max": 32})
        self.assertEqual(j["database"], "ok")
        self.assertIsNone(j["shutdown_in_s"])
        hour = j["series"]["hour"]
        self.assertEqual((hour["step_s"], len(hour["calls"])), (10, 360))
        self.assertEqual(len(j["series"]["day"]["users"]), 288)

        m = self.metrics()
        self.assertEqual(m[("kxserver_calls_total", "")], 3)
        self.assertEqual(m[("kxserver_users_online", "")], 2)
        self.assertEqual(m[("kxserver_sessions", '{stage="teleconference"}')], 1)
        self.assertEqual(m[("kxserver_telnet_sessions_max", "")], 32)
        self.assertGreater(m[("kxserver_sent_bytes_total", "")], 0)
        self.assertGreater(m[("kxserver_telnet_overhead_bytes_total", "")], 0)
        # Sign-ups and log-ons read and write the database: their calls are timed.
        self.assertGreater(m[("kxserver_database_call_duration_seconds_count", "")], 0)
        # The loop's lag is sampled four times a second.
        end = deadline_in(5)
        while self.metrics()[("kxserver_event_loop_lag_seconds_count", "")] == 0:
            self.assertLess(time.monotonic(), end, "no event-loop lag was ever sampled")
            time.sleep(0.05)

        # A failed log-on is counted, and a pending shutdown shown.
        c = self.srv.connect()
        c.expect(self.srv.host("KXUIDP"))
        c.line("ann")
        c.expect(self.srv.host("KXPWP"))
        c.line("wrong-password")
        c.expect(self.srv.host("KXBADLON"))
        self.assertEqual(self.metrics()[("kxserver_logons_failed_total", "")], 1)

    def test_metrics_pass_promtool(self):
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "promtool (Debian's prometheus) is needed: tools/deps")
        a = self.srv.connect()
        signup(self.srv, a, "ann", "secret-a")
        status, _, body = self.request("/metrics")
        self.assertEqual(status, 200)
        p = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True,
                           timeout=30)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stdout + p.stderr, b"")  # no lint remark either

    def test_head_gives_the_headers_of_get(self):
        for path in ("/", "/status.json", "/metrics"):
            status, h, body = self.request(path, method="HEAD")
            self.assertEqual((status, body), (200, b""), path)
            self.assertGreater(int(h["content-length"]), 100, path)
        status, h, _ = self.request("/")
        self.assertIn("default-src 'none'", h["content-security-policy"])
        self.assertEqual(h["cache-control"], "no-store")


class LongWhoList(StatusTest):
    """More users on line than one piece of /status.json's who list holds:
    the text is written over several turns of the loop."""

    users = 70
    mcv = {"TNTMAX": 100}
    settings = {"channels": 100, "max_calls_per_addr": 0, "prelogon_share": 0,
                "exempt": "127.0.0.0/8"}

    def setUp(self):
        super().setUp()
        self.ids = ["u%02d" % i for i in range(self.users)]
        self.callers = {}

        def one(uid):
            c = self.srv.connect()
            signup(self.srv, c, uid, "pw-" + uid)
            return uid, c

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            self.callers = dict(pool.map(one, self.ids))

    def check(self, j):
        """One scrape: whole, and of one moment (the who list agrees with the
        count beside it)."""
        who = [w["userid"] for w in j["who"]]
        self.assertEqual(len(who), j["users_online"])
        self.assertEqual(len(set(who)), len(who))
        self.assertLessEqual(set(who), set(self.ids))
        self.assertEqual(len(j["series"]["day"]["echo_ms"]), 288)
        return set(who)

    def test_whole_while_callers_hang_up_and_scrapers_leave_early(self):
        self.assertEqual(self.check(self.get_json()), set(self.ids))
        status, h, _ = self.request("/status.json", method="HEAD")
        self.assertEqual(status, 200)

        # Callers hang up while a kept-alive scraper reads the list again and again.
        leaving = self.ids[:30]
        done = threading.Event()

        def hang_up():
            for uid in leaving:
                self.callers[uid].close()
                time.sleep(0.01)
            done.set()

        t = threading.Thread(target=hang_up)
        t.start()
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=TIMEOUT)
        scrapes = 0
        end = deadline_in()
        while not done.is_set() or scrapes < 20:
            self.assertLess(time.monotonic(), end, "scrapes too slow")
            conn.request("GET", "/status.json")
            r = conn.getresponse()
            body = r.read()
            self.assertEqual((r.status, len(body)), (200, int(r.getheader("Content-Length"))))
            self.check(json.loads(body))
            scrapes += 1
        conn.close()
        t.join()
        end = deadline_in()
        while self.check(self.get_json()) != set(self.ids[30:]):
            self.assertLess(time.monotonic(), end, "the calls that hung up stay listed")
            time.sleep(0.05)

        # Scrapers that ask and go at once, with a reset or before the whole
        # answer is read; the server goes on answering and echoing.
        for i in range(40):
            s = socket.create_connection(("127.0.0.1", self.http_port), timeout=TIMEOUT)
            s.sendall(b"GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n")
            if i % 2:
                s.recv(100)
            else:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        self.assertEqual(self.check(self.get_json()), set(self.ids[30:]))
        caller = self.callers[self.ids[-1]]
        caller.send(b"still here")
        caller.expect(b"still here", timeout=5)
        self.stop()


class Addresses(StatusTest):
    def test_only_a_sysop_who_logs_on_sees_addresses(self):
        self.add_sysop()
        self.add_account("norm", "normal-pw", "NORMAL")
        a = self.srv.connect()
        signup(self.srv, a, "ann", "secret-a")

        # Each failed log-on waits as the callers' do (1, 2, 4 s from one
        # address): they are tried side by side.
        cases = [(None, "/?addr=1"), (("norm", "normal-pw"), "/?addr=1"),
                 ((SYSOP, "not-the-password"), "/status.json?addr=1"),
                 (("nosuchuser", "whatever1"), "/?addr=1"), (("", SYSOP_PW), "/?addr=1")]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            got = list(pool.map(lambda c: self.request(c[1], auth=c[0]), cases))
        for (auth, path), (status, h, body) in zip(cases, got):
            self.assertEqual(status, 401, (auth, path))
            self.assertIn("Basic", h["www-authenticate"])
            self.assertNotIn(PEER.encode(), body)
        for junk in ("Basic !!!", "Basic " + "QUFB" * 200, "Bearer abc", "Basic"):
            status, _, _ = self.request("/?addr=1", headers={"Authorization": junk})
            self.assertEqual(status, 401, junk)

        j = self.get_json("/status.json?addr=1", auth=(SYSOP, SYSOP_PW))
        self.assertEqual(j["who"][0]["address"], PEER)
        self.assertTrue(j["addresses"])
        status, _, page = self.request("/?addr=1", auth=(SYSOP, SYSOP_PW))
        self.assertEqual(status, 200)
        self.assertIn(b"<td>" + PEER.encode() + b"</td>", page)
        # The figures without addresses need no log-on on loopback.
        status, _, page = self.request("/")
        self.assertEqual(status, 200)
        self.assertNotIn(b"<td>" + PEER.encode() + b"</td>", page)
        self.srv.wait_console("STATUS PAGE", r"log-on as norm refused, from 127\.0\.0\.1")


class Guessing(StatusTest):
    settings = {"guess_limit": 2}

    def test_failed_page_log_ons_block_the_address_as_failed_calls_do(self):
        self.add_sysop()
        t0 = time.monotonic()
        status, _, _ = self.request("/?addr=1", auth=(SYSOP, "wrong-once"))
        self.assertEqual(status, 401)
        self.assertGreaterEqual(time.monotonic() - t0, 1)  # the first failure's wait
        status, _, _ = self.request("/?addr=1", auth=(SYSOP, "wrong-twice"))
        self.assertEqual(status, 401)
        self.srv.wait_console("ADDRESS BLOCKED", r"127\.0\.0\.1: 2 failed log-ons .*")
        # Blocked now: the right password too, and a Telnet call from there.
        status, _, _ = self.request("/?addr=1", auth=(SYSOP, SYSOP_PW))
        self.assertEqual(status, 403)
        c = self.srv.connect()
        c.read_eof()  # turned away without a prompt
        self.assertNotIn(self.srv.host("KXUIDP"), bytes(c.data))
        self.assertEqual(self.metrics()[("kxserver_addresses_blocked_total", "")], 1)


class OffLoopback(StatusTest):
    # Listens on every address (only loopback is used to reach it).
    http_settings = {"http_bind": "0.0.0.0"}

    def test_every_request_logs_on(self):
        self.add_sysop()
        for path in ("/", "/status.json", "/metrics"):
            status, _, _ = self.request(path)
            self.assertEqual(status, 401, path)
        status, _, body = self.request("/metrics", auth=(SYSOP, SYSOP_PW))
        self.assertEqual(status, 200)
        self.assertIn(b"kxserver_calls_total", body)


class Settings(unittest.TestCase):
    def test_off_loopback_without_a_key_is_refused_at_start(self):
        srv = Server(settings={"http_bind": "0.0.0.0", "http_key": "", "http_port": free_port()})
        self.addCleanup(srv.cleanup)
        rc, err, _ = srv.run("--check")
        self.assertEqual(rc, 2)
        self.assertRegex("\n".join(err), r"kxserver\.toml:\d+: http_key: an http_bind of 0\.0\.0\.0 "
                                         r"needs a key")

    def test_a_taken_port_leaves_the_server_running_without_the_page(self):
        holder = socket.socket()
        holder.bind((PEER, 0))
        holder.listen()
        self.addCleanup(holder.close)
        srv = Server(settings={"http_port": holder.getsockname()[1]})
        self.addCleanup(srv.cleanup)
        srv.start()
        srv.wait_console("STATUS PAGE", r"cannot listen on .*; the server runs without it")
        c = srv.connect()
        c.expect(srv.host("KXUIDP"))
        self.assertEqual(srv.stop(), 0)


class Hostile(StatusTest):
    def raw(self, payload, timeout=None):
        """Sends payload on a connection of its own; returns what comes back
        until the server closes it (or the bound)."""
        s = socket.create_connection(("127.0.0.1", self.http_port), timeout=TIMEOUT)
        try:
            s.sendall(payload)
            s.settimeout(timeout or TIMEOUT)
            got = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ConnectionResetError, socket.timeout):
                    break
                if not chunk:
                    break
                got += chunk
            return got
        finally:
            s.close()

    def status_of(self, reply):
        return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.") else None

    def echoes(self, c, text):
        """A Telnet caller at the menu types a line and gets its echo at once."""
        t0 = time.monotonic()
        c.send(text.encode())
        c.expect(text.encode(), timeout=5)
        c.send(b"\x7f" * len(text))  # erased again, so the menu sees nothing
        return time.monotonic() - t0

    def test_bad_requests_get_errors_and_telnet_goes_on(self):
        caller = self.srv.connect()
        signup(self.srv, caller, "ann", "secret-a")
        cases = [
            # (request, the status it gets)
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405),
            (b"PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405),
            (b"DELETE /status.json HTTP/1.1\r\nHost: x\r\n\r\n", 405),
            (b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 405),
            (b"BREW / HTTP/1.1\r\n\r\n", 501),
            (b"GET /metrics HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 413),
            (b"GET / HTTP/1.1\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\n" + b"X-Many: 1\r\n" * 2000 + b"\r\n", 400),
            (b"GET /../../etc/passwd HTTP/1.1\r\nConnection: close\r\n\r\n", 404),
            (b"GET /metrics/ HTTP/1.1\r\nConnection: close\r\n\r\n", 404),
            (b"GET /%00 HTTP/1.1\r\nConnection: close\r\n\r\n", 404),
            (b"GET /status.json.bak HTTP/1.1\r\nConnection: close\r\n\r\n", 404),
            (b"\x00\xff\x16\x03\x01 not http\r\n\r\n", 400),
            (b"GET / HTTP/9.9\r\n\r\n", 400),
        ]
        for req, want in cases:
            with self.subTest(req=req[:40]):
                self.assertEqual(self.status_of(self.raw(req, timeout=5)), want)
        status, h, _ = self.request("/", method="POST", body=b"")
        self.assertEqual((status, h["allow"]), (405, "GET, HEAD"))
        self.assertLess(self.echoes(caller, "still here"), 2)
        m = self.metrics()
        self.assertEqual(m[("kxserver_http_requests_total", '{path="/",code="405"}')], 2)
        self.assertEqual(m[("kxserver_http_requests_total", '{path="other",code="405"}')], 1)
        self.assertEqual(m[("kxserver_http_requests_total", '{path="other",code="404"}')], 4)

    def test_slow_headers_are_cut_off(self):
        s = socket.create_connection(("127.0.0.1", self.http_port), timeout=TIMEOUT)
        self.addCleanup(s.close)
        t0 = time.monotonic()
        s.setblocking(False)
        closed = False
        # A byte every half second never finishes the request line: the
        # connection is ended 10 s after it began (a read of 0 or a reset).
        while time.monotonic() - t0 < 20 and not closed:
            try:
                s.send(b"G")
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            end = time.monotonic() + 0.5
            while time.monotonic() < end and not closed:
                try:
                    if s.recv(100) == b"":
                        closed = True
                except BlockingIOError:
                    time.sleep(0.05)
                except ConnectionResetError:
                    closed = True
        self.assertTrue(closed, "a slow request was never cut off")
        self.assertGreater(time.monotonic() - t0, 9)
        self.assertLess(time.monotonic() - t0, 13)

    def test_a_thousand_connections(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 1200 and (hard == resource.RLIM_INFINITY or hard >= 1200):
            resource.setrlimit(resource.RLIMIT_NOFILE, (1200, hard))
        caller = self.srv.connect()
        signup(self.srv, caller, "ann", "secret-a")
        conns = []
        self.addCleanup(lambda: [c.close() for c in conns])
        for _ in range(1000):
            s = socket.create_connection(("127.0.0.1", self.http_port), timeout=TIMEOUT)
            conns.append(s)
        # The Telnet caller is served meanwhile.
        self.assertLess(self.echoes(caller, "through the flood"), 2)
        # Those beyond the cap are told so and closed; those within wait for
        # their request (for 10 s).
        sel = selectors.DefaultSelector()
        for s in conns:
            sel.register(s, selectors.EVENT_READ)
        turned = 0
        end = deadline_in(8)
        while turned < 936 and time.monotonic() < end:
            for key, _ in sel.select(timeout=0.5):
                try:
                    got = key.fileobj.recv(200)
                except ConnectionResetError:
                    got = b""
                self.assertTrue(got == b"" or got.startswith(b"HTTP/1.1 503 "), got)
                sel.unregister(key.fileobj)
                turned += 1
        self.assertEqual(sel.select(timeout=0.2), [])
        held = len(sel.get_map())
        sel.close()
        self.assertEqual(held, 64)
        self.assertEqual(turned, 936)
        for s in conns:
            s.close()
        conns.clear()
        # Once they are gone the page answers again.
        end = deadline_in()
        while True:
            try:
                status, _, _ = self.request("/status.json")
                if status == 200:
                    break
            except (ConnectionError, OSError):
                pass
            self.assertLess(time.monotonic(), end, "the page never answered again")
            time.sleep(0.1)
        self.assertLess(self.echoes(caller, "after the flood"), 2)
        self.stop()


if __name__ == "__main__":
    unittest.main()
