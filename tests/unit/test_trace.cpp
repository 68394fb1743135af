// Protocol trace and command sending: trace lines as exact texts, the
// overhead counts, and what tntsop hands to the TCP/IP service.
#include <string>
#include <vector>

#include "tests/unit/fixture.h"

namespace {

using Log = std::vector<std::string>;

const int CH = 3;  // tntunm: the received side traces and counts on it
const int XCH = 5; // tiptr's channel: the sending side sends and traces on it

// tiptr names another channel than tntunm, which an entry never does, so that
// each routine is seen to take its channel from the variable it should.
class Trace : public kxtest::AdmittedOn<CH> {
  protected:
    void SetUp() override {
        AdmittedOn<CH>::SetUp();
        tiptr = &tcpipinf[XCH];
    }
    int32_t ovh() const { return tcpipinf[CH].ovhcnt; }
};

std::string spr(const std::string &t) {
    return std::string("spr(\"") + t + "\")";
}
std::string line(const std::string &t) {
    return std::string("ftscope(5,\"") + t + "\")";
}

// One received event: the engine event, its argument, the block's option,
// the numeric names spr must make first, the line, and the wire bytes counted.
struct Event {
    int type, arg, option;
    Log names;
    const char *text;
    int32_t bytes;
};

const Event events[] = {
    {TNEWIL, 1, 3, {}, "RTNO  WILL SUPPRESS GO AHEAD", 3},
    {TNEWIL, 0, 1, {}, "RTNO  WONT ECHO", 3},
    {TNEDO, 1, 1, {}, "RTNO  DO   ECHO", 3},
    {TNEDO, 0, 0, {}, "RTNO  DONT BINARY", 3},
    {TNEWIL, 1, 25, {}, "RTNO  WILL END OF RECORD", 3},
    {TNEWIL, 1, 26, {"26"}, "RTNO  WILL 26", 3},
    {TNEDO, 1, 31, {"31"}, "RTNO  DO   31", 3},
    {TNEDO, 0, 255, {"255"}, "RTNO  DONT 255", 3},
    {TNECMD, 239, 0, {}, "RTNO  EOR", 2},
    {TNECMD, 240, 0, {}, "RTNO  SE", 2},
    {TNECMD, 242, 0, {}, "RTNO  DMARK", 2},
    {TNECMD, 246, 0, {}, "RTNO  AYT", 2},
    {TNECMD, 255, 0, {}, "RTNO  IAC", 2},
    {TNECMD, 238, 0, {"IAC 238"}, "RTNO  IAC 238", 2},
    {TNECMD, 0, 0, {"IAC 0"}, "RTNO  IAC 0", 2},
};

TEST_F(Trace, ReceivedEventsOnTheMonitoredChannel) {
    whomon = CH;
    for (const Event &e : events) {
        SCOPED_TRACE(e.text);
        tnoscb->option = static_cast<uint8_t>(e.option);
        int32_t before = ovh();
        EXPECT_EQ(ftsops(e.type, e.arg), -1);
        Log want;
        for (const std::string &n : e.names)
            want.push_back(spr(n));
        want.push_back(spr(e.text));
        want.push_back(line(e.text));
        EXPECT_EQ(fake::take(), want);
        EXPECT_EQ(ovh() - before, e.bytes);
    }
}

TEST_F(Trace, UnmonitoredChannelFormatsNothingButCounts) {
    whomon = CH + 1;
    int32_t total = 0;
    for (const Event &e : events) {
        tnoscb->option = static_cast<uint8_t>(e.option);
        EXPECT_EQ(ftsops(e.type, e.arg), -1);
        total += e.bytes;
    }
    tnoscb->sbcount = 4;
    EXPECT_EQ(ftsops(TNESUB, 0), -1);
    EXPECT_EQ(fake::take(), Log{});
    EXPECT_EQ(ovh(), total + 4 + 5);
    EXPECT_EQ(tcpipinf[CH + 1].ovhcnt, 0);
    EXPECT_EQ(tcpipinf[XCH].ovhcnt, 0);
}

TEST_F(Trace, RepliesAndOtherEventsAreNotCounted) {
    whomon = CH;
    EXPECT_EQ(ftsops(TNERPY, TNWILL), -1);
    EXPECT_EQ(ftsops(99, 1), -1);
    EXPECT_EQ(fake::take(), Log{});
    EXPECT_EQ(ovh(), 0);
}

TEST_F(Trace, SubNegotiationLineAndDataRecord) {
    whomon = CH;
    tnoscb->option = 24;
    tnoscb->sbcount = 7;
    memcpy(tnoscb->sbbuf, "\x00\x01\x02\xff\x41\x42\x43", 7);
    EXPECT_EQ(ftsops(TNESUB, 0), -1);
    const char *l = "RTNO  SB TERMINAL TYPE (7 bytes follow) SE";
    EXPECT_EQ(fake::take(), (Log{spr(l), line(l), "ftscope(1,00 01 02 FF 41 42 43)"}));
    EXPECT_EQ(ovh(), 12);

    tnoscb->option = 31;
    tnoscb->sbcount = 0;
    EXPECT_EQ(ftsops(TNESUB, 0), -1);
    l = "RTNO  SB 31 (0 bytes follow) SE";
    EXPECT_EQ(fake::take(), (Log{spr("31"), spr(l), line(l), "ftscope(1,)"}));
    EXPECT_EQ(ovh(), 12 + 5);

    // Another module's block, whose record gives more room than the head.
    struct {
        tnoctl ctl;
        uint8_t more[32];
    } big = {};
    tnoscb = &big.ctl;
    tnoini(40, tntcmd);
    std::string sb(20, 'x');
    memcpy(tnosbp(&big.ctl), sb.data(), sb.size());
    big.ctl.option = 24;
    big.ctl.sbcount = 20;
    EXPECT_EQ(ftsops(TNESUB, 0), -1);
    l = "RTNO  SB TERMINAL TYPE (20 bytes follow) SE";
    EXPECT_EQ(fake::take(), (Log{spr(l), line(l), "ftscope(1," + fake::hex(sb) + ")"}));
    EXPECT_EQ(ovh(), 12 + 5 + 25);
    tnoscb = &tntcur->ctl;
}

// Through the engine: a long sub-negotiation is counted as what was stored.
TEST_F(Trace, LongSubNegotiationCountsStoredBytes) {
    whomon = CH;
    std::string in = "\xff\xfa\x18";
    for (int i = 0; i < 20; i++)
        in += static_cast<char>('a' + i);
    in += "\xff\xf0";
    for (unsigned char b : in)
        tnohose(b);
    Log want = {spr("RTNO  SB TERMINAL TYPE (9 bytes follow) SE"),
                line("RTNO  SB TERMINAL TYPE (9 bytes follow) SE"),
                std::string("ftscope(1,") + fake::hex("abcdefghi") + ")"};
    EXPECT_EQ(fake::take(), want);
    EXPECT_EQ(ovh(), 14);
}

TEST_F(Trace, SentCommandLines) {
    whomon = XCH;
    tntsop(255, 254, 31);
    EXPECT_EQ(fake::take(),
              (Log{"sndop(5,FF FE 1F)", spr("31"), spr("XTNO  DONT 31"), line("XTNO  DONT 31")}));
    EXPECT_EQ(nsndfl, 0u);

    // Refused by the service: counted, and traced all the same.
    fake::st.sndops = {0};
    tntsop(255, 254, 31);
    EXPECT_EQ(fake::take(),
              (Log{"sndop(5,FF FE 1F)", spr("31"), spr("XTNO  DONT 31"), line("XTNO  DONT 31")}));
    EXPECT_EQ(nsndfl, 1u);

    // Only the low 8 bits are sent and named.
    tntsop(255 + 256, 507, 3);
    EXPECT_EQ(fake::take(), (Log{"sndop(5,FF FB 03)", spr("XTNO  WILL SUPPRESS GO AHEAD"),
                                 line("XTNO  WILL SUPPRESS GO AHEAD")}));

    // Two numeric names and the line: all three spr results in use at once.
    tntsop(255, 65, 300);
    EXPECT_EQ(fake::take(), (Log{"sndop(5,FF 41 2C)", spr("44"), spr("IAC 65"),
                                 spr("XTNO  IAC 65 44"), line("XTNO  IAC 65 44")}));
    EXPECT_EQ(fake::hex(tcpipinf[XCH].outbuf, tcpipinf[XCH].outcnt), "FF FE 1F FF FB 03 FF 41 2C");
    EXPECT_EQ(tcpipinf[CH].outcnt, 0);
    EXPECT_EQ(nsndfl, 1u);
    EXPECT_EQ(ovh(), 0);
}

TEST_F(Trace, SentCommandOnUnmonitoredChannel) {
    whomon = CH; // the current channel, but not the one the command goes to
    fake::st.sndops = {0};
    tntsop(255, 251, 1);
    EXPECT_EQ(fake::take(), Log{"sndop(5,FF FB 01)"});
    EXPECT_EQ(nsndfl, 1u);
}

// The channel library and the trace hear of the current channel; the urgent
// bytes go to the socket of tiptr's record.
TEST_F(Trace, UrgentAnswerLineWrittenWhetherOrNotSent) {
    whomon = CH;
    fake::st.sends = {-1};
    EXPECT_EQ(tntcmd(TNECMD, TNAO), 15);
    EXPECT_EQ(fake::take(),
              (Log{spr("RTNO  AO"), line("RTNO  AO"), "btuclo(3)", "btucli(3)", "btuolk(3,0)",
                   "send(105,FF F4 FF,1)", line("XOOB  <IAC IP> <IAC DM>")}));
}

TEST_F(Trace, NameTables) {
    EXPECT_STREQ(tntcmdlist[0], "EOR");
    EXPECT_STREQ(tntcmdlist[3], "DMARK");
    EXPECT_STREQ(tntcmdlist[14], "DO");
    EXPECT_STREQ(tntcmdlist[16], "IAC");
    EXPECT_STREQ(tntoptlist[3], "SUPPRESS GO AHEAD");
    EXPECT_STREQ(tntoptlist[20], "DATA ENTRY TERMINAL");
    EXPECT_STREQ(tntoptlist[25], "END OF RECORD");
}

} // namespace
