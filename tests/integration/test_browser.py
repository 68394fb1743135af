"""The status page as a sysop sees it in a real browser (Debian's headless
chromium): who is on, the plots, no console errors, with JavaScript on (the
page updates itself) and off.  Screenshots go to the build folder."""

import os
import tempfile
import unittest

from kxbrowser import Browser
from kxharness import signup
from kxstatus import StatusTest

SHOTS = os.environ.get("KX_BUILD") or tempfile.gettempdir()

UIDS = "[...document.querySelectorAll('#who td.uid')].map(e => e.textContent).sort()"
# Each plot: its id, the points of its lines, whether a line leaves the
# bottom (a figure above 0) and its size on the screen.
PLOTS = """[...document.querySelectorAll('svg.plot')].map(s => {
  const r = s.getBoundingClientRect();
  const lines = [...s.querySelectorAll('polyline')];
  return [s.id, lines.map(p => p.points.numberOfItems),
          lines.some(p => [...p.points].some(pt => pt.y < 99.9)),
          Math.round(r.width), Math.round(r.height)];
})"""


class Page(StatusTest):
    def setUp(self):
        super().setUp()
        self.browser = Browser()
        self.addCleanup(self.browser.close)
        self.url = "http://127.0.0.1:%d/" % self.http_port

    def check_page(self, uids):
        b = self.browser
        self.assertEqual(b.eval(UIDS), uids)
        plots = b.eval(PLOTS)
        self.assertEqual(sorted(p[0] for p in plots),
                         sorted("plot-%s-%s" % (what, span)
                                for what in ("calls", "users", "traffic", "echo")
                                for span in ("hour", "day")))
        for pid, lines, above, width, height in plots:
            want = 360 if pid.endswith("hour") else 288
            self.assertTrue(lines and all(n == want for n in lines), (pid, lines))
            # Calls, users and traffic there have been; echoes too (the sign-ups).
            self.assertTrue(above, pid)
            self.assertGreater(width, 100, pid)
            self.assertGreater(height, 50, pid)
        self.assertEqual(b.eval("document.getElementById('users-online').textContent"),
                         str(len(uids)))

    def test_who_and_plots_with_javascript_on_and_off(self):
        a, b = self.srv.connect(), self.srv.connect()
        signup(self.srv, a, "ann", "secret-a")
        signup(self.srv, b, "bob", "secret-b")

        br = self.browser
        br.goto(self.url)
        self.check_page(["ann", "bob"])
        br.screenshot(os.path.join(SHOTS, "status-page.png"))

        # With JavaScript on, a user who logs on now shows up without a reload.
        br.eval("window.notReloaded = true")
        c = self.srv.connect()
        signup(self.srv, c, "carol", "secret-c")
        br.wait_until("%s.includes('carol') && window.notReloaded === true" % UIDS, timeout=15)
        self.check_page(["ann", "bob", "carol"])
        self.assertEqual(br.problems(), [])

        # With JavaScript off the page shows the figures of the moment.
        br.call("Emulation.setScriptExecutionDisabled", value=True)
        c.close()
        self.srv.wait_console("CALL ENDED", r"channel \d+, from [\d.]+, User-ID: carol, .*")
        br.goto(self.url)
        self.check_page(["ann", "bob"])
        br.screenshot(os.path.join(SHOTS, "status-page-nojs.png"))
        self.assertEqual(br.problems(), [])


if __name__ == "__main__":
    unittest.main()
