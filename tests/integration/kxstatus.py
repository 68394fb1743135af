"""What the status page's tests share: a kxserver with its status page on a
free loopback port, plain HTTP requests to it, and a sysop account."""

import base64
import http.client
import json
import os
import re
import subprocess

from kxharness import ROOT, ServerTest, free_port

KXCTL = os.environ.get("KXCTL") or os.path.join(ROOT, "build", "release", "kxctl")
SYSOP, SYSOP_PW = "boss", "hush-hush-42"


class StatusTest(ServerTest):
    """A test with a kxserver whose status page listens on a port of its own."""

    http_settings = {}

    def setUp(self):
        self.http_port = free_port()
        self.settings = dict(self.settings or {}, http_port=self.http_port, **self.http_settings)
        super().setUp()
        self.srv.wait_console("STATUS PAGE", r"http://[\d.]+:%d/.*" % self.http_port)

    def request(self, path, method="GET", headers=None, auth=None, body=None):
        """One request on a connection of its own: (status, headers, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=20)
        try:
            h = dict(headers or {})
            if auth:
                h["Authorization"] = "Basic " + base64.b64encode(
                    ("%s:%s" % auth).encode()).decode()
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def get_json(self, path="/status.json", auth=None):
        status, _, body = self.request(path, auth=auth)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def metrics(self):
        """/metrics as {(name, labels text): value}."""
        status, headers, body = self.request("/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
        out = {}
        for line in body.decode().splitlines():
            m = re.match(r"^([a-z_]+)(\{[^}]*\})? (\S+)$", line)
            if m:
                out[(m.group(1), m.group(2) or "")] = float(m.group(3))
        return out

    def add_account(self, uid, pw, keys):
        p = subprocess.run([KXCTL, "--data", self.srv.data, "add", uid, "--keys", keys,
                            "--stdin"], input=(pw + "\n").encode(), capture_output=True,
                           timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)

    def add_sysop(self):
        self.add_account(SYSOP, SYSOP_PW, "NORMAL SYSOP")
