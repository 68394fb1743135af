// Command and option policy, driven as a client drives it: bytes read on an
// admitted channel, replies on the wire after the pass, the option bits and
// the calls the handler makes.
#include <string>
#include <vector>

#include "tests/unit/fixture.h"

namespace {

using Log = std::vector<std::string>;

// The channel shows up in expected log lines in two forms: calls on the channel print 3, while
// calls on its socket print 103, as in tcpsnd(3) beside send(103,...).
const int CH = 3;
// The option bits each case starts from: ECHO and BINARY already agreed, suppress-go-ahead not. A
// DO ECHO from here is therefore old news and gets no answer, while a DO SGA is a change and gets
// one.
const uint32_t ADMITTED = TNFECHO | TNFXBIN | TNFRBIN;

// A channel in the state that admission leaves.
class Policy : public kxtest::AdmittedOn<CH> {
  protected:
    // One receive pass over one read of these bytes.
    void pass(const std::string &bytes) {
        // The fake recv takes its data from st.reads, so the bytes have to be queued before tntrdy
        // runs.
        fake::st.reads.push_back(fake::bytes(bytes));
        tntrdy(rec);
    }
    // What reached the client since the last call.
    std::string wire() {
        // The hex copy is made before the clear, so successive passes in one test each compare
        // just their own output.
        std::string w = fake::hex(fake::st.wire[rec->socket]);
        fake::st.wire[rec->socket].clear();
        return w;
    }
    uint32_t flags() const { return tnoscb->optflags; }
    // A new case on a fresh platform, with the last one's brackets checked.
    void fresh() {
        // The framework has already called SetUp once and will call TearDown once more at the end,
        // so this order keeps the two paired. State that a case changes in the fakes or module
        // globals does not carry over to the next row.
        TearDown();
        SetUp();
    }
};

// The calls the handler made while the read was decoded: everything between
// the recv and the commit.
Log handled(const Log &log) {
    // Collection starts after the recv line and stops at the first incmit. Work done after the
    // commit, such as interrupt keystrokes or the notice of failed sends, therefore stays out of
    // the result and must be checked separately.
    Log out;
    bool in = false;
    for (const std::string &l : log) {
        if (l.rfind("recv(", 0) == 0)
            in = true;
        else if (l.rfind("incmit(", 0) == 0)
            break;
        else if (in)
            out.push_back(l);
    }
    return out;
}

std::string neg(int verb, int opt) {
    // The braces build a string of exactly three chars, so option 0 (BINARY) survives as a real
    // byte where a C string would end. The casts are needed because braces refuse to narrow an int
    // to char.
    return std::string{'\xff', static_cast<char>(verb), static_cast<char>(opt)};
}

// One row is a single state transition: start with the bits in before, receive the three bytes in
// sent, then expect the hex in reply and the bits in after. The notice flag marks rows where the
// operator is told about a client without SGA.
struct Negotiation {
    const char *what;
    uint32_t before;
    std::string sent;
    const char *reply;
    uint32_t after;
    bool notice;
};

// The state after DO SGA was accepted. Rows that start from it check that a repeated DO gets no
// second answer; two ends that answer acknowledgements could otherwise go on forever.
const uint32_t XSGA = ADMITTED | TNFXSGA;

// Requests that change a bit are answered, and requests for the present state are not: DONT ECHO
// clears TNFECHO and sends FF FC 01, and DO ECHO then sets it again with FF FB 01. Unsupported
// options are refused on DO or WILL and met with silence on DONT or WONT. DONT SGA differs: no
// reply and no bit change, just the notice. The last row uses 255 as the option, which must be
// taken as the option byte and not as the start of a new command.
const Negotiation negotiations[] = {
    {"DO SGA", ADMITTED, neg(TNDO, 3), "FF FB 03", XSGA, false},
    {"DO SGA once more", XSGA, neg(TNDO, 3), "", XSGA, false},
    {"DONT SGA", ADMITTED, neg(TNDONT, 3), "", ADMITTED, true},
    {"DONT SGA after DO SGA", XSGA, neg(TNDONT, 3), "", XSGA, true},
    {"DO ECHO", ADMITTED, neg(TNDO, 1), "", ADMITTED, false},
    {"DONT ECHO", ADMITTED, neg(TNDONT, 1), "FF FC 01", ADMITTED & ~TNFECHO, false},
    {"DO ECHO after that", ADMITTED & ~TNFECHO, neg(TNDO, 1), "FF FB 01", ADMITTED, false},
    {"DO BINARY", ADMITTED, neg(TNDO, 0), "", ADMITTED, false},
    {"DONT BINARY", ADMITTED, neg(TNDONT, 0), "FF FC 00", ADMITTED & ~TNFXBIN, false},
    {"WILL BINARY", ADMITTED, neg(TNWILL, 0), "", ADMITTED, false},
    {"WONT BINARY", ADMITTED, neg(TNWONT, 0), "FF FE 00", ADMITTED & ~TNFRBIN, false},
    {"WILL SGA", ADMITTED, neg(TNWILL, 3), "FF FD 03", ADMITTED | TNFRSGA, false},
    {"WONT SGA, bit clear", ADMITTED, neg(TNWONT, 3), "", ADMITTED, false},
    {"WONT SGA, bit set", ADMITTED | TNFRSGA, neg(TNWONT, 3), "FF FE 03", ADMITTED, false},
    {"WILL ECHO", ADMITTED, neg(TNWILL, 1), "FF FE 01", ADMITTED, false},
    {"WONT ECHO", ADMITTED, neg(TNWONT, 1), "", ADMITTED, false},
    {"DO TERMINAL TYPE", ADMITTED, neg(TNDO, 24), "FF FC 18", ADMITTED, false},
    {"WILL TERMINAL TYPE", ADMITTED, neg(TNWILL, 24), "FF FE 18", ADMITTED, false},
    {"WILL 31", ADMITTED, neg(TNWILL, 31), "FF FE 1F", ADMITTED, false},
    {"DO TIMING MARK", ADMITTED, neg(TNDO, 6), "FF FC 06", ADMITTED, false},
    {"DONT TERMINAL TYPE", ADMITTED, neg(TNDONT, 24), "", ADMITTED, false},
    {"WONT 31", ADMITTED, neg(TNWONT, 31), "", ADMITTED, false},
    {"DONT 255", ADMITTED, neg(TNDONT, 255), "", ADMITTED, false},
};

TEST_F(Policy, NegotiationReplies) {
    for (const Negotiation &n : negotiations) {
        SCOPED_TRACE(n.what);
        // The rows share one platform without fresh(), so the starting bits are forced here and
        // the log and wire are emptied as they are read.
        tnoscb->optflags = n.before;
        pass(n.sent);
        Log log = fake::take();
        EXPECT_EQ(wire(), n.reply);
        EXPECT_EQ(flags(), n.after);
        // Input is not cleared between rows, so a negotiation byte leaking to the host would fail
        // this row and those after it.
        EXPECT_EQ(fake::st.input[CH], "");
        int flushes = 0, notices = 0;
        for (const std::string &l : log) {
            // A comparison yields 0 or 1, so adding it counts the matching log lines.
            flushes += l == "tcpsnd(3)";
            notices += l.rfind("shocst(", 0) == 0;
        }
        // The test looks at the first character of the reply text: a row with a reply expects
        // exactly one flush, and a silent row expects none, so a pass with nothing queued must not
        // call tcpsnd.
        EXPECT_EQ(flushes, *n.reply ? 1 : 0);
        EXPECT_EQ(notices, n.notice ? 1 : 0);
        EXPECT_EQ(nsndfl, 0u);
    }
}

TEST_F(Policy, ClientWithoutSuppressGoAhead) {
    // Data on both sides of the command shows that the notice, sent in the middle of decoding,
    // loses neither the x before it nor the y after it.
    pass(std::string("x") + neg(TNDONT, 3) + "y");
    Log want = {"inet_ntoa(10.0.0.3)",
                "shocst(\"TELNET SERVER - NON-SGA CLIENT\",\"Client at 10.0.0.3 does not support "
                "SGA\")",
                "setmbk(module)",
                "prfmsg(11,\"No SGA from 10.0.0.3\")",
                "outprf(3,\"No SGA from 10.0.0.3\")",
                "rstmbk()"};
    EXPECT_EQ(handled(fake::take()), want);
    EXPECT_EQ(fake::st.input[CH], "xy");
    EXPECT_EQ(wire(), "");
    // The message block selected by setmbk must be given back by rstmbk, leaving the host's own
    // block as the sole entry.
    EXPECT_EQ(fake::st.blocks, Log{"host"});
}

// The answer of a typical client to the opening, in one read, on the
// monitored channel.
TEST_F(Policy, SixNegotiationsInOneRead) {
    // Monitoring this channel is what makes the handler emit the ftscope lines compared below.
    whomon = CH;
    pass(neg(TNDO, 3) + neg(TNDO, 1) + neg(TNDO, 0) + neg(TNWILL, 0) + neg(TNWILL, 24) +
         neg(TNWILL, 31));
    Log log = fake::take();
    Log trace, sends;
    for (const std::string &l : log)
        if (l.rfind("ftscope", 0) == 0)
            trace.push_back(l);
        else if (l.rfind("sndop", 0) == 0 || l.rfind("tcpsnd", 0) == 0)
            sends.push_back(l);
    // RTNO lines are negotiations received and XTNO lines are answers. ECHO and both BINARY
    // requests have no XTNO line after them because their bits were already set.
    EXPECT_EQ(
        trace,
        (Log{"ftscope(5,\"RTNO  DO   SUPPRESS GO AHEAD\")",
             "ftscope(5,\"XTNO  WILL SUPPRESS GO AHEAD\")", "ftscope(5,\"RTNO  DO   ECHO\")",
             "ftscope(5,\"RTNO  DO   BINARY\")", "ftscope(5,\"RTNO  WILL BINARY\")",
             "ftscope(5,\"RTNO  WILL TERMINAL TYPE\")", "ftscope(5,\"XTNO  DONT TERMINAL TYPE\")",
             "ftscope(5,\"RTNO  WILL 31\")", "ftscope(5,\"XTNO  DONT 31\")"}));
    // The three replies are queued one by one but leave in a single flush, not one flush per
    // reply.
    EXPECT_EQ(sends,
              (Log{"sndop(3,FF FB 03)", "sndop(3,FF FE 18)", "sndop(3,FF FE 1F)", "tcpsnd(3)"}));
    EXPECT_EQ(wire(), "FF FB 03 FF FE 18 FF FE 1F");
    EXPECT_EQ(flags(), ADMITTED | TNFXSGA);
    // Overhead counts the received negotiation bytes, 6 times 3 = 18; the 9 bytes of replies are
    // not added.
    EXPECT_EQ(rec->ovhcnt, 18);
    EXPECT_EQ(fake::st.input[CH], "");
}

// Fail the Nth reply for N = 1, 2, ... until no reply is left to fail.
TEST_F(Policy, FailedReplySweep) {
    const std::string six = neg(TNDO, 3) + neg(TNDO, 1) + neg(TNDO, 0) + neg(TNWILL, 0) +
                            neg(TNWILL, 24) + neg(TNWILL, 31);
    const char *replies[] = {"FF FB 03", "FF FE 18", "FF FE 1F"};
    int n = 1;
    for (;; n++) {
        SCOPED_TRACE(n);
        fresh();
        // The script holds n - 1 successes and then a refusal. For n = 2 it is {1, 0}: the SGA
        // answer is queued and the terminal type answer is refused.
        fake::st.sndops.assign(static_cast<size_t>(n - 1), 1);
        fake::st.sndops.push_back(0);
        pass(six);
        // A leftover entry means that the pass asked for fewer than n replies. With n = 4 the
        // three replies use up the three successes and the 0 remains, which ends the sweep.
        if (!fake::st.sndops.empty()) break; // the Nth never came
        std::string want;
        // Joins the replies other than the refused one; n = 2 gives "FF FB 03 FF FE 1F". A refusal
        // must not stop the replies that follow it.
        for (int i = 0; i < 3; i++)
            if (i != n - 1) want += std::string(want.empty() ? "" : " ") + replies[i];
        EXPECT_EQ(wire(), want);
        // The bits do not depend on which reply was refused: with n = 1 the WILL SGA is lost and
        // TNFXSGA is still set.
        EXPECT_EQ(flags(), ADMITTED | TNFXSGA);
        EXPECT_EQ(nsndfl, 1u);
        EXPECT_EQ(fake::calls("outprf"), Log{"outprf(3,\"1 sends failed\")"});
    }
    // Guards the sweep itself: it must have failed three different replies before running out, or
    // the loop body proved less than it seems to.
    EXPECT_EQ(n, 4);
}

// A row puts one command between two data bytes. The sends list scripts successive socket sends: a
// positive number is the bytes taken, 0 is none and -1 is an error. Once the list runs out, a send
// takes everything.
struct Command {
    const char *what;
    std::string sent; // between the data bytes a and b
    std::vector<int> sends;
    Log calls;
    std::string input;
    std::string oob;
    uint32_t failed;
    int32_t overhead;
};

// Both Abort Output and Are You There begin with these three calls, before anything is sent in
// answer.
const Log flush = {"btuclo(3)", "btucli(3)", "btuolk(3,0)"};

Log with(Log a, const Log &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Has to stay above the commands table: objects at namespace scope in one file are built in order
// of definition, and the IP row copies this one.
const std::string ipkeys(reinterpret_cast<const char *>(ipseq), IPSEQLEN);

// Abort Output puts 0F in the input at the place where the command stood, even when its sends
// fail, whereas the interrupt keys come after the b because they wait for the end of the pass. A
// short or failed urgent send suppresses the mark. The sub-negotiation row passes its length, 8,
// because it contains a zero byte; the F5 inside it has no FF before it and must not act as Abort
// Output. Literals are split before b since b would otherwise extend the hex escape.
const Command commands[] = {
    {"IP", "\xff\xf4", {}, {}, std::string("ab") + ipkeys, "", 0, 2},
    {"AO",
     "\xff\xf5",
     {},
     with(flush, {"send(103,FF F4 FF,1)", "send(103,F2,0)"}),
     "a\x0f"
     "b",
     "FF F4 FF F2",
     0,
     2},
    {"AO, urgent send short",
     "\xff\xf5",
     {2},
     with(flush, {"send(103,FF F4 FF,1)"}),
     "a\x0f"
     "b",
     "FF F4",
     1,
     2},
    {"AO, urgent send fails",
     "\xff\xf5",
     {-1},
     with(flush, {"send(103,FF F4 FF,1)"}),
     "a\x0f"
     "b",
     "",
     1,
     2},
    {"AO, mark fails",
     "\xff\xf5",
     {3, -1},
     with(flush, {"send(103,FF F4 FF,1)", "send(103,F2,0)"}),
     "a\x0f"
     "b",
     "FF F4 FF",
     1,
     2},
    {"AO, mark not taken",
     "\xff\xf5",
     {3, 0},
     with(flush, {"send(103,FF F4 FF,1)", "send(103,F2,0)"}),
     "a\x0f"
     "b",
     "FF F4 FF",
     1,
     2},
    {"AYT",
     "\xff\xf6",
     {},
     with(flush, {"setmbk(module)", "prfmsg(12,\"Yes, I am here.\")",
                  "outprf(3,\"Yes, I am here.\")", "rstmbk()"}),
     "ab",
     "",
     0,
     2},
    {"EC",
     "\xff\xf7",
     {},
     {},
     "a\x08"
     "b",
     "",
     0,
     2},
    {"EL", "\xff\xf8", {}, {}, "ab", "", 0, 2},
    {"NOP", "\xff\xf1", {}, {}, "ab", "", 0, 2},
    {"BRK", "\xff\xf3", {}, {}, "ab", "", 0, 2},
    {"DMARK", "\xff\xf2", {}, {}, "ab", "", 0, 2},
    {"stray SE", "\xff\xf0", {}, {}, "ab", "", 0, 2},
    {"IAC 65", "\xff\x41", {}, {}, "ab", "", 0, 2},
    {"sub-negotiation", std::string("\xff\xfa\x18\x00\x01\xf5\xff\xf0", 8), {}, {}, "ab", "", 0, 8},
};

TEST_F(Policy, Commands) {
    for (const Command &c : commands) {
        SCOPED_TRACE(c.what);
        fresh();
        fake::st.sends.assign(c.sends.begin(), c.sends.end());
        pass(std::string("a") + c.sent + "b");
        // The log is read without emptying it, because the check for the notice below searches the
        // same log.
        EXPECT_EQ(handled(fake::st.log), c.calls);
        EXPECT_EQ(fake::st.input[CH], c.input);
        EXPECT_EQ(wire(), c.oob);
        EXPECT_EQ(nsndfl, c.failed);
        EXPECT_EQ(fake::calls("prfmsg(13"),
                  c.failed ? Log{"prfmsg(13,\"1 sends failed\")"} : Log{});
        EXPECT_EQ(rec->ovhcnt, c.overhead);
        // The flag is still set once the pass is over, and a plain Interrupt Process is the one
        // row that sets it.
        EXPECT_EQ(gotip, c.sent == "\xff\xf4" ? 1 : 0);
        EXPECT_EQ(flags(), ADMITTED);
        EXPECT_EQ(fake::st.blocks, Log{"host"});
    }
}

// A short send has left the waiting output starting inside a token, or might
// have: the urgent answer goes straight to the socket, ahead of what waits,
// but only once the bytes that finish any token left open have gone out.
struct Split {
    const char *what;
    std::string wire;    // what went out before the Abort Output
    // May contain zero bytes and must fit in outbuf, as the test copies it there without a check.
    std::string waiting; // what the short send left in outbuf
    std::string before;  // bytes of the read ahead of IAC AO
    // Results of the direct socket sends, with the same meaning as in Command; they do not govern
    // the flush that ends the pass.
    std::vector<int> sends;
    Log calls;         // the sends of the answer
    const char *after; // the wire after the pass
    uint32_t failed;
};

const std::string nul(1, '\0');

// In the first row 61 FF has gone out and FF 62 waits. The waiting FF goes first to finish the
// pair, then FF F4 FF and F2, and last the 62. With sends {1, 1}, a head of FB 00 is offered
// whole, one byte is taken, and the remaining 00 is offered again. If the head stalls, the urgent
// answer is dropped and counted as one failure, and bytes already taken must be gone from the
// buffer so the later flush does not repeat them.
const Split splits[] = {
    {"second 255 waiting",
     "a\xff",
     "\xff"
     "b",
     "",
     {},
     {"send(103,FF,0)", "send(103,FF F4 FF,1)", "send(103,F2,0)"},
     "61 FF FF FF F4 FF F2 62",
     0},
    {"NUL of CR NUL waiting",
     "A\r",
     nul + "B",
     "",
     {},
     {"send(103,00,0)", "send(103,FF F4 FF,1)", "send(103,F2,0)"},
     "41 0D 00 FF F4 FF F2 42",
     0},
    {"option of a command waiting",
     "\xff\xfb",
     nul,
     "",
     {},
     {"send(103,00,0)", "send(103,FF F4 FF,1)", "send(103,F2,0)"},
     "FF FB 00 FF F4 FF F2",
     0},
    {"verb and option waiting, taken in two sends",
     "\xff",
     "\xfb" + nul + "a",
     "",
     {1, 1},
     {"send(103,FB 00,0)", "send(103,00,0)", "send(103,FF F4 FF,1)", "send(103,F2,0)"},
     "FF FB 00 FF F4 FF F2 61",
     0},
    {"CR NUL waiting whole after a possibly open token",
     "a",
     "\r" + nul + "b",
     "",
     {},
     {"send(103,0D 00,0)", "send(103,FF F4 FF,1)", "send(103,F2,0)"},
     "61 0D 00 FF F4 FF F2 62",
     0},
    {"waiting output that starts on a pair",
     "a",
     "\xff\xff"
     "b",
     "",
     {},
     {"send(103,FF F4 FF,1)", "send(103,F2,0)"},
     "61 FF F4 FF F2 FF FF 62",
     0},
    {"a reply queued by this read into an empty buffer starts on a token",
     "",
     "",
     neg(TNDO, 24),
     {},
     {"send(103,FF F4 FF,1)", "send(103,F2,0)"},
     "FF F4 FF F2 FF FC 18",
     0},
    {"a reply queued after waiting output is not part of the head",
     "a\xff",
     "\xff",
     neg(TNDO, 24),
     {},
     {"send(103,FF,0)", "send(103,FF F4 FF,1)", "send(103,F2,0)"},
     "61 FF FF FF F4 FF F2 FF FC 18",
     0},
    {"plain text waiting when the read began: its first byte may end a command",
     "",
     "hello",
     "",
     {},
     {"send(103,68,0)", "send(103,FF F4 FF,1)", "send(103,F2,0)"},
     "68 FF F4 FF F2 65 6C 6C 6F",
     0},
    {"the finishing byte not taken: no urgent answer",
     "a\xff",
     "\xff"
     "b",
     "",
     {0},
     {"send(103,FF,0)"},
     "61 FF FF 62",
     1},
    {"the head taken 1 byte and then none: nothing leaves twice",
     "",
     "\xff\xfb" + nul + "a",
     "",
     {1, 0},
     {"send(103,FF FB 00,0)", "send(103,FB 00,0)"},
     "FF FB 00 61",
     1},
    {"a second Abort Output sends what the first left of the head",
     "",
     "\xff\xfb" + nul + "a",
     "\xff\xf5",
     {1, 0},
     {"send(103,FF FB 00,0)", "send(103,FB 00,0)", "send(103,FB 00,0)", "send(103,FF F4 FF,1)",
      "send(103,F2,0)"},
     "FF FB 00 FF F4 FF F2 61",
     1},
    {"a second Abort Output after a closed head needs none",
     "a\xff",
     "\xff"
     "b",
     "\xff\xf5",
     {},
     {"send(103,FF,0)", "send(103,FF F4 FF,1)", "send(103,F2,0)", "send(103,FF F4 FF,1)",
      "send(103,F2,0)"},
     "61 FF FF FF F4 FF F2 FF F4 FF F2 62",
     0},
};

TEST_F(Policy, AbortOutputLeavesNoTokenOpen) {
    for (const Split &c : splits) {
        SCOPED_TRACE(c.what);
        fresh();
        // The wire and outbuf are filled by hand to reproduce the state after a short send,
        // without having to provoke one.
        fake::st.wire[rec->socket] = c.wire;
        memcpy(rec->outbuf, c.waiting.data(), c.waiting.size());
        rec->outcnt = static_cast<int32_t>(c.waiting.size());
        fake::st.sends.assign(c.sends.begin(), c.sends.end());
        pass(c.before + "\xff\xf5");
        // The match is on the beginning of the log line, so tcpsnd calls are not counted among the
        // direct sends.
        EXPECT_EQ(fake::calls("send("), c.calls);
        EXPECT_EQ(wire(), c.after);
        // Whatever stayed behind the urgent answer has to leave in the pass's own flush.
        EXPECT_EQ(rec->outcnt, 0);
        EXPECT_EQ(nsndfl, c.failed);
        // The host gets one 0F per Abort Output, including the rows where the head or the answer
        // could not be sent.
        size_t aos = c.before.find("\xff\xf5") == std::string::npos ? 1 : 2;
        EXPECT_EQ(fake::st.input[CH], std::string(aos, '\x0f'));
    }
}

// A reply of the first read of a pass that the flush after it split: the next
// read's Abort Output finishes it before the urgent answer.
TEST_F(Policy, AbortOutputFinishesAReplySplitBetweenReads) {
    // The three bytes of DO 24 exactly fill the first room, which is what makes the pass read
    // again. The flush between the reads takes one byte, so FF is on the wire and FC 18 waits when
    // the Abort Output is decoded.
    fake::st.rooms = {3, 10};
    fake::st.tcpsndtake = {1};
    fake::st.reads.push_back(fake::bytes(neg(TNDO, 24)));
    fake::st.reads.push_back(fake::bytes("\xff\xf5"));
    tntrdy(rec);
    EXPECT_EQ(fake::calls("send("),
              (Log{"send(103,FC 18,0)", "send(103,FF F4 FF,1)", "send(103,F2,0)"}));
    EXPECT_EQ(wire(), "FF FC 18 FF F4 FF F2");
    // A flush that takes part of the output is not a failed send; the rest simply stays queued.
    EXPECT_EQ(nsndfl, 0u);
}

} // namespace
