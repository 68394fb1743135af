// Test fixture: a fresh fake platform and a module in its load state, with a
// check in teardown that every bracket was closed and used properly.
#ifndef TESTS_UNIT_FIXTURE_H
#define TESTS_UNIT_FIXTURE_H

#include <gtest/gtest.h>
#include <cstring>

#include "daemon/state.h"
#include "tests/fake/fake.h"

namespace kxtest {

// Every module variable back to zero, as when the module is loaded.
inline void reset_module() {
    tntinf = nullptr;
    tntunm = 0;
    tiptr = nullptr;
    rdtact = 0;
    tntonl = 0;
    tntrej = 0;
    tnoscb = nullptr;
    tntcur = nullptr;
    nsndfl = 0;
    gotip = 0;
    tntopn = 0;
    tntxbf = nullptr;
    tntmbk = nullptr;
    tntmax = tntsur = tnttfc = tntprt = 0;
    tntaud = 0;
    oldrst = oldmdh = oldlon = olddec = oldvln = oldhlg = nullptr;
    inidon = 0;
}

class Platform : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset(8);
        reset_module();
    }
    void TearDown() override {
        EXPECT_EQ(fake::st.brackets, 0) << "iskopen without iskclose";
        EXPECT_EQ(fake::st.cdi, 0) << "__allow_cdi_interrupts without restore";
        EXPECT_EQ(fake::st.violations, 0) << "input buffer used outside its bracket";
    }
};

// The channel table and the module's message block as start-up leaves them.
class Started : public Platform {
  protected:
    tntchn table[8];

    void SetUp() override {
        Platform::SetUp();
        memset(table, 0, sizeof table);
        tntinf = table;
        tntmbk = opnmsg("keltntd.mcv");
    }
};

// Channel ch in the state admission leaves (optflags ECHO, both BINARY bits,
// the Telnet flag), made current as the receive path makes it.
template <int ch> class AdmittedOn : public Started {
  protected:
    tcprec *rec = nullptr;

    void SetUp() override {
        Started::SetUp();
        usrnum = ch;
        tntcur = &tntinf[ch];
        tnoscb = &tntcur->ctl;
        tnoini(10, tntcmd);
        tntunm = ch;
        tiptr = rec = &tcpipinf[ch];
        tnoscb->optflags = TNFECHO | TNFXBIN | TNFRBIN;
        tntcur->chflags = TNCTEL;
        fake::take();
    }
};

} // namespace kxtest

#endif
