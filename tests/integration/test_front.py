"""The front door under a storm: callers parked at User-ID from a few
addresses and guessers from many hold what lines they can, while a real
caller from a fresh address each time gets the greeting and logs on.  The
bound on callers not yet logged on makes room for it, the grace ends the
parked calls, the penalties of the guessers add up to blocks, and the
server's memory stays bounded."""

import asyncio
import os
import re
import time
import unittest

from kxharness import TIMEOUT, ServerTest, logoff, signup

STORM = float(os.environ.get("KX_STORM_SECONDS", "12"))
GRACE = 4
PARKED = [("127.10.%d.1" % k) for k in range(8)]          # 8 addresses, 16 calls each
GUESSERS = [("127.20.%d.%d" % (i // 8, i % 8 + 1)) for i in range(200)]


def sanitized(pid):
    """True for a server running with AddressSanitizer, whose quarantine keeps
    freed memory: its resident size says nothing of ours."""
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Storm:
    """Drives the storm on one event loop; every loop ends at self.end."""

    def __init__(self, srv):
        self.srv = srv
        self.end = time.monotonic() + STORM
        self.uidp = srv.host("KXUIDP")
        self.pwp = srv.host("KXPWP")
        self.menup = srv.host("KXMENUP")
        self.greet = srv.host("KXGREET")
        self.parked_lives = []  # seconds each parked call lasted, when the server ended it
        self.parked_calls = 0
        self.guesses = 0
        self.logons = []  # seconds from connect to the main menu

    async def open(self, source):
        return await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", self.srv.port, local_addr=(source, 0)), TIMEOUT)

    async def until(self, reader, buf, want, deadline):
        while want not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                chunk = await asyncio.wait_for(reader.read(4096), left)
            except asyncio.TimeoutError:
                return False
            if not chunk:
                return False
            buf += chunk
        return True

    async def park(self, source):
        """A call that sits at User-ID, a byte every two seconds, and calls again."""
        while time.monotonic() < self.end:
            try:
                r, w = await self.open(source)
            except OSError:
                await asyncio.sleep(0.2)
                continue
            self.parked_calls += 1
            t0 = time.monotonic()
            ended = False
            while time.monotonic() < self.end:
                try:
                    chunk = await asyncio.wait_for(r.read(4096), 2)
                except asyncio.TimeoutError:
                    chunk = None
                if chunk == b"":
                    ended = True
                    break
                if chunk is None:
                    w.write(b"a")
            if ended:
                self.parked_lives.append(time.monotonic() - t0)
            w.close()
            await asyncio.sleep(0.1)

    async def guess(self, source, n):
        """A call that guesses alice's password, then calls again."""
        while time.monotonic() < self.end:
            try:
                r, w = await self.open(source)
            except OSError:
                await asyncio.sleep(0.5)
                continue
            buf = bytearray()
            while time.monotonic() < self.end:
                if not await self.until(r, buf, self.uidp, self.end):
                    break
                del buf[:]
                w.write(b"alice\r\n")
                if not await self.until(r, buf, self.pwp, self.end):
                    break
                del buf[:]
                n += 1
                self.guesses += 1
                w.write(b"guess%04d\r\n" % n)
            w.close()
            await asyncio.sleep(0.3)

    async def real(self, i):
        """The real caller: a fresh address each time, greeting, log-on, log-off."""
        source = "127.99.%d.%d" % (i // 200, i % 200 + 1)
        t0 = time.monotonic()
        r, w = await self.open(source)
        deadline = t0 + TIMEOUT
        buf = bytearray()
        try:
            if not await self.until(r, buf, self.greet + self.uidp, deadline):
                raise AssertionError("caller %d: no greeting; got %r" % (i, bytes(buf[-200:])))
            w.write(b"alice\r\n")
            if not await self.until(r, buf, self.pwp, deadline):
                raise AssertionError("caller %d: no password prompt; got %r" % (i, bytes(buf[-200:])))
            w.write(b"sesame77\r\n")
            if not await self.until(r, buf, self.menup, deadline):
                raise AssertionError("caller %d: not logged on; got %r" % (i, bytes(buf[-300:])))
            self.logons.append(time.monotonic() - t0)
            w.write(b"X\r")
            await self.until(r, buf, b"Goodbye", deadline)
        finally:
            w.close()

    async def reals(self):
        await asyncio.sleep(1.5)  # the storm holds what it can by now
        i = 0
        while time.monotonic() < self.end - 1:
            await self.real(i)
            i += 1
            await asyncio.sleep(0.1)

    async def run(self):
        tasks = [self.park(a) for a in PARKED for _ in range(16)]
        tasks += [self.guess(a, 100 * k) for k, a in enumerate(GUESSERS)]
        tasks.append(self.reals())
        results = await asyncio.gather(*tasks, return_exceptions=True)
        for res in results:
            if isinstance(res, BaseException):
                raise res


class FrontDoor(ServerTest):
    settings = {"userid_grace": GRACE, "credits_per_minute": 0}

    def storm(self):
        srv = self.srv
        c = srv.connect()
        signup(srv, c, "alice", "sesame77")
        logoff(srv, c, "alice")
        base = rss_kib(srv.proc.pid)
        s = Storm(srv)
        asyncio.run(s.run())
        grown = rss_kib(srv.proc.pid) - base

        # The real caller got in every time, quickly.
        self.assertGreaterEqual(len(s.logons), 5, "too few log-ons to judge")
        lat = sorted(s.logons)
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
        self.assertLess(p99, 1.0, "log-on times: %s" % ["%.3f" % x for x in lat])
        # The storm did happen.
        self.assertGreaterEqual(s.parked_calls, 128)
        self.assertGreater(s.guesses, 0)
        # No parked call outlived its grace (with a second for the tick).
        self.assertTrue(s.parked_lives)
        self.assertLess(max(s.parked_lives), GRACE + 1.5, sorted(s.parked_lives)[-5:])
        # Memory does not grow with the calls made: bounded tables only.
        if not sanitized(srv.proc.pid):
            self.assertLess(grown, 16 * 1024, "RSS grew %d KiB over %d parked calls"
                            % (grown, s.parked_calls))
        return s

    def test_a_real_caller_logs_on_through_parked_and_guessing_storm(self):
        s = self.storm()
        names = {t for t, _ in self.srv.console()}
        # The door worked in all its ways: room made, refusals, blocks.
        for title in ("ROOM MADE", "CALLER REFUSED", "ADDRESS BLOCKED", "BANNED CALL REFUSED"):
            self.assertIn(title, names)
        self.stop()


if __name__ == "__main__":
    unittest.main()
