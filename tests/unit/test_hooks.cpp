// Host hooks: reset, log-on key check and console line, credit surcharge and
// traffic settlement, each followed or preceded by the routine it replaced.
#include <string>
#include <vector>

#include "tests/unit/fixture.h"

namespace {

using Log = std::vector<std::string>;

const int CH = 3;  // usrnum: the channel of every hook but the credit deduction
// Must differ from CH: only DCH is marked as Telnet in the surcharge test, so a deduction hook
// that looked up usrnum instead of decusn would add nothing and fail there.
const int DCH = 5; // decusn: the channel of the credit deduction

class Hooks : public kxtest::Started {
  protected:
    void SetUp() override {
        // The base set-up has to come first, since the lines below copy the host's routine
        // pointers and then set the channel numbers over whatever it left.
        Started::SetUp();
        // The host's routines as start-up would have saved them.
        oldrst = hdlrst;
        oldmdh = module[0]->huprou;
        oldlon = loncdi;
        olddec = decusr;
        oldvln = vallon;
        oldhlg = hdlrlg;
        usrnum = CH;
        decusn = DCH;
        // Drops what set-up logged, so each test compares the log from its own first call.
        fake::take();
    }
    void telnet(int ch) { table[ch].chflags = TNCTEL; }
};

TEST_F(Hooks, ResetClearsOnlyTheChannelsRecord) {
    // 0 and 7 are the ends of the eight-record table; 8, -1 and 1000 lie outside it, where the
    // saved routine must still run and no record may change.
    for (int ch : {CH, 0, 7, 8, -1, 1000}) {
        // A nonzero fill makes both a missed clear and a stray write visible in the comparisons
        // below.
        memset(table, 0x5A, sizeof table);
        tntchn before[8];
        memcpy(before, table, sizeof table);
        usrnum = ch;
        fake::st.hookres["hdlrst"] = 42;
        // The saved routine runs on a record already cleared.
        bool cleared = false;
        // Runs while the saved routine is being logged, so it samples the record at that moment;
        // checking only after tntrst returned could not tell whether the clear came before or
        // after the call.
        fake::st.onlog = [&](const std::string &) {
            const tntchn zero = {};
            cleared = ch < 0 || ch >= 8 || memcmp(&table[ch], &zero, sizeof zero) == 0;
        };
        EXPECT_EQ(tntrst(), 42) << ch;
        // The callback holds references to this iteration's locals and must not outlive them.
        fake::st.onlog = nullptr;
        EXPECT_TRUE(cleared) << ch;
        EXPECT_EQ(fake::take(), Log{"hdlrst()"});
        for (int i = 0; i < 8; i++) {
            const tntchn zero = {};
            const tntchn &want = i == ch ? zero : before[i];
            EXPECT_EQ(memcmp(&table[i], &want, sizeof want), 0) << ch << " record " << i;
        }
    }
    // A reset Telnet channel no longer settles or counts.
    memset(table, 0, sizeof table);
    for (auto &t : table)
        t.chflags = TNCTEL;
    usrnum = CH;
    tntrst();
    fake::take();
    tnthlg();
    EXPECT_EQ(fake::take(), Log{"hdlrlg()"});
    // All eight records were flagged and one was reset, which leaves seven.
    EXPECT_EQ(tntdcnt(), 7);
}

TEST_F(Hooks, MissingSavedRoutineGivesZero) {
    telnet(CH);
    // With no log-on validator the result is already a refusal, so the key is never asked for even
    // though the channel is Telnet.
    oldrst = oldmdh = oldlon = olddec = oldvln = oldhlg = nullptr;
    EXPECT_EQ(tntmdh(), 0);
    EXPECT_EQ(tntlon(), 0);
    EXPECT_EQ(tntdec(), 0);
    EXPECT_EQ(tntvln(), 0); // nobody validated the log-on: refused
    EXPECT_EQ(tnthlg(), 0);
    EXPECT_EQ(tntrst(), 0);
    EXPECT_TRUE(fake::calls("hasmkey").empty());
}

int seencost;
// Keeps the cost as the saved routine sees it, which proves that the share is added before the
// call and not after it.
int recdec() {
    seencost = deccst;
    return 5;
}

// Share i, taken from the low two bits of deccnt, equals (sur + 3 - i) / 4 rounded down, so any
// four consecutive deductions add up to the surcharge exactly. For 5 the quotients 8/4, 7/4, 6/4
// and 5/4 give 2, 1, 1, 1; for -5 they are -2/4, -3/4, -4/4 and -5/4, giving -1, -1, -1, -2.
TEST_F(Hooks, SurchargeSpreadsOverFourDeductions) {
    const struct {
        int sur;
        int shares[4];
    } cases[] = {
        {0, {0, 0, 0, 0}},
        {1, {1, 0, 0, 0}},
        {3, {1, 1, 1, 0}},
        {5, {2, 1, 1, 1}},
        {7, {2, 2, 2, 1}},
        {-1, {0, 0, 0, -1}},
        {-3, {0, -1, -1, -1}},
        {-5, {-1, -1, -1, -2}},
        {32767, {8192, 8192, 8192, 8191}},
        {-32767, {-8191, -8192, -8192, -8192}},
    };
    telnet(DCH);
    olddec = recdec;
    for (auto &c : cases) {
        tntsur = c.sur;
        // Each base is a multiple of 4, so i is the share's index. The base -4 covers negative
        // counts, where a plain remainder would be negative too, and the last base ends exactly at
        // the largest int.
        for (int base : {8, 4, -4, 0x7FFFFFFC}) {
            int total = 0;
            for (int i = 0; i < 4; i++) {
                decusp->deccnt = base + i;
                deccst = 100;
                EXPECT_EQ(tntdec(), 5);
                EXPECT_EQ(seencost, 100 + c.shares[i]) << c.sur << " deccnt " << base + i;
                EXPECT_EQ(deccst, seencost);
                total += deccst - 100;
            }
            EXPECT_EQ(total, c.sur);
        }
    }
}

TEST_F(Hooks, NoSurchargeOffTelnet) {
    // A surcharge of 7 has a nonzero share at every count, so an unchanged cost cannot be a matter
    // of which deduction it was.
    tntsur = 7;
    telnet(CH); // usrnum's channel: not the one charged
    for (int ch : {DCH, -1, 8}) {
        decusn = ch;
        deccst = 10;
        fake::st.hookres["decusr"] = 3;
        EXPECT_EQ(tntdec(), 3);
        EXPECT_EQ(deccst, 10);
        EXPECT_EQ(fake::take(), Log{"decusr()"});
    }
}

// The saved validator runs first and its refusal stands without a key check. 0x10000 is nonzero
// but has its low 16 bits clear: it comes back unchanged and the key is not consulted, while
// 0x20001 does lead to the check and becomes 0 when the key is missing.
TEST_F(Hooks, LogonOverTelnetNeedsTheKey) {
    const struct {
        int saved;
        bool tel;
        int key;
        int result;
        Log log;
    } cases[] = {
        {0, true, 1, 0, {"vallon()"}},
        {0x10000, true, 0, 0x10000, {"vallon()"}},
        {1, false, 0, 1, {"vallon()"}},
        {1, true, 1, 1, {"vallon()", "setmbk(module)", "hasmkey(1)", "rstmbk()"}},
        {0x20001,
         true,
         0,
         0,
         {"vallon()", "setmbk(module)", "hasmkey(1)", "prfmsg(19,\"No Telnet key\")", "rstmbk()"}},
    };
    for (auto &c : cases) {
        table[CH].chflags = c.tel ? TNCTEL : 0;
        fake::st.hookres["vallon"] = c.saved;
        fake::st.keyheld = c.key;
        EXPECT_EQ(tntvln(), c.result) << c.saved;
        EXPECT_EQ(fake::take(), c.log) << c.saved;
        // The message block set for the key check has to be restored on the refusing path as well
        // as the granting one.
        EXPECT_EQ(fake::st.blocks.size(), 1u);
    }
}

TEST_F(Hooks, LogonThroughTheListenerIsAnnounced) {
    // Static because a pointer to it is stored in tcpipinf, which is not local to this test.
    static srvrec other{"FTP", nullptr, 5};
    fake::st.hookres["loncdi"] = 9;
    table[CH].chflags = 0; // not consulted: the channel's server decides
    EXPECT_EQ(tntlon(), 9);
    EXPECT_EQ(
        fake::take(),
        (Log{"sameas(\"Telnet\",\"Telnet\")", "inet_ntoa(10.0.0.3)",
             "shocst(\"USER LOGON VIA TELNET\",\"User-ID: Sysop, from 10.0.0.3\")", "loncdi()"}));

    // The ID fills its whole field, so the console line must be bounded by the field's size and
    // not by a terminator.
    memset(usaptr->userid, 'U', sizeof usaptr->userid); // no terminating NUL
    tntlon();
    EXPECT_EQ(fake::calls("shocst"),
              Log{"shocst(\"USER LOGON VIA TELNET\",\"User-ID: " +
                  std::string(sizeof usaptr->userid, 'U') + ", from 10.0.0.3\")"});

    tcpipinf[CH].server = &other;
    fake::take();
    tntlon();
    EXPECT_EQ(fake::take(), (Log{"sameas(\"FTP\",\"Telnet\")", "loncdi()"}));
    // With no server there is no name to compare, so only the saved routine may be called.
    tcpipinf[CH].server = nullptr;
    tntlon();
    EXPECT_EQ(fake::take(), Log{"loncdi()"});
}

// The delta is traffic plus overhead minus what was already billed, in 32-bit wrapping arithmetic:
// 1000 + 24 - 1500 gives -476, and INT32_MAX + 1 gives INT32_MIN. It is charged only when mark is
// below usrmrk as unsigned numbers, so 0xFFFFFFFF against 1 is not charged, though a signed
// comparison would charge it.
TEST_F(Hooks, SettlementChargesTrafficSinceTheLast) {
    const struct {
        uint32_t mark, usrmrk;
        uint8_t aud;
        int32_t traffic, ovh, billed;
        bool charged;
        int32_t delta;
    } cases[] = {
        {1, 2, 1, 1000, 24, 0, true, 1024},          {1, 2, 0, 1000, 24, 0, true, 1024},
        {5, 5, 1, 1000, 24, 0, false, 1024},         {0xFFFFFFFFu, 1, 1, 10, 0, 0, false, 10},
        {1, 0xFFFFFFFFu, 1, 10, 0, 0, true, 10},     {0, 1, 1, 1000, 24, 1500, true, -476},
        {0, 1, 1, INT32_MAX, 1, 0, true, INT32_MIN},
    };
    tnttfc = 250;
    // Both hang-up hooks must settle identically and differ only in the saved routine they end
    // with.
    for (bool modhup : {false, true}) {
        for (auto &c : cases) {
            memset(table, 0, sizeof table);
            telnet(CH);
            table[CH].billed = c.billed;
            tcpipinf[CH].mark = c.mark;
            tcpipinf[CH].ovhcnt = c.ovh;
            usrptr->usrmrk = c.usrmrk;
            tntaud = c.aud;
            fake::st.traffic = c.traffic;
            fake::st.hookres[modhup ? "modhup" : "hdlrlg"] = 17;
            EXPECT_EQ(modhup ? tntmdh() : tnthlg(), 17);
            Log want{"bturep(3,0)"};
            std::string d = std::to_string(c.delta);
            if (c.charged) {
                want.push_back("tfcchg(" + d + ",250)");
                if (c.aud) want.push_back("audtcptfc(\"TELNET SERVER SESSION ENDED\"," + d + ")");
            }
            want.push_back(modhup ? "modhup()" : "hdlrlg()");
            EXPECT_EQ(fake::take(), want) << c.mark << " " << c.usrmrk;
            // The billed total moves forward even when nothing was charged, so uncharged traffic
            // is not picked up by a later settlement. The sum is done unsigned because the
            // INT32_MAX row would overflow a signed one.
            EXPECT_EQ(table[CH].billed, static_cast<int32_t>(static_cast<uint32_t>(c.traffic) +
                                                             static_cast<uint32_t>(c.ovh)));
        }
    }
}

TEST_F(Hooks, SecondSettlementChargesOnlyWhatCameSince) {
    telnet(CH);
    tntaud = 1;
    tnttfc = 3;
    usrptr->usrmrk = 1;
    fake::st.traffic = 300;
    tnthlg();
    fake::take();
    tnthlg();
    // A delta of zero is still charged and audited; nothing suppresses the second pair of calls.
    EXPECT_EQ(fake::take(), (Log{"bturep(3,0)", "tfcchg(0,3)",
                                 "audtcptfc(\"TELNET SERVER SESSION ENDED\",0)", "hdlrlg()"}));
    fake::st.traffic = 340;
    tcpipinf[CH].ovhcnt = 6;
    tntmdh();
    // 340 + 6 - 300 already billed leaves 46.
    EXPECT_EQ(fake::calls("tfcchg"), Log{"tfcchg(46,3)"});

    // Without the Telnet flag the traffic is not even read: no bturep call appears.
    table[CH].chflags = 0;
    fake::take();
    tnthlg();
    EXPECT_EQ(fake::take(), Log{"hdlrlg()"});
}

} // namespace
