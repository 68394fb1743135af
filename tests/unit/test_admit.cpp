// Admission: turned-away calls get their configured text raw, bound calls are
// taken over and then refused with a farewell or admitted with the opening.
#include <string>
#include <vector>

#include "tests/unit/fixture.h"

namespace {

using Log = std::vector<std::string>;

int stray(int, int) {
    return -1;
}

class Admit : public kxtest::Started {
  protected:
    void SetUp() override {
        Started::SetUp();
        dirty();
        tntonl = 1;
        tntmax = 10;
        fake::take();
    }
    // Control blocks as a session that ended mid-command left them, not
    // Telnet sessions: admission must initialise what it takes over.
    void dirty() {
        memset(table, 0, sizeof table);
        for (tntchn &c : table) {
            c.ctl.state = TNSSBD;
            c.ctl.option = 24;
            c.ctl.handler = stray;
            c.ctl.sbsize = 3;
            c.ctl.sbcount = 2;
            c.ctl.optflags = 0xF0;
        }
    }
    // The service binds a call to channel ch before it calls the listener.
    // clskt is kept apart from the record's socket, so the one that is used
    // shows.
    void bind(int ch) {
        usrnum = ch;
        clskt = 600 + static_cast<wsksock>(ch);
    }
    void expectmodule() {
        EXPECT_EQ(fake::st.blocks.back(), "module");
        EXPECT_TRUE(fake::calls("rstmbk").empty());
    }
};

TEST_F(Admit, TurnedAwayCallGetsItsReasonsTextRaw) {
    const struct {
        int reason, entry;
        std::string sent;
    } cases[] = {{1, 14, "Refused (1), 32 lines"},
                 {2, 16, "Refused, 32 lines"},
                 {3, 15, "Refused (3), 32 lines"},
                 {7, 16, "Refused, 32 lines"}};
    for (auto &c : cases) {
        fake::st.wire.clear();
        tntunm = 77;
        tiptr = &tcpipinf[1];
        tntcur = &table[2];
        tnoscb = &table[5].ctl;
        ijreas = c.reason;
        tntincall(0);
        std::string fmt = fake::st.texts[c.entry];
        EXPECT_EQ(fake::take(),
                  (Log{"setmbk(module)", "clrprf()", "numcdi(\"TCP/IP\")",
                       "getasc(" + std::to_string(c.entry) + ")", "stpans(\"" + fmt + "\")",
                       "xlttxv(\"" + fmt + "\",1000)", "send(500," + fake::hex(c.sent) + ",0)"}))
            << c.reason;
        EXPECT_EQ(fake::st.wire[500], c.sent);
        EXPECT_EQ(tntunm, 77);
        EXPECT_EQ(tiptr, &tcpipinf[1]);
        EXPECT_EQ(tntcur, &table[2]);
        EXPECT_EQ(tnoscb, &table[5].ctl);
        expectmodule();
    }
    tntchn before[8];
    memcpy(before, table, sizeof table);
    dirty();
    EXPECT_EQ(memcmp(table, before, sizeof table), 0);
    for (int ch = 0; ch < nterms; ch++)
        EXPECT_EQ(tcpipinf[ch].skwrou, nullptr);
}

TEST_F(Admit, RefusalTextIsNeitherConvertedNorUnbounded) {
    ijreas = 2;
    fake::st.texts[16] = "\xff\r%d\r\n";
    tntincall(0);
    EXPECT_EQ(fake::st.wire[500], "\xff\r32\r\n");

    fake::st.wire.clear();
    fake::st.texts[16] = "%5000d";
    tntincall(0);
    EXPECT_EQ(fake::st.wire[500].size(), static_cast<size_t>(PRFSIZ - 1));
    EXPECT_EQ(prfbuf[PRFSIZ - 1], 0);
}

// The output slots already point at the transmit routines when the farewell
// is given, so it leaves converted like any other output.
struct Slots {
    static bool set;
    static void check(int) {
        const tcprec &r = tcpipinf[usrnum];
        set = r.skwrou == tntskw && r.dmvrou == tntdmv && r.mitrou == tntmit;
    }
};
bool Slots::set;

// Telnet disabled is told before a full house.
TEST_F(Admit, DisabledCallerIsTakenOverThenRefused) {
    tntonl = 0;
    tntmax = 0;
    bind(4);
    Slots::set = false;
    fake::st.onbyendl = Slots::check;
    tntincall(1);
    EXPECT_EQ(fake::take(), (Log{"setmbk(module)", "clrprf()", "byendl(17,\"Telnet is disabled\")",
                                 "rejinc(\"Telnet\",\"Telnet disabled\")"}));
    EXPECT_TRUE(Slots::set);
    EXPECT_EQ(usrptr->usrstt, -3);
    EXPECT_EQ(tntunm, 4);
    EXPECT_EQ(tiptr, &tcpipinf[4]);
    EXPECT_EQ(tntcur, &table[4]);
    EXPECT_EQ(tnoscb, &table[4].ctl);
    EXPECT_EQ(table[4].ctl.handler, tntcmd);
    EXPECT_EQ(table[4].ctl.sbsize, TNTSBSZ);
    EXPECT_EQ(table[4].ctl.optflags, 0u);
    EXPECT_EQ(table[4].ctl.state, TNSDAT);
    EXPECT_EQ(table[4].chflags, 0);
    EXPECT_EQ(tntdcnt(), 0);
    expectmodule();
}

TEST_F(Admit, CallerBeyondTheMaximumIsRefused) {
    const struct {
        int max, busy;
        bool admitted;
    } cases[] = {{2, 2, false}, {2, 1, true}, {0, 0, false}};
    for (auto &c : cases) {
        dirty();
        for (int ch = 0; ch < c.busy; ch++)
            table[ch].chflags = TNCTEL;
        tntmax = c.max;
        usrptr->usrstt = 0;
        bind(5);
        Slots::set = false;
        fake::st.onbyendl = Slots::check;
        fake::take();
        tntincall(1);
        std::string n = std::to_string(c.max);
        if (c.admitted) {
            EXPECT_EQ(fake::calls("bbscon"), Log{"bbscon(5)"});
            EXPECT_EQ(tntdcnt(), c.busy + 1);
            continue;
        }
        EXPECT_EQ(fake::take(), (Log{"setmbk(module)", "clrprf()",
                                     "byendl(18,\"All " + n + " Telnet lines busy\")",
                                     "spr(\"" + n + " Telneting in\")",
                                     "rejinc(\"Telnet\",\"" + n + " Telneting in\")"}))
            << c.max;
        EXPECT_TRUE(Slots::set);
        EXPECT_EQ(usrptr->usrstt, -3);
        EXPECT_EQ(table[5].chflags, 0);
        EXPECT_EQ(table[5].ctl.handler, tntcmd);
        EXPECT_EQ(tntdcnt(), c.busy);
    }
}

// The option bits and the Telnet flag are set last, after the host has the
// channel and the opening has gone out: at every call the record still shows
// the block as tnoini left it.
TEST_F(Admit, AdmittedCallerGetsTheOpening) {
    bind(3);
    Log seen;
    fake::st.onlog = [&](const std::string &l) {
        const tnoctl &c = table[3].ctl;
        seen.push_back(l + " " + std::to_string(c.optflags) + " " + std::to_string(c.state) + " " +
                       std::to_string(table[3].chflags));
    };
    tntincall(1);
    fake::st.onlog = nullptr;
    EXPECT_EQ(fake::take(), (Log{"setmbk(module)", "clrprf()", "bbscon(3)", "sktnfy(0,603,3,3)",
                                 "sndop(3,FF FB 03)", "sndop(3,FF FB 01)", "sndop(3,FF FB 00)",
                                 "sndop(3,FF FD 00)", "tcpsnd(3)"}));
    EXPECT_EQ(seen,
              (Log{"setmbk(module) 240 7 0", "clrprf() 240 7 0", "bbscon(3) 0 0 0",
                   "sktnfy(0,603,3,3) 0 0 0", "sndop(3,FF FB 03) 0 0 0", "sndop(3,FF FB 01) 0 0 0",
                   "sndop(3,FF FB 00) 0 0 0", "sndop(3,FF FD 00) 0 0 0", "tcpsnd(3) 0 0 0"}));
    EXPECT_EQ(fake::hex(fake::st.wire[103]), "FF FB 03 FF FB 01 FF FB 00 FF FD 00");
    EXPECT_EQ(fake::st.notify0[603], tntrdy);
    EXPECT_EQ(table[3].ctl.optflags, 7u);
    EXPECT_EQ(table[3].ctl.state, 0);
    EXPECT_EQ(table[3].chflags, TNCTEL);
    EXPECT_EQ(usrptr->usrstt, 0);
    EXPECT_EQ(tntdcnt(), 1);
    const tcprec &r = tcpipinf[3];
    EXPECT_EQ(r.skwrou, tntskw);
    EXPECT_EQ(r.dmvrou, tntdmv);
    EXPECT_EQ(r.mitrou, tntmit);
    expectmodule();
}

TEST_F(Admit, MonitoredAdmissionTracesTheOpening) {
    whomon = 6;
    bind(6);
    tntincall(1);
    EXPECT_EQ(fake::calls("ftscope"),
              (Log{"ftscope(5,\"XTNO  WILL SUPPRESS GO AHEAD\")", "ftscope(5,\"XTNO  WILL ECHO\")",
                   "ftscope(5,\"XTNO  WILL BINARY\")", "ftscope(5,\"XTNO  DO BINARY\")"}));
}

// Commands of the opening that the service does not take are only counted:
// the caller is admitted, traced and flagged all the same.
TEST_F(Admit, RefusedOpeningCommandsAreCountedNotFatal) {
    whomon = 2;
    bind(2);
    fake::st.sndops = {0, 1, 0, 1};
    tntincall(1);
    EXPECT_EQ(nsndfl, 2u);
    EXPECT_EQ(fake::calls("ftscope").size(), 4u);
    EXPECT_EQ(fake::hex(fake::st.wire[102]), "FF FB 01 FF FD 00");
    EXPECT_EQ(table[2].ctl.optflags, 7u);
    EXPECT_EQ(table[2].chflags, TNCTEL);
    EXPECT_EQ(tntdcnt(), 1);
}

} // namespace
