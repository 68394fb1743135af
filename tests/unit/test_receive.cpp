// Receive path: the calls of a pass in order (brackets, reads, failures,
// flushes), what reaches the host's input, split sequences, the interrupt
// keystrokes and the notice of failed sends.
#include <string>
#include <vector>

#include "tests/unit/fixture.h"

namespace {

using Log = std::vector<std::string>;
using fake::Read;

const int CH = 2;
const uint32_t ADMITTED = TNFECHO | TNFXBIN | TNFRBIN;
// Dropping the receive-binary bit selects text mode, in which the NUL of a CR NUL pair is removed;
// with the bit set the pair reaches the host unchanged.
const uint32_t TEXT = ADMITTED & ~TNFRBIN;

class Receive : public kxtest::AdmittedOn<CH> {
  protected:
    // Rows in the tables below script different rooms and reads, so leftovers of one row would
    // shift the calls of the next.
    void fresh() {
        TearDown();
        SetUp();
    }
    // Does not clear the wire, so replies from several passes of one case add up and can be
    // compared once at the end.
    std::string wire() { return fake::hex(fake::st.wire[rec->socket]); }
    std::string input() { return fake::st.input[CH]; }
};

std::string ipkeys() {
    return std::string(reinterpret_cast<const char *>(ipseq), IPSEQLEN);
}

// One call of tnordt with the reads and rooms given: its calls, in order.
struct Ending {
    const char *what;
    // Results of successive inroom calls; when the list is used up the fake reports 65535.
    std::vector<unsigned> rooms;
    std::vector<Read> reads;
    Log calls;
    std::string input;
    // Bytes taken by the last read of the call, not a total: a call that reads 4 bytes and then
    // fails ends with 0.
    int32_t rdtact;
    int actdet;
};

const Log first = {"iskopen()", "inroom(2)=65535", "recv(102,65535,0)"};
// A read that takes exactly the 4 bytes of room. More may be waiting in that case, so the call
// goes round again with a new bracket.
const Log filled = {"iskopen()", "inroom(2)=4", "recv(102,4,0)", "incmit(2,61 62 63 64)",
                    "iskclose()"};

Log cat(std::initializer_list<Log> parts) {
    Log out;
    for (const Log &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reading goes on after a read that fills its room and stops after a shorter one, so 3 bytes into
// a room of 4 leave the "d" unread. Would-block just ends the call, a reset disconnects, and
// another error is reported through svrfail without disconnecting. End of data disconnects on the
// first read but not on a later one. In these rows each iskopen has its iskclose, also on the
// failure paths, and actdet drops to 0 just where the first read finds no room.
const Ending endings[] = {
    {"would block",
     {},
     {fake::failure(10035)},
     cat({first, {"WSAGetLastError()", "iskclose()"}}),
     "",
     0,
     1},
    {"reset by peer",
     {},
     {fake::failure(10054)},
     cat({first,
          {"WSAGetLastError()", "sktcnc(0,102)", "sktcnc(1,102)", "bbsdsc(2)", "iskclose()"}}),
     "",
     0,
     1},
    {"other error",
     {},
     {fake::failure(10050)},
     cat({first, {"WSAGetLastError()", "svrfail(2,\"RECEIVE\",99)", "iskclose()"}}),
     "",
     0,
     1},
    {"end of data on the first read",
     {},
     {fake::eof()},
     cat({first, {"sktcnc(0,102)", "sktcnc(1,102)", "bbsdsc(2)", "iskclose()"}}),
     "",
     0,
     1},
    {"end of data on a later read",
     {4},
     {fake::bytes("abcd"), fake::eof()},
     cat({filled, first, {"iskclose()"}}),
     "abcd",
     0,
     1},
    {"would block on a later read",
     {4},
     {fake::bytes("abcd"), fake::failure(10035)},
     cat({filled, first, {"WSAGetLastError()", "iskclose()"}}),
     "abcd",
     0,
     1},
    {"reset on a later read",
     {4},
     {fake::bytes("abcd"), fake::failure(10054)},
     cat({filled,
          first,
          {"WSAGetLastError()", "sktcnc(0,102)", "sktcnc(1,102)", "bbsdsc(2)", "iskclose()"}}),
     "abcd",
     0,
     1},
    {"no room on the first read",
     {0},
     {fake::bytes("abcd")},
     {"iskopen()", "inroom(2)=0", "iskclose()"},
     "",
     0,
     0},
    {"no room on a later read",
     {4, 0},
     {fake::bytes("abcdef")},
     cat({filled, {"iskopen()", "inroom(2)=0", "iskclose()"}}),
     "abcd",
     0,
     1},
    {"short read ends the call",
     {},
     {fake::bytes("ab"), fake::bytes("cd")},
     cat({first, {"incmit(2,61 62)", "iskclose()"}}),
     "ab",
     2,
     1},
    {"one byte short of the room ends the call",
     {4},
     {fake::bytes("abc"), fake::bytes("d")},
     {"iskopen()", "inroom(2)=4", "recv(102,4,0)", "incmit(2,61 62 63)", "iskclose()"},
     "abc",
     3,
     1},
};

TEST_F(Receive, HowACallEnds) {
    for (const Ending &e : endings) {
        SCOPED_TRACE(e.what);
        fresh();
        fake::st.rooms.assign(e.rooms.begin(), e.rooms.end());
        fake::st.reads.assign(e.reads.begin(), e.reads.end());
        tnordt(rec);
        // The whole log is compared, so an additional call or a changed order fails the row, not
        // just a missing call.
        EXPECT_EQ(fake::take(), e.calls);
        EXPECT_EQ(input(), e.input);
        EXPECT_EQ(rdtact, e.rdtact);
        EXPECT_EQ(actdet, e.actdet);
        // The current channel pointers must be set on the failing and roomless paths too, not just
        // after a good read.
        EXPECT_EQ(tiptr, rec);
        EXPECT_EQ(tntcur, &tntinf[CH]);
        EXPECT_EQ(tnoscb, &tntinf[CH].ctl);
    }
}

TEST_F(Receive, EntrySetsTheCurrentChannel) {
    // The globals are pointed at channel 5 first; if the entry code relied on what an earlier call
    // left there, the reply and the overhead would go to the wrong channel.
    tntunm = 5;
    tiptr = &tcpipinf[5];
    tntcur = &tntinf[5];
    tnoscb = &tntinf[5].ctl;
    fake::st.reads = {fake::bytes("\xff\xfd\x18")};
    tnordt(rec);
    EXPECT_EQ(tntunm, CH);
    EXPECT_EQ(tiptr, rec);
    EXPECT_EQ(tntcur, &tntinf[CH]);
    EXPECT_EQ(tnoscb, &tntinf[CH].ctl);
    EXPECT_EQ(wire(), "FF FC 18");
    EXPECT_EQ(tcpipinf[CH].ovhcnt, 3);
    // The 3 bytes of DO 24 are charged to the channel being read, and the channel that was current
    // before is left alone.
    EXPECT_EQ(tcpipinf[5].ovhcnt, 0);
}

TEST_F(Receive, TenReadsAtMost) {
    // There is an eleventh room and 48 bytes for ten reads of 4, so the stop at 40 bytes comes
    // from the limit on reads and not from lack of room or data.
    fake::st.rooms.assign(11, 4);
    fake::st.reads = {fake::bytes(std::string(48, 'x'))};
    tntrdy(rec);
    EXPECT_EQ(fake::calls("recv(").size(), 10u);
    EXPECT_EQ(fake::calls("recv(102,4,0)").size(), 10u);
    EXPECT_EQ(input(), std::string(40, 'x'));
    // The fake hands out one queued read in pieces; the 8 bytes not asked for stay at its front
    // for a later pass.
    ASSERT_EQ(fake::st.reads.size(), 1u);
    EXPECT_EQ(fake::st.reads.front().data.size(), 8u);
    EXPECT_EQ(rdtact, 4);
}

// The replies queued while a read is decoded leave after its bracket. The
// pass clears actdet (the fake starts it at 1) also when it reads data.
TEST_F(Receive, BracketAndFlushOrder) {
    // The literal is cut before b because the hex escape would otherwise swallow it. The read is 5
    // bytes long, few enough for the btuopl call at the end of the expected log.
    fake::st.reads = {fake::bytes("a\xff\xfd\x18"
                                  "b")};
    tntrdy(rec);
    EXPECT_EQ(actdet, 0);
    EXPECT_EQ(fake::take(),
              (Log{"iskopen()", "inroom(2)=65535", "recv(102,65535,0)", "sndop(2,FF FC 18)",
                   "incmit(2,61 62)", "iskclose()", "tcpsnd(2)", "btuopl(2)"}));
    EXPECT_EQ(wire(), "FF FC 18");
    EXPECT_EQ(rec->outcnt, 0);
}

// One row of the btuopl rule, where the rooms decide how the data is cut into reads.
struct Last {
    const char *what;
    std::vector<unsigned> rooms;
    std::string data;
    bool btuopl;
};

// The call is made when the last read brought 1 to 5 bytes, counted before decoding: FF F1 FF F1
// FF counts as 5 although no data comes of it. With 9 bytes and a first room of 6 the reads are 6
// and 3, so it is called; with a first room of 3 they are 3 and 6, so it is not. A last read that
// brings nothing counts as 0 and does not qualify.
const Last lasts[] = {
    {"1 byte", {}, "a", true},
    {"5 bytes", {}, "abcde", true},
    {"6 bytes", {}, "abcdef", false},
    {"5 bytes decoded to none", {}, "\xff\xf1\xff\xf1\xff", true},
    {"6 then 3: the last read counts", {6}, "abcdefghi", true},
    {"3 then 6", {3}, "abcdefghi", false},
    {"room filled by 3, then nothing", {3}, "abc", false},
};

TEST_F(Receive, FewBytesCallBtuopl) {
    for (const Last &l : lasts) {
        SCOPED_TRACE(l.what);
        fresh();
        fake::st.rooms.assign(l.rooms.begin(), l.rooms.end());
        fake::st.reads = {fake::bytes(l.data)};
        tntrdy(rec);
        EXPECT_EQ(fake::calls("btuopl("), l.btuopl ? Log{"btuopl(2)"} : Log{});
    }
}

// Bytes in, in passes of one or more reads: what the host gets.
struct Flow {
    const char *what;
    uint32_t flags;
    std::vector<unsigned> rooms; // inroom results of the first pass
    // The outer list is calls of tntrdy and the inner one the reads queued for that call. A cut
    // between passes therefore also tests state kept after tntrdy returns.
    std::vector<std::vector<std::string>> passes;
    std::string input;
    std::string replies;
};

// Built by count, since a literal holding just a NUL would convert to an empty string.
const std::string NUL(1, '\0');

// Rows cut across reads need a room equal to the first piece: "A\r" fills a room of 2, so the pass
// reads on, while a larger room would end it there. After a CR in text mode the decoder has to
// remember it, yet drop the next byte just when it is NUL; the LF row shows that other bytes
// survive. The last row checks that a pair split after its first FF gives one FF, and that the CR
// behind it still absorbs a NUL.
const Flow flows[] = {
    {"IAC IAC is a data byte",
     ADMITTED,
     {},
     {{"a\xff\xff"
       "b"}},
     "a\xff"
     "b",
     ""},
    {"CR NUL in text mode", TEXT, {}, {{std::string("A\r") + NUL + "B"}}, "A\rB", ""},
    {"CR NUL in binary mode",
     ADMITTED,
     {},
     {{std::string("A\r") + NUL + "B"}},
     std::string("A\r") + NUL + "B",
     ""},
    {"CR | NUL across reads", TEXT, {2}, {{"A\r", NUL + "B"}}, "A\rB", ""},
    {"CR | NUL across passes", TEXT, {}, {{"A\r"}, {NUL + "B"}}, "A\rB", ""},
    {"CR | LF across passes", TEXT, {}, {{"A\r"}, {"\nB"}}, "A\r\nB", ""},
    {"CR | NUL across passes, binary",
     ADMITTED,
     {},
     {{"A\r"}, {NUL + "B"}},
     std::string("A\r") + NUL + "B",
     ""},
    {"IAC | DO 3 across reads",
     ADMITTED,
     {2},
     {{"a\xff", "\xfd\x03"
                "b"}},
     "ab",
     "FF FB 03"},
    {"IAC | DO 3 across passes",
     ADMITTED,
     {},
     {{"a\xff"},
      {"\xfd\x03"
       "b"}},
     "ab",
     "FF FB 03"},
    {"IAC DO | 3 across passes",
     ADMITTED,
     {},
     {{"a\xff\xfd"},
      {"\x03"
       "b"}},
     "ab",
     "FF FB 03"},
    {"sub-negotiation across passes",
     ADMITTED,
     {},
     {{"a\xff\xfa\x18\x01"},
      {"\x02\xff\xf0"
       "b"}},
     "ab",
     ""},
    {"IAC | IAC across passes", TEXT, {}, {{"a\xff"}, {"\xff\r"}, {NUL}}, "a\xff\r", ""},
};

TEST_F(Receive, DataAcrossReadsAndPasses) {
    for (const Flow &f : flows) {
        SCOPED_TRACE(f.what);
        fresh();
        // The mode must be set after fresh(), which puts the admission flags back.
        tnoscb->optflags = f.flags;
        fake::st.rooms.assign(f.rooms.begin(), f.rooms.end());
        for (const auto &reads : f.passes) {
            for (const std::string &r : reads)
                fake::st.reads.push_back(fake::bytes(r));
            tntrdy(rec);
            // If a pass left a read behind, the next pass would pick it up and the cut would not
            // fall where the row says.
            EXPECT_TRUE(fake::st.reads.empty());
        }
        // Compared in hex so that a mismatch in CR, NUL or FF can be read in the failure text.
        EXPECT_EQ(fake::hex(input()), fake::hex(f.input));
        EXPECT_EQ(wire(), f.replies);
    }
}

// Room for the interrupt keystrokes after the pass, and what goes in.
struct Room {
    unsigned room;
    std::string keys;
};

const std::string CAN8(8, '\x18');

// The closing X, CR, backspace is kept whole and the part before it is shortened to fit. Room 12
// leaves 12 - 3 = 9 bytes for that part: eight 18s and one backspace. Room 4 is the least that
// holds one 18 and the ending, so with 3 nothing goes in. From 23 on the full sequence fits.
const Room iprooms[] = {
    {0, ""},
    {3, ""},
    {4, "\x18X\r\b"},
    {5, "\x18\x18X\r\b"},
    {11, CAN8 + "X\r\b"},
    {12, CAN8 + "\bX\r\b"},
    {22, CAN8 + std::string(11, '\b') + "X\r\b"},
    {23, ipkeys()},
    {100, ipkeys()},
};

TEST_F(Receive, InterruptKeystrokes) {
    for (const Room &r : iprooms) {
        SCOPED_TRACE(r.room);
        fresh();
        char *base = fake::inbase(CH);
        // A known filler makes a stray write visible; 64 bytes reach well past the longest
        // sequence.
        memset(base, 0xEE, 64);
        // The first room serves the read and the second the keystrokes, which ask for room again
        // after the read has been committed.
        fake::st.rooms = {65535, r.room};
        // Two Interrupt Processes in one pass: the keys go in once, after the data.
        fake::st.reads = {fake::bytes("a\xff\xf4"
                                      "bc\xff\xf4")};
        tntrdy(rec);
        EXPECT_EQ(fake::hex(input()), fake::hex(std::string("abc") + r.keys));
        // Nothing is written past the room (the read itself took the first 7 bytes).
        size_t from = r.room > 7 ? r.room : 7;
        // A mismatch here ends the whole test, not just this row, because ASSERT returns from the
        // test body.
        for (size_t i = from; i < 64; i++)
            ASSERT_EQ(base[i], '\xEE') << i;
        Log tail = fake::take();
        // Those five are iskopen, inroom, recv, incmit and iskclose. The read has 7 bytes, above
        // the limit for btuopl, so no such call stands between them and the bracket of the
        // keystrokes.
        tail.erase(tail.begin(), tail.begin() + 5); // the read's own bracket
        Log want = {"iskopen()", std::string("inroom(2)=") + std::to_string(r.room)};
        // Without room for the shortest sequence nothing is committed, but the bracket is still
        // opened and closed.
        if (!r.keys.empty()) want.push_back(std::string("incmit(2,") + fake::hex(r.keys) + ")");
        want.push_back("iskclose()");
        EXPECT_EQ(tail, want);
    }
}

TEST_F(Receive, NoInterruptNoKeystrokes) {
    gotip = 1; // left from an earlier pass
    fake::st.reads = {fake::bytes("abc")};
    tntrdy(rec);
    EXPECT_EQ(input(), "abc");
    // A second iskopen would be the bracket of the keystrokes, so one shows that the old flag was
    // cleared before the read.
    EXPECT_EQ(fake::calls("iskopen()").size(), 1u);
}

// The work after the pass, in order: btuopl, the keystrokes, the notice.
TEST_F(Receive, AfterThePass) {
    // Refusing the one reply leaves nothing to flush, which is why the expected log has no tcpsnd
    // and ends with the notice.
    fake::st.sndops = {0};
    fake::st.reads = {fake::bytes("\xff\xf4\xff\xfd\x18")};
    tntrdy(rec);
    Log log = fake::take();
    // The read holds two commands and no data, so its commit is empty, yet it still takes place.
    // The keystrokes then open a second bracket with a fresh question for room.
    Log want = {"iskopen()",
                "inroom(2)=65535",
                "recv(102,65535,0)",
                "sndop(2,FF FC 18)",
                "incmit(2,)",
                "iskclose()",
                "btuopl(2)",
                "iskopen()",
                "inroom(2)=65535",
                std::string("incmit(2,") + fake::hex(ipkeys()) + ")",
                "iskclose()",
                "setmbk(module)",
                "prfmsg(13,\"1 sends failed\")",
                "outprf(2,\"1 sends failed\")",
                "rstmbk()"};
    EXPECT_EQ(log, want);
    EXPECT_EQ(fake::st.blocks, Log{"host"});
}

// A pass that ends in a disconnection still puts in the keystrokes and tells
// of the failed sends.
TEST_F(Receive, AfterAPassThatEndedInReset) {
    fake::st.sndops = {0, 0};
    // The two negotiations and the interrupt come to 8 bytes and fill this room exactly; without
    // that the pass would end before meeting the reset.
    fake::st.rooms = {8};
    fake::st.reads = {fake::bytes("\xff\xf4\xff\xfd\x18\xff\xfd\x05"), fake::failure(10054)};
    tntrdy(rec);
    EXPECT_EQ(fake::calls("bbsdsc("), Log{"bbsdsc(2)"});
    EXPECT_EQ(input(), ipkeys());
    EXPECT_EQ(fake::calls("outprf("), Log{"outprf(2,\"2 sends failed\")"});
    // The reset left the count of the last read at 0, so the 8 bytes read before it do not matter
    // here.
    EXPECT_EQ(fake::calls("btuopl(").size(), 0u);
}

// A count left by admission's sends is cleared, never told.
TEST_F(Receive, EarlierFailuresAreNotTold) {
    // Three failures are pretended before the pass, which must reset the count at its start or the
    // notice would report them as its own.
    nsndfl = 3;
    fake::st.reads = {fake::bytes("abc")};
    tntrdy(rec);
    EXPECT_EQ(nsndfl, 0u);
    EXPECT_EQ(fake::calls("prfmsg(").size(), 0u);
}

// A pass that finds no room has read nothing: a count left from an earlier
// pass must not call btuopl.
TEST_F(Receive, NoRoomCountsAsNoBytes) {
    rdtact = 3;
    fake::st.rooms = {0};
    tntrdy(rec);
    EXPECT_EQ(rdtact, 0);
    EXPECT_EQ(fake::calls("recv(").size(), 0u);
    EXPECT_EQ(fake::calls("btuopl(").size(), 0u);
}

// Contract violations that the module guards against, met the same way in
// every build (sanitized and 32-bit included): never an abort, never a byte
// outside the records.
struct Guard {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture; what they change is
    // reached through globals and the record passed in.
    void (*run)(tcprec *rec);
    const char *only; // the calls looked at: log lines that begin with this
    Log calls;
    int32_t rdtact, overhead;
};

// A channel number outside the table or a missing table makes tntrdy return before it opens a
// bracket. When recv claims more than the 4 bytes of room, the commit is cut to 4 and the call
// goes on as after a full read. Where no address text is available, the notices print a question
// mark in its place.
const Guard guards[] = {
    {"receive on a channel below the table",
     [](tcprec *r) {
         usrnum = -1;
         tntrdy(r);
     },
     "",
     {},
     0,
     0},
    {"receive on a channel past the table",
     [](tcprec *r) {
         usrnum = 8;
         tntrdy(r);
     },
     "",
     {},
     0,
     0},
    {"receive without a table",
     [](tcprec *r) {
         tntinf = nullptr;
         tntrdy(r);
     },
     "",
     {},
     0,
     0},
    {"recv claims more than the room",
     [](tcprec *r) {
         fake::st.rooms = {4, 0};
         fake::st.reads = {fake::overcount("abcd", 3)};
         tnordt(r);
     },
     "",
     {"iskopen()", "inroom(2)=4", "recv(102,4,0)", "incmit(2,61 62 63 64)", "iskclose()",
      "iskopen()", "inroom(2)=0", "iskclose()"},
     0,
     0},
    {"overhead of a current channel outside the table",
     [](tcprec *) {
         tnoscb->option = 1;
         for (int ch : {-5, 8}) {
             tntunm = ch;
             ftsops(TNEDO, 1);
             ftsops(TNECMD, TNNOP);
         }
     },
     "",
     {},
     0,
     0},
    {"log-on line without address text",
     [](tcprec *) {
         fake::st.ntoanull = true;
         oldlon = loncdi;
         tntlon();
     },
     "shocst",
     {"shocst(\"USER LOGON VIA TELNET\",\"User-ID: Sysop, from ?\")"},
     0,
     0},
    {"non-SGA notice without address text",
     [](tcprec *r) {
         fake::st.ntoanull = true;
         fake::st.reads = {fake::bytes("\xff\xfe\x03")};
         tntrdy(r);
     },
     "shocst",
     {"shocst(\"TELNET SERVER - NON-SGA CLIENT\",\"Client at ? does not support SGA\")"},
     3,
     3},
};

TEST_F(Receive, DeclaredGuards) {
    for (const Guard &g : guards) {
        SCOPED_TRACE(g.what);
        fresh();
        // A row may leave usrnum, tntunm or tntinf unusable; the fresh() that opens the next row
        // has to restore them.
        g.run(rec);
        EXPECT_EQ(fake::calls(g.only), g.calls);
        EXPECT_EQ(rdtact, g.rdtact);
        int32_t overhead = 0;
        // Summed over the whole table, so overhead charged to a wrong channel is noticed as well
        // as overhead on this one.
        for (int ch = 0; ch < nterms; ch++)
            overhead += tcpipinf[ch].ovhcnt;
        EXPECT_EQ(overhead, g.overhead);
    }
}

} // namespace
