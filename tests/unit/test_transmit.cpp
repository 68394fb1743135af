// Transmit path: the output window, the data-moved conversion and the block
// transmit with its direct and buffered paths, on the recording platform.
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/fixture.h"

namespace {

using namespace std::string_literals;

const int CH = 3;

class Transmit : public kxtest::Platform {
  protected:
    tntchn table[8];
    std::vector<char> scratch;
    tcprec *rec = nullptr;

    void SetUp() override {
        Platform::SetUp();
        ready();
    }
    // The table and scratch as start-up leaves them, on a freshly reset platform.
    void ready() {
        memset(table, 0, sizeof table);
        scratch.assign(TNTXBSZ, static_cast<char>(0xA5));
        tntinf = table;
        tntxbf = scratch.data();
        rec = &tcpipinf[CH];
    }
    void binary(bool on) { table[CH].ctl.optflags = on ? TNFXBIN : 0; }
    void wait(const std::string &s) {
        memcpy(rec->outbuf, s.data(), s.size());
        rec->outcnt = static_cast<int32_t>(s.size());
    }
    std::string waiting() const {
        return std::string(rec->outbuf, static_cast<size_t>(rec->outcnt));
    }
    std::string wire() { return fake::st.wire[rec->socket]; }
    int mit(const std::string &s) { return tntmit(rec, s.data(), static_cast<uint16_t>(s.size())); }
    // The host's side of the window: write what it may, then report it.
    void host(const std::string &s) {
        int win = tntskw(rec);
        ASSERT_LE(static_cast<int>(s.size()), win);
        memcpy(rec->wrtptr, s.data(), s.size());
        tntdmv(rec, static_cast<uint16_t>(s.size()));
    }
};

// What a receiver that knows the mode expects for a whole block.
std::string encode(const std::string &b, bool text) {
    std::string out;
    for (size_t i = 0; i < b.size(); i++) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        out += static_cast<char>(c);
        if (c == 255) out += '\xff';
        if (text && c == 13 && (i + 1 == b.size() || b[i + 1] != 10)) out += '\0';
    }
    return out;
}

// The receive side: IAC IAC is one 255, and in text mode the NUL after CR goes.
// Returns false for a stream that is not plain Telnet data.
bool decode(const std::string &w, bool text, std::string *out) {
    out->clear();
    for (size_t i = 0; i < w.size(); i++) {
        unsigned char c = static_cast<unsigned char>(w[i]);
        if (c == 255) {
            if (i + 1 == w.size() || static_cast<unsigned char>(w[i + 1]) != 255) return false;
            i++;
        } else if (text && c == 13) {
            if (i + 1 == w.size() || (w[i + 1] != 0 && w[i + 1] != 10)) return false;
            if (w[i + 1] == 0) i++;
        }
        *out += static_cast<char>(c);
    }
    return true;
}

// The window is lent from outbas, which the platform may point elsewhere than
// the record's own outbuf.
TEST_F(Transmit, WindowIsWhatFitsConverted) {
    const struct {
        int outcnt, win;
    } cases[] = {{0, 64}, {10, 54}, {63, 1}, {64, 0}, {100, 0}, {128, 0}};
    char elsewhere[TCPOUTSZ];
    for (char *base : {rec->outbuf, elsewhere}) {
        rec->outbas = base;
        for (auto &c : cases) {
            rec->outcnt = c.outcnt;
            rec->wrtsiz = 0;
            fake::take();
            EXPECT_EQ(tntskw(rec), c.win) << c.outcnt;
            EXPECT_EQ(rec->wrtsiz, 64);
            EXPECT_EQ(rec->wrtptr, base + c.outcnt);
            EXPECT_EQ(fake::take(), (std::vector<std::string>{"__allow_cdi_interrupts()",
                                                              "__restore_cdi_interrupts()"}));
        }
    }
    rec->outbas = rec->outbuf;
}

TEST_F(Transmit, DataMovedIsConvertedBySendMode) {
    const struct {
        bool bin;
        std::string written, waits;
    } cases[] = {
        {false, "A\rB", "A\r\0B"s},
        {false, "\r\n", "\r\n"},
        {false, "A\r", "A\r\0"s},
        {false, "\r\rx", "\r\0\r\0x"s},
        {true, "A\rB", "A\rB"},
        {false, "a\xff", "a\xff\xff"},
        {true, "\xff\xff", "\xff\xff\xff\xff"},
        {false, "", ""},
    };
    for (auto &c : cases) {
        rec->outcnt = 0;
        binary(c.bin);
        fake::st.tcpsndtake = {0};
        fake::take();
        host(c.written);
        EXPECT_EQ(waiting(), c.waits) << fake::hex(c.written);
        EXPECT_EQ(fake::take(), (std::vector<std::string>{"__allow_cdi_interrupts()",
                                                          "__restore_cdi_interrupts()",
                                                          "__allow_cdi_interrupts()", "tcpsnd(3)",
                                                          "__restore_cdi_interrupts()"}));
    }
}

