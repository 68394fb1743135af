// The host's text routines: bounded prepared output, the rotating spr
// buffers, ANSI stripping, cutting formats to a size, byte scanning.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <string>

#include "host/core/core.h"

namespace {

// The numbers are the "no" values in the file written below and the first argument of prfmsg().
// The letters follow the conversions in each text: "s" for "%s", "du" for "%d/%u".
const kx::Entry ents[] = {
    {1, "LONG", 't', "s", 0, 0},
    {2, "NUMS", 't', "du", 0, 0},
};

// A block of two texts, loaded straight into the selected block.
void textblock(const std::string &longtext) {
    kx::schema("h.mcv", ents, std::size(ents));
    core::resetblocks();
    std::string dir = ::testing::TempDir() + "kxhost";
    mkdir(dir.c_str(), 0700);
    FILE *f = fopen((dir + "/h.mcv").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "[LONG]\nno = 1\nvalue = \"%s%%s\"\n[NUMS]\nno = 2\nvalue = \"%%d/%%u\"\n",
            longtext.c_str());
    fclose(f);
    core::setconfdir(dir);
    opnmsg("h.mcv");
    core::setconfdir("");
}

// Each "%d/%u" goes in behind the last, so "-5/7" and "1/2" read "-5/71/2". The ten long texts add
// 1002 bytes each, 10027 in all, which must reach PRFSIZ - 1 for the checks on a full buffer to
// mean anything.
TEST(Prepared, AppendsAndNeverPassesPrfsiz) {
    textblock(std::string(1000, 'x'));
    clrprf();
    prfmsg(2, -5, 7u);
    prfmsg(2, 1, 2u);
    EXPECT_STREQ(prfbuf, "-5/71/2");
    for (int i = 0; i < 10; i++)
        prfmsg(1, "yy");
    EXPECT_EQ(strlen(prfbuf), static_cast<size_t>(PRFSIZ - 1));
    prfmsg(2, 3, 4u); // a full buffer takes nothing more
    EXPECT_EQ(strlen(prfbuf), static_cast<size_t>(PRFSIZ - 1));
    clrprf();
    EXPECT_STREQ(prfbuf, "");
}

TEST(Spr, ThreeResultsInARowStayIntact) {
    char *a = spr("%u", 31u);
    char *b = spr("IAC %u", 65u);
    // Formats from two earlier results into a third, so the buffer handed out here must be neither
    // of those still being read.
    char *c = spr("XTNO  %s %s", b, a);
    EXPECT_STREQ(c, "XTNO  IAC 65 31");
    EXPECT_STREQ(a, "31");
    EXPECT_STREQ(b, "IAC 65");
    std::string huge(5000, 'z');
    EXPECT_EQ(strlen(spr("%s", huge.c_str())), 1023u);
}

TEST(Stpans, DropsEscapeSequences) {
    const std::pair<const char *, const char *> cases[] = {
        {"plain %d\r\n", "plain %d\r\n"},
        {"\x1b[1;31mred\x1b[0m %d", "red %d"},
        {"\x1b"
         "cReset",
         "Reset"},
        {"a\x1b[", "a"},
        {"b\x1b", "b"},
        {"\x1b[?25lhidden cursor", "hidden cursor"},
    };
    for (auto &[in, out] : cases)
        EXPECT_STREQ(stpans(const_cast<char *>(in)), out) << in;
}

// The size counts the closing NUL: "ab%-5d" is 6 bytes and needs 7. A unit that does not fit is
// dropped whole, so "100%%" at 5 gives "100", not "100%".
TEST(Xlttxv, CutsBetweenWholeUnitsWithinTheSize) {
    struct Case {
        const char *in;
        int max;
        const char *out;
    } cases[] = {
        {"Busy: %d lines\r\n", 100, "Busy: %d lines\r\n"},
        {"abc%d", 5, "abc"}, // "%d" would end at 5 bytes, past max - 1
        {"abc%d", 6, "abc%d"},
        {"ab%-5dx", 6, "ab"}, // never half a conversion
        {"ab%-5dx", 7, "ab%-5d"},
        {"abc\r\n", 5, "abc"}, // never a CR without its LF
        {"100%%", 5, "100"},
        {"x", 0, ""},
    };
    for (const Case &c : cases) {
        // xlttxv() takes a writable pointer, so it gets a copy and not the literal.
        std::string in = c.in;
        EXPECT_STREQ(xlttxv(in.data(), c.max), c.out) << c.in << " " << c.max;
    }
    std::string big(PRFSIZ * 2, 'a');
    EXPECT_EQ(strlen(xlttxv(big.data(), mxmssz)), static_cast<size_t>(mxmssz - 1));
    EXPECT_LT(mxmssz, PRFSIZ);
}

// With no match the result is the length itself, 4 for 'z'. The byte \xff is negative where char
// is signed, yet it must match 255.
TEST(Scanch, CountsBytesBeforeTheFirstMatch) {
    const char d[] = {'a', '\xff', 'b', '\xff'};
    EXPECT_EQ(scanch(d, 255, 4), 1);
    EXPECT_EQ(scanch(d + 2, 255, 1), 1);
    EXPECT_EQ(scanch(d, 'z', 4), 4);
    EXPECT_EQ(scanch(d, 255, 0), 0);
    EXPECT_TRUE(sameas("telnet", "Telnet"));
    EXPECT_FALSE(sameas("Telnet", "Telnet2"));
    EXPECT_FALSE(sameas(nullptr, "Telnet"));
}

TEST(Numcdi, EveryChannelIsReachedOverTcpIp) {
    nterms = 5;
    EXPECT_EQ(numcdi("TCP/IP"), 5);
    EXPECT_EQ(numcdi("X.25"), 0);
    // nterms outlives this test, so it goes back to 0 for the others.
    nterms = 0;
}

} // namespace
