"""The opening of a Telnet call and the answers to option negotiation, on the
wire and in the protocol monitor's trace."""

import unittest

from kxharness import (
    BINARY, DO, DONT, ECHO, IAC, NAWS, OPENING, OPENING_CMDS, PEER, SB, SE, SGA, TM,
    TTYPE, TYPICAL, WILL, WONT, ServerTest, neg,
)

VERBS = {WILL: "WILL", WONT: "WONT", DO: "DO", DONT: "DONT"}
RECEIVED = {WILL: "WILL", WONT: "WONT", DO: "DO  ", DONT: "DONT"}
OPTIONS = {BINARY: "BINARY", ECHO: "ECHO", SGA: "SUPPRESS GO AHEAD", TM: "TIMING MARK",
           TTYPE: "TERMINAL TYPE"}
OPENING_TRACE = ["XTNO  WILL SUPPRESS GO AHEAD", "XTNO  WILL ECHO", "XTNO  WILL BINARY",
                 "XTNO  DO BINARY"]


def optname(o):
    return OPTIONS.get(o, str(o))


def rtno(verb, opt):
    return "RTNO  %s %s" % (RECEIVED[verb], optname(opt))


def xtno(verb, opt):
    return "XTNO  %s %s" % (VERBS[verb], optname(opt))


# From the state that admission leaves, one negotiation at a time, in this
# order: what the client sends and what the server answers (None: nothing).
POLICY = [
    ((DO, SGA), (WILL, SGA)),
    ((DO, SGA), None),
    ((DONT, SGA), None),
    ((DO, ECHO), None),
    ((DONT, ECHO), (WONT, ECHO)),
    ((DO, ECHO), (WILL, ECHO)),
    ((DO, BINARY), None),
    ((WILL, BINARY), None),
    ((WILL, SGA), (DO, SGA)),
    ((WONT, SGA), (DONT, SGA)),
    ((WONT, SGA), None),
    ((WILL, ECHO), (DONT, ECHO)),
    ((WONT, ECHO), None),
    ((DO, TTYPE), (WONT, TTYPE)),
    ((WILL, TTYPE), (DONT, TTYPE)),
    ((WILL, NAWS), (DONT, NAWS)),
    ((DO, TM), (WONT, TM)),
    ((DONT, TTYPE), None),
    ((WONT, TTYPE), None),
    ((DONT, NAWS), None),
    ((WONT, NAWS), None),
    ((DONT, 200), None),
    ((WONT, 200), None),
    ((DONT, BINARY), (WONT, BINARY)),
    ((WONT, BINARY), (DONT, BINARY)),
    ((DONT, BINARY), None),
    ((WONT, BINARY), None),
    ((DO, BINARY), (WILL, BINARY)),
    ((WILL, BINARY), (DO, BINARY)),
]

# DO TIMING MARK is always refused, so its WONT marks the end of the answers
# to whatever was sent before it in the same read.
SENTINEL = (DO, TM)
SENTINEL_REPLY = (WONT, TM)


class Monitored(ServerTest):
    monitor = 0


class Opening(Monitored):
    def test_opening_bytes_come_first_then_the_greeting(self):
        c = self.srv.connect()
        greet = self.srv.host("KXGREET")
        c.expect(self.srv.host("KXUIDP"))
        self.assertEqual(bytes(c.raw[:12]), OPENING)
        # Nothing but the greeting and the prompt follows: no more commands.
        self.assertEqual(bytes(c.raw[12:]), greet + self.srv.host("KXUIDP"))
        self.assertEqual(c.cmds, OPENING_CMDS)
        self.assertEqual(self.srv.wait_monitor(OPENING_TRACE), OPENING_TRACE)
        c.close()
        self.stop()

    def test_typical_answers_in_one_read_get_three_replies(self):
        c = self.srv.connect()
        c.wait_bytes(12)
        c.send(TYPICAL + neg(*SENTINEL))
        got = c.commands(SENTINEL_REPLY)
        self.assertEqual(
            got, OPENING_CMDS + [(WILL, SGA), (DONT, TTYPE), (DONT, NAWS), SENTINEL_REPLY]
        )
        # The three replies leave together, in one block of nine bytes.
        i = bytes(c.raw).find(neg(WILL, SGA), 12)
        self.assertEqual(
            bytes(c.raw[i:i + 9]), neg(WILL, SGA) + neg(DONT, TTYPE) + neg(DONT, NAWS)
        )
        want = OPENING_TRACE + [
            "RTNO  DO   SUPPRESS GO AHEAD",
            "XTNO  WILL SUPPRESS GO AHEAD",
            "RTNO  DO   ECHO",
            "RTNO  DO   BINARY",
            "RTNO  WILL BINARY",
            "RTNO  WILL TERMINAL TYPE",
            "XTNO  DONT TERMINAL TYPE",
            "RTNO  WILL 31",
            "XTNO  DONT 31",
            "RTNO  DO   TIMING MARK",
            "XTNO  WONT TIMING MARK",
        ]
        self.assertEqual(self.srv.wait_monitor(want), want)
        c.close()
        self.stop()