// Every byte written into a full window can double and still fits: the
// conversion never reaches past outbuf, whatever was waiting.
TEST_F(Transmit, FullWindowOfDoublingBytesFits) {
    for (int before : {0, 1, 33, 63, 64}) {
        for (bool bin : {false, true}) {
            binary(bin);
            wait(std::string(static_cast<size_t>(before), 'w'));
            fake::st.tcpsndtake = {0};
            int win = TNTWIN - before;
            std::string in, out;
            for (int i = 0; i < win; i++) {
                bool cr = !bin && i % 2;
                in += cr ? '\r' : '\xff';
                out += cr ? "\r\0"s : "\xff\xff"s;
            }
            host(in);
            EXPECT_EQ(waiting(), std::string(static_cast<size_t>(before), 'w') + out);
            EXPECT_LE(rec->outcnt, TCPOUTSZ);
        }
    }
}

// The window protocol broken by the host: a count beyond the lent window, or
// bytes written where tntskw lent none (outcnt changed in between). What lies
// outside the window is not taken, and the channel's failure is reported. A
// window lent at an outbas of the platform's own is taken where it was lent.
TEST_F(Transmit, DataMovedOutsideTheWindowIsReported) {
    char elsewhere[TCPOUTSZ];
    const std::string w40(40, 'w');
    const struct {
        const char *what;
        bool moved;  // outbas points elsewhere than outbuf
        int drained; // bytes the service sends between tntskw and tntdmv
        std::string written;
        int claimed;
        std::string waits; // from outbas
        bool reported;
    } cases[] = {
        {"count beyond the window", false, 0, std::string(24, '\xff'), 60000,
         w40 + std::string(48, '\xff'), true},
        {"count one past the window", false, 0, std::string(25, '\xff'), 25,
         w40 + std::string(48, '\xff'), true},
        {"outcnt changed in between", false, 10, "abc", 3, std::string(30, 'w'), true},
        {"nothing written, outcnt changed", false, 10, "", 0, std::string(30, 'w'), false},
        {"window at an outbas of its own", true, 0, "a\xff", 2, w40 + "a\xff\xff", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset(8);
        ready();
        binary(true);
        wait(w40);
        memcpy(elsewhere, rec->outbuf, sizeof elsewhere);
        if (c.moved) rec->outbas = elsewhere;
        tntskw(rec);
        memcpy(rec->wrtptr, c.written.data(), c.written.size());
        if (c.drained) {
            fake::st.tcpsndtake = {c.drained};
            tcpsnd(rec);
        }
        fake::st.tcpsndtake = {0};
        fake::take();
        tntdmv(rec, static_cast<uint16_t>(c.claimed));
        EXPECT_EQ(std::string(rec->outbas, static_cast<size_t>(rec->outcnt)), c.waits);
        EXPECT_EQ(fake::calls("svrfail"), c.reported
                                              ? std::vector<std::string>{"svrfail(3,\"SEND\",99)"}
                                              : std::vector<std::string>{});
        EXPECT_EQ(fake::calls("tcpsnd").size(), 1u);
    }
}

TEST_F(Transmit, CorruptCountTouchesNothingOutsideOutbuf) {
    const tcprec before = *rec;
    for (int32_t bad : {-1, -64, 129, 200, 100000, INT32_MIN}) {
        rec->outcnt = bad;
        fake::take();
        EXPECT_EQ(tntskw(rec), 0) << bad;
        EXPECT_GE(rec->wrtptr, rec->outbuf);
        EXPECT_LE(rec->wrtptr, rec->outbuf + TCPOUTSZ);
        tntdmv(rec, 64);
        EXPECT_EQ(mit("\xff\xff\xff"), 0);
        EXPECT_EQ(mit(std::string(300, 'a')), 0);
        EXPECT_EQ(rec->outcnt, bad);
        EXPECT_EQ(fake::calls("tcpsnd").size(), 0u);
        EXPECT_EQ(fake::calls("send").size(), 0u);
        // The bytes written for tntdmv cannot be taken: the channel fails.
        EXPECT_EQ(fake::calls("svrfail"), std::vector<std::string>{"svrfail(3,\"SEND\",99)"});
        EXPECT_EQ(fake::calls("__allow").size(), fake::calls("__restore").size());
    }
    EXPECT_EQ(memcmp(before.outbuf, rec->outbuf, TCPOUTSZ), 0);
    EXPECT_EQ(rec->inbuf, before.inbuf);
    EXPECT_EQ(rec->server, before.server);
    EXPECT_EQ(rec->wrtsiz, 64);
    rec->outcnt = 0;
}

TEST_F(Transmit, EmptyBlockOnlyFlushes) {
    EXPECT_EQ(tntmit(rec, nullptr, 0), 0);
    EXPECT_EQ(fake::take(), (std::vector<std::string>{"__allow_cdi_interrupts()", "tcpsnd(3)",
                                                      "__restore_cdi_interrupts()"}));
}

TEST_F(Transmit, DirectSendQueuesWhatTheSocketLeaves) {
    binary(true);
    std::string blk;
    for (int i = 0; i < 3000; i++)
        blk += static_cast<char>('0' + i % 61);
    fake::st.sends = {1000};
    EXPECT_EQ(mit(blk), 1128);
    EXPECT_EQ(waiting(), blk.substr(1000, 128));
    EXPECT_EQ(wire(), blk.substr(0, 1000));
    auto log = fake::take();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].substr(0, 9), "send(103,");
    EXPECT_EQ(log[2], "sktnfy(1,103,3,3)");
    EXPECT_EQ(fake::st.notify1[103], tcpsnd);
}

