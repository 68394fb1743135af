// Start-up: settings read in order, table and scratch allocated, and the hooks
// and the listener only when Telnet is to be served; a second call is inert.
#include <cstddef>
#include <string>
#include <vector>

#include "tests/unit/fixture.h"

namespace {

using Log = std::vector<std::string>;

struct Vectors {
    hookrou rst, mdh, lon, dec, vln, hlg;
    static Vectors now() { return {hdlrst, module[0]->huprou, loncdi, decusr, vallon, hdlrlg}; }
    static Vectors saved() { return {oldrst, oldmdh, oldlon, olddec, oldvln, oldhlg}; }
    bool operator==(const Vectors &) const = default;
};

const Vectors hooks{tntrst, tntmdh, tntlon, tntdec, tntvln, tnthlg};

class Startup : public kxtest::Platform {};

TEST_F(Startup, ServesOnlyWhenWantedAndPresent) {
    const struct {
        const char *what;
        int onl, rej;
        bool mdf;
        int reg;
        bool wc;
        bool asks, serves, shown;
    } cases[] = {
        {"enabled", 1, 0, true, 1, false, true, true, true},
        {"enabled, second entry", 1, 1, true, 1, true, true, true, true},
        {"refusing only", 0, 1, true, 1, false, true, true, true},
        {"neither", 0, 0, true, 1, false, false, false, false},
        {"no presence file", 1, 0, false, 1, false, true, false, false},
        {"registration fails", 1, 0, true, 0, false, true, true, false},
    };
    for (auto &c : cases) {
        fake::reset(8);
        kxtest::reset_module();
        fake::st.numbers = {{5, c.onl}, {6, 4023},    {7, c.rej}, {8, 3},
                            {2, -7},    {3, -123456}, {9, 1}};
        fake::st.mdf = c.mdf;
        fake::st.regresult = c.reg;
        const Vectors host = Vectors::now();
        if (c.wc)
            initwc__keltntd();
        else
            init__keltntd();

        Log want{"init__tcpip()",
                 "opnmsg(\"keltntd.mcv\")",
                 "ynopt(5)",
                 "numopt(6,1,32767)",
                 "ynopt(7)",
                 "numopt(8,0,250)",
                 "numopt(2,-32767,32767)",
                 "lngopt(3,-2000000000,2000000000)",
                 "ynopt(9)",
                 "alczer(" + std::to_string(8 * sizeof(tntchn)) + ")",
                 "alcmem(1024)"};
        if (c.asks) want.push_back("isfile(\"keltntd.mdf\")");
        if (!c.serves) want.push_back("clsmsg(module)");
        if (c.serves) want.push_back("regtcpsvr(\"Telnet\",4023,5)");
        if (c.shown)
            want.push_back("shocst(\"KELPAX3: Telnet Daemon\",\"Listening On Port 4023\")");
        EXPECT_EQ(fake::take(), want) << c.what;

        EXPECT_EQ(inidon, 1);
        EXPECT_EQ(tntonl, c.onl);
        EXPECT_EQ(tntrej, c.rej);
        EXPECT_EQ(tntprt, 4023);
        EXPECT_EQ(tntmax, 3);
        EXPECT_EQ(tntsur, -7);
        EXPECT_EQ(tnttfc, -123456);
        EXPECT_EQ(tntaud, 1);
        ASSERT_NE(tntinf, nullptr);
        ASSERT_NE(tntxbf, nullptr);
        EXPECT_EQ(tntdcnt(), 0);
        if (c.serves) {
            EXPECT_TRUE(Vectors::now() == hooks) << c.what;
            EXPECT_TRUE(Vectors::saved() == host) << c.what;
            EXPECT_EQ(fake::st.admit, tntincall);
        } else {
            EXPECT_TRUE(Vectors::now() == host) << c.what;
            EXPECT_TRUE(Vectors::saved() == Vectors{}) << c.what;
            EXPECT_EQ(fake::st.admit, nullptr);
        }

        // Either entry again: nothing is read, hooked or registered twice.
        const Vectors after = Vectors::now();
        tntchn *table = tntinf;
        init__keltntd();
        initwc__keltntd();
        EXPECT_TRUE(fake::take().empty()) << c.what;
        EXPECT_TRUE(Vectors::now() == after);
        EXPECT_TRUE(Vectors::saved() == (c.serves ? host : Vectors{}));
        EXPECT_EQ(tntinf, table);
    }
}

// A caller can arrive as soon as the listener exists: every hook and the
// table must already be in place when it is registered.
bool readyatregister;
void atregister() {
    readyatregister = Vectors::now() == hooks && tntinf != nullptr && tntxbf != nullptr;
}

TEST_F(Startup, ListenerIsRegisteredAfterTheHooks) {
    readyatregister = false;
    fake::st.onregister = atregister;
    init__keltntd();
    EXPECT_EQ(fake::calls("regtcpsvr").size(), 1u);
    EXPECT_TRUE(readyatregister);
}

// The six vectors are plain host variables; their order of installation shows
// only on a host where two of them share storage. Here the routine slot of
// the module table is made one of the five vectors in turn: it is hooked
// second, after hdlrst and before the others.
TEST_F(Startup, HooksAreInstalledInOrder) {
    const struct {
        const char *name;
        hookrou *vector, *saved;
        bool slotfirst; // the slot is hooked before this vector
        hookrou own;
    } cases[] = {
        {"hdlrst", &hdlrst, &oldrst, false, tntrst}, {"loncdi", &loncdi, &oldlon, true, tntlon},
        {"decusr", &decusr, &olddec, true, tntdec},  {"vallon", &vallon, &oldvln, true, tntvln},
        {"hdlrlg", &hdlrlg, &oldhlg, true, tnthlg},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset(8);
        kxtest::reset_module();
        const hookrou host = *c.vector;
        // A module record laid over the vector, so that its slot is the vector.
        modrec *over = reinterpret_cast<modrec *>(reinterpret_cast<char *>(c.vector) -
                                                  offsetof(modrec, huprou));
        modrec *table[2] = {over, nullptr};
        module = table;
        init__keltntd();
        module = nullptr;
        if (c.slotfirst) {
            EXPECT_EQ(oldmdh, host);
            EXPECT_EQ(*c.saved, tntmdh);
            EXPECT_EQ(*c.vector, c.own);
        } else {
            EXPECT_EQ(*c.saved, host);
            EXPECT_EQ(oldmdh, c.own);
            EXPECT_EQ(*c.vector, tntmdh);
        }
    }
}

} // namespace
