"""A real Prometheus server (Debian's prometheus) scrapes /metrics on loopback
and its query API gives back the calls made."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from kxharness import deadline_in, free_port
from kxstatus import StatusTest

PROMETHEUS = os.environ.get("KX_PROMETHEUS") or shutil.which("prometheus")


class Scraped(StatusTest):
    def setUp(self):
        super().setUp()
        self.assertIsNotNone(PROMETHEUS, "prometheus (Debian's prometheus) is needed: tools/deps")
        self.dir = tempfile.mkdtemp(prefix="kxprom-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: kxserver\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % self.http_port)
        self.prom_port = free_port()
        self.log = open(os.path.join(self.dir, "prometheus.log"), "wb")
        self.addCleanup(self.log.close)
        self.prom = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + os.path.join(self.dir, "prometheus.yml"),
             "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.prom_port],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, cwd=self.dir)
        self.addCleanup(self.stop_prometheus)
        self.wait_for(lambda: self.get("/-/ready") is not None, "Prometheus never got ready")

    def stop_prometheus(self):
        self.prom.terminate()
        try:
            self.prom.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.prom.kill()
            self.prom.wait()

    def get(self, path):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.prom_port, path),
                                        timeout=5) as r:
                return r.read()
        except (urllib.error.URLError, ConnectionError):
            return None

    def query(self, expr):
        """The value of an instant query with one series, None while it has none."""
        body = self.get("/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        if body is None:
            return None
        res = json.loads(body)["data"]["result"]
        return float(res[0]["value"][1]) if len(res) == 1 else None

    def wait_for(self, pred, what, timeout=30):
        end = deadline_in(timeout)
        while not pred():
            if self.prom.poll() is not None:
                with open(os.path.join(self.dir, "prometheus.log"), "rb") as f:
                    self.fail("Prometheus ended: " + f.read()[-2000:].decode("utf-8", "replace"))
            self.assertLess(time.monotonic(), end, what)
            time.sleep(0.2)

    def test_a_counter_read_back_through_the_query_api(self):
        self.wait_for(lambda: self.query('up{job="kxserver"}') == 1, "never scraped")
        calls = 5
        for _ in range(calls):
            c = self.srv.connect()
            c.expect(self.srv.host("KXUIDP"))
            c.close()
        self.wait_for(lambda: self.query("kxserver_calls_total") == calls,
                      "kxserver_calls_total never reached %d (last %r)"
                      % (calls, self.query("kxserver_calls_total")))
        # Labelled series and the histograms come through as well.
        self.assertEqual(self.query('kxserver_refusals_total{reason="busy"}'), 0)
        self.assertGreater(self.query("kxserver_event_loop_lag_seconds_count"), 0)
        self.assertGreater(self.query('sum(kxserver_http_requests_total{path="/metrics"})'), 1)


if __name__ == "__main__":
    unittest.main()