// Bytes past the cut are not looked at: a 255 there neither forces the
// buffered path nor reaches the wire in this call.
TEST_F(Transmit, TextBlockIsCutAt512) {
    for (const std::string &tail : {std::string(88, 'a'), "a\xff\r"s + std::string(85, 'b')}) {
        fake::reset(8);
        ready();
        EXPECT_EQ(mit(std::string(512, 'a') + tail), 512);
        EXPECT_EQ(wire(), std::string(512, 'a'));
        EXPECT_EQ(fake::calls("send(").size(), 1u);
        EXPECT_EQ(rec->outcnt, 0);
    }
}

TEST_F(Transmit, SendFailureIsReportedUnlessWouldBlock) {
    for (int err : {10054, 10035}) {
        fake::reset(8);
        ready();
        fake::st.sends = {-1};
        fake::st.senderr = err;
        EXPECT_EQ(mit("hello"), 0);
        EXPECT_EQ(rec->outcnt, 0);
        EXPECT_EQ(fake::calls("sktnfy").size(), 0u);
        EXPECT_EQ(fake::calls("svrfail"), err == 10054
                                              ? std::vector<std::string>{"svrfail(3,\"SEND\",99)"}
                                              : std::vector<std::string>{});
    }
}

// A 255 in the working text, output already waiting or the record's buffering
// flag: never a send of its own, only the free part of outbuf and tcpsnd.
TEST_F(Transmit, BufferedPathFillsOnlyTheFreePart) {
    const struct {
        bool bin;
        std::string before, blk;
        uint8_t tflags;
        int taken;
        std::string waits;
    } cases[] = {
        {true, "", "a\377b", 0, 3, "a\377\377b"},
        {false, "", "\r\xff", 0, 2, "\r\0\xff\xff"s},
        {true, "wwwww", "ab", 0, 2, "wwwwwab"},
        {true, "", "ab", TFLBUF, 2, "ab"},
        {true, std::string(120, 'w'), "abcdefghijk", 0, 8, std::string(120, 'w') + "abcdefgh"},
        {true, std::string(127, 'w'), "\xff", 0, 0, std::string(127, 'w')},
        {true, std::string(126, 'w'), "a\xff", 0, 1, std::string(126, 'w') + "a"},
        {true, std::string(126, 'w'), "\377a", 0, 1, std::string(126, 'w') + "\xff\xff"},
    };
    for (auto &c : cases) {
        binary(c.bin);
        wait(c.before);
        rec->tflags = c.tflags;
        fake::st.tcpsndtake = {0};
        fake::take();
        EXPECT_EQ(mit(c.blk), c.taken) << fake::hex(c.blk);
        EXPECT_EQ(waiting(), c.waits);
        EXPECT_EQ(fake::take(), (std::vector<std::string>{"__allow_cdi_interrupts()", "tcpsnd(3)",
                                                          "__restore_cdi_interrupts()"}));
    }
}

