"""A headless chromium driven over the DevTools protocol on a pipe (fd 3 for
commands, fd 4 for answers, messages ended by NUL): no WebSocket library is
needed.  Console messages and uncaught exceptions are collected as they come.
Every wait is bounded."""

import json
import os
import shutil
import subprocess
import tempfile
import time

from kxharness import TIMEOUT

CHROMIUM = os.environ.get("KX_CHROMIUM") or shutil.which("chromium")


class Browser:
    def __init__(self):
        if not CHROMIUM:
            raise RuntimeError("chromium (Debian's chromium) is needed: tools/deps")
        self.profile = tempfile.mkdtemp(prefix="kxbrowser-")
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-extensions", "--user-data-dir=" + self.profile,
                "--remote-debugging-pipe", "--window-size=1200,1600", "about:blank"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        cmd_r, self.cmd_w = os.pipe()
        self.ans_r, ans_w = os.pipe()
        # The child's fd 3 reads our commands, its fd 4 writes the answers.
        def fds():
            # Either end may sit on 3 or 4 already: both go elsewhere first.
            r, w = os.dup(cmd_r), os.dup(ans_w)
            os.dup2(r, 3)
            os.dup2(w, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)
        # close_fds off: the descriptors dup2 makes must reach chromium (the
        # others are close-on-exec anyway).
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=fds, close_fds=False)
        os.close(cmd_r)
        os.close(ans_w)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.session = None
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"],
                                 flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.call(domain + ".enable")

    def _read(self, deadline):
        import select
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the browser did not answer in time")
            r, _, _ = select.select([self.ans_r], [], [], left)
            if r:
                chunk = os.read(self.ans_r, 1 << 20)
                if not chunk:
                    raise AssertionError("the browser went away")
                self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, timeout=None, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if self.session and not method.startswith("Target."):
            msg["sessionId"] = self.session
        os.write(self.cmd_w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while True:
            m = self._read(deadline)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise AssertionError("%s: %s" % (method, m["error"]))
                return m.get("result", {})
            if "method" in m:
                self.events.append(m)

    def wait_event(self, method, timeout=None):
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while True:
            for i, e in enumerate(self.events):
                if e["method"] == method:
                    return self.events.pop(i)
            self.events.append(self._read(deadline))

    def goto(self, url):
        self.events = [e for e in self.events if e["method"] != "Page.loadEventFired"]
        self.call("Page.navigate", url=url)
        self.wait_event("Page.loadEventFired")

    def eval(self, expr):
        r = self.call("Runtime.evaluate", expression=expr, returnByValue=True)
        if "exceptionDetails" in r:
            raise AssertionError("%s: %s" % (expr, r["exceptionDetails"]))
        return r["result"].get("value")

    def wait_until(self, expr, timeout=None):
        """Evaluates expr until it is true (the events meanwhile kept)."""
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while not self.eval(expr):
            if time.monotonic() >= deadline:
                raise AssertionError("never true in the page: " + expr)
            try:
                self.events.append(self._read(min(deadline, time.monotonic() + 0.2)))
            except AssertionError:
                pass

    def problems(self):
        """Console errors and uncaught exceptions seen so far."""
        out = []
        for e in self.events:
            p = e.get("params", {})
            if e["method"] == "Runtime.exceptionThrown":
                out.append(p["exceptionDetails"].get("text", "exception"))
            elif e["method"] == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                out.append(json.dumps(p.get("args")))
            elif e["method"] == "Log.entryAdded" and p["entry"]["level"] == "error":
                out.append(p["entry"]["text"])
        return out

    def screenshot(self, path):
        import base64
        png = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(png["data"]))

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except (AssertionError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.cmd_w, self.ans_r):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)