class Policy(Monitored):
    def test_reply_table_on_the_wire_and_in_the_trace(self):
        c = self.srv.connect()
        c.commands(OPENING_CMDS[-1])
        trace = list(OPENING_TRACE)
        for sent, reply in POLICY:
            c.send(neg(*sent) + neg(*SENTINEL))
            got = c.commands(SENTINEL_REPLY, count=2 if reply == SENTINEL_REPLY else 1)
            want = ([reply] if reply else []) + [SENTINEL_REPLY]
            self.assertEqual(got, want, "answer to %s %d" % (VERBS[sent[0]], sent[1]))
            trace.append(rtno(*sent))
            if reply:
                trace.append(xtno(*reply))
            trace += [rtno(*SENTINEL), xtno(*SENTINEL_REPLY)]
        self.assertEqual(self.srv.wait_monitor(trace), trace)
        c.close()
        self.stop()

    def test_dont_sga_is_told_to_the_user_and_the_console(self):
        c = self.srv.connect()
        c.expect(self.srv.host("KXUIDP"))
        for _ in range(2):
            c.send(neg(DONT, SGA))
            c.expect(self.srv.mod("TNTNSG", PEER))
        # Each DONT SUPPRESS GO AHEAD brings its own console notice.
        self.srv.wait_console(
            "TELNET SERVER - NON-SGA CLIENT",
            r"Client at 127\.0\.0\.1 does not support SGA",
            count=2,
        )
        # No WONT SUPPRESS GO AHEAD is ever sent.
        c.send(neg(*SENTINEL))
        self.assertEqual(c.commands(SENTINEL_REPLY)[4:], [SENTINEL_REPLY])
        c.close()
        self.stop()

    def test_subnegotiation_is_traced_as_a_data_record(self):
        c = self.srv.connect()
        c.commands(OPENING_CMDS[-1])
        short = bytes([0]) + b"xterm"
        long = bytes(range(65, 85))  # 20 bytes; the first 9 are kept
        c.send(bytes([IAC, SB, TTYPE]) + short + bytes([IAC, SE]) + neg(*SENTINEL))
        self.assertEqual(c.commands(SENTINEL_REPLY), [SENTINEL_REPLY])
        c.send(bytes([IAC, SB, TTYPE]) + long + bytes([IAC, SE]) + neg(*SENTINEL))
        self.assertEqual(c.commands(SENTINEL_REPLY), [SENTINEL_REPLY])
        want = [
            "RTNO  SB TERMINAL TYPE (6 bytes follow) SE",
            "data 6 bytes 00 78 74 65 72 6D",
            "RTNO  DO   TIMING MARK",
            "XTNO  WONT TIMING MARK",
            "RTNO  SB TERMINAL TYPE (9 bytes follow) SE",
            "data 9 bytes 41 42 43 44 45 46 47 48 49",
            "RTNO  DO   TIMING MARK",
            "XTNO  WONT TIMING MARK",
        ]
        self.assertEqual(self.srv.wait_monitor(want, skip=4), want)
        c.close()
        self.stop()

    def test_only_the_monitored_channel_is_traced(self):
        first = self.srv.connect()
        first.commands(OPENING_CMDS[-1])
        second = self.srv.connect()  # channel 1, not monitored
        second.commands(OPENING_CMDS[-1])
        second.send(TYPICAL + neg(*SENTINEL))
        second.commands(SENTINEL_REPLY)
        first.send(neg(*SENTINEL))
        first.commands(SENTINEL_REPLY)
        want = OPENING_TRACE + ["RTNO  DO   TIMING MARK", "XTNO  WONT TIMING MARK"]
        self.assertEqual(self.srv.wait_monitor(want), want)
        self.assertEqual(self.srv.monitor_lines(1), [])
        first.close()
        second.close()
        self.stop()


if __name__ == "__main__":
    unittest.main()