// In text mode the result counts the caller's bytes: a CR and the NUL it gains
// are one byte, taken whole or not at all.
TEST_F(Transmit, TextResultCountsCallersBytes) {
    const std::string x127(127, 'x');
    const struct {
        const char *what;
        std::string before, blk;
        std::deque<int> sends;
        int taken;
        std::string sent, waits;
    } cases[] = {
        {"whole send", "", "A\rB", {}, 3, "A\r\0B"s, ""},
        {"send ends after CR", "", "A\rB", {2}, 3, "A\r", "\0B"s},
        {"send ends before CR", "", "A\rB", {1}, 3, "A", "\r\0B"s},
        {"queue ends inside pair", "", x127 + "\ryz", {0}, 127, "", x127},
        {"queue ends after pair",
         "",
         "x" + x127 + "\ryz",
         {2},
         129,
         "xx",
         x127.substr(1) + "\r\0"s},
        {"buffer ends inside pair",
         std::string(126, 'w'),
         "A\rB",
         {},
         1,
         "",
         std::string(126, 'w') + "A"},
        {"two CRs", "", "\r\r\n\r", {}, 4, "\r\0\r\n\r\0"s, ""},
        {"caller's own NUL", "", "\r\0\r"s, {3}, 3, "\r\0\0"s, "\r\0"s},
    };
    for (auto &c : cases) {
        fake::reset(8);
        ready();
        binary(false);
        wait(c.before);
        fake::st.sends = c.sends;
        fake::st.tcpsndtake = {0};
        EXPECT_EQ(mit(c.blk), c.taken) << c.what;
        EXPECT_EQ(wire(), c.sent) << c.what;
        EXPECT_EQ(waiting(), c.waits) << c.what;
    }
}

// A CR at the 512 cut goes with the next call, so CR LF across the cut stays
// CR LF; a CR that ends the host's block gets its NUL at once, and an LF in the
// host's next block then follows CR NUL, which still decodes to CR LF.
TEST_F(Transmit, CrAtTheEndOfACut) {
    std::string blk = std::string(511, 'a') + "\r\nb" + std::string(100, 'c');
    EXPECT_EQ(mit(blk), 511);
    EXPECT_EQ(mit(blk.substr(511)), static_cast<int>(blk.size() - 511));
    EXPECT_EQ(wire(), encode(blk, true));

    fake::st.wire.clear();
    EXPECT_EQ(mit("A\r"), 2);
    EXPECT_EQ(mit("\nB"), 2);
    EXPECT_EQ(wire(), "A\r\0\nB"s);
    std::string back;
    EXPECT_TRUE(decode(wire(), true, &back));
    EXPECT_EQ(back, "A\r\nB");
}

// A host offers the rest of one block again and again, the socket takes random
// amounts and the service drains outbuf at random: what reaches the client is
// the whole block converted, each of the caller's bytes exactly once.
TEST_F(Transmit, EveryCallersByteReachesTheClientOnce) {
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char biased[] = {13, 10, 0, static_cast<char>(255)};
    for (int round = 0; round < 600; round++) {
        fake::reset(8);
        ready();
        bool text = round % 2 == 0;
        binary(!text);
        rec->tflags = pick(8) == 0 ? TFLBUF : 0;
        size_t n = static_cast<size_t>(pick(4) == 0 ? 513 + pick(1200) : pick(300));
        std::string blk;
        // Half the blocks hold no 255, so that long ones take the direct path.
        int kinds = pick(2) ? 4 : 3;
        for (size_t i = 0; i < n; i++)
            blk += pick(10) < 7 ? biased[pick(kinds)] : static_cast<char>('a' + pick(26));
        if (n > 513 && pick(2)) blk[511] = 13;
        const tcprec shape = *rec;

        size_t pos = 0;
        int idle = 0;
        for (int step = 0; pos < n && step < 5000; step++) {
            fake::st.sends.clear();
            int how = pick(5);
            if (how == 0)
                fake::st.sends = {-1};
            else if (how < 4)
                fake::st.sends = {pick(how == 1 ? 3 : 1100)};
            fake::st.tcpsndtake = {pick(3) ? pick(129) : 0};
            size_t left = n - pos;
            int r = tntmit(rec, blk.data() + pos, static_cast<uint16_t>(left));
            ASSERT_GE(r, 0);
            ASSERT_LE(static_cast<size_t>(r), left);
            ASSERT_GE(rec->outcnt, 0);
            ASSERT_LE(rec->outcnt, TCPOUTSZ);
            ASSERT_EQ(rec->inbuf, shape.inbuf);
            ASSERT_EQ(rec->server, shape.server);
            ASSERT_EQ(rec->socket, shape.socket);
            pos += static_cast<size_t>(r);
            idle = r ? 0 : idle + 1;
            if (pick(3) == 0 || idle > 3) {
                fake::st.tcpsndtake = {idle > 3 ? TCPOUTSZ : pick(129)};
                tcpsnd(rec);
            }
        }
        while (rec->outcnt > 0)
            tcpsnd(rec);
        ASSERT_EQ(pos, n) << "round " << round;
        ASSERT_EQ(wire(), encode(blk, text)) << "round " << round << " block " << fake::hex(blk);
        std::string back;
        ASSERT_TRUE(decode(wire(), text, &back));
        ASSERT_EQ(back, blk);
        ASSERT_EQ(fake::st.cdi, 0);
        ASSERT_EQ(fake::st.violations, 0);
        ASSERT_EQ(fake::calls("svrfail").size(), 0u);
    }
}

} // namespace
