// The option control block, the parser and the negotiation replies, driven
// through a recording handler; and the decoder checked against the parser fed
// one byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/tno.h"
#include "tests/unit/fixture.h"

namespace {

typedef std::vector<int> Bytes;

// A control block at the head of a record that gives 256 bytes of room after
// the head, all pre-filled: the engine may write only sbbuf[0] to
// sbbuf[sbsize - 1], and nothing from there to the end of the record.
struct Guarded {
    tnoctl ctl;
    uint8_t more[256];
    uint8_t guard[16];
};
const size_t SBFROM = offsetof(tnoctl, sbbuf);
const size_t ROOM = offsetof(Guarded, guard) - SBFROM; // room of sbbuf the record gives
const uint8_t GUARDB = 0xA5;

void arm(Guarded &g) {
    memset(&g, 0, sizeof g);
    memset(reinterpret_cast<uint8_t *>(&g) + SBFROM, GUARDB, sizeof g - SBFROM);
}
bool intact(const Guarded &g) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&g);
    for (size_t i = SBFROM + g.ctl.sbsize; i < sizeof g; i++)
        if (p[i] != GUARDB) return false;
    return true;
}

// One handler call with the block as the handler saw it.
struct Seen {
    int ev, arg, state, option, sbcount;
    uint32_t optflags;
    std::vector<uint8_t> sb;
    int yes; // what tnoyes returned inside the call, -1 when not called
    bool operator==(const Seen &o) const {
        return ev == o.ev && arg == o.arg && state == o.state && option == o.option &&
               sbcount == o.sbcount && optflags == o.optflags && sb == o.sb && yes == o.yes;
    }
};
std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << "(" << s.ev << "," << s.arg << " state " << s.state << " option " << s.option
              << " sbcount " << s.sbcount << " flags " << s.optflags << " yes " << s.yes << ")";
}

// The recording handler; act decides what it does and returns.
std::vector<Seen> seen;
std::function<int(int, int)> act;
int lastyes;

int recorder(int ev, int arg) {
    const tnoctl *c = tnoscb;
    size_t at = seen.size();
    const uint8_t *sb = tnosbp(tnoscb);
    seen.push_back(Seen{ev, arg, c->state, c->option, c->sbcount, c->optflags,
                        std::vector<uint8_t>(sb, sb + c->sbsize), -1});
    lastyes = -1;
    int r = act ? act(ev, arg) : -1;
    seen[at].yes = lastyes; // event 4 calls may have been recorded after this one
    return r;
}
int yes(uint32_t bit) {
    return lastyes = tnoyes(bit);
}

class Engine : public kxtest::Platform {
  protected:
    Guarded g;
    void SetUp() override {
        Platform::SetUp();
        arm(g);
        tnoscb = &g.ctl;
        seen.clear();
        act = nullptr;
    }
    void TearDown() override {
        EXPECT_TRUE(intact(g)) << "written past sbbuf";
        act = nullptr;
        Platform::TearDown();
    }
    Bytes feed(const Bytes &in) {
        Bytes out;
        for (int b : in)
            out.push_back(tnohose(b));
        return out;
    }
};

// ---- parser ----

struct ParseCase {
    const char *name;
    int state0; // state before the first byte
    Bytes in;
    Bytes out;                              // tnohose result per byte
    std::vector<std::array<int, 4>> events; // ev, arg, state and option during the call
    int state1;                             // state afterwards
};

// The handler's result encodes the event, so each result shows that it is
// passed through exactly.
int encoded(int ev, int arg) {
    return ev * 1000 + arg;
}

TEST_F(Engine, ParserTable) {
    const ParseCase cases[] = {
        {"escaped IAC", 0, {97, 255, 255, 98}, {97, -1, 255, 98}, {}, 0},
        {"WILL", 0, {255, 251, 1}, {-1, -1, 252001}, {{252, 1, 251, 1}}, 0},
        {"WONT", 0, {255, 252, 1}, {-1, -1, 252000}, {{252, 0, 252, 1}}, 0},
        {"DO", 0, {255, 253, 3}, {-1, -1, 254001}, {{254, 1, 253, 3}}, 0},
        {"DONT", 0, {255, 254, 3}, {-1, -1, 254000}, {{254, 0, 254, 3}}, 0},
        {"option 255", 0, {255, 251, 255, 65}, {-1, -1, 252001, 65}, {{252, 1, 251, 255}}, 0},
        {"NOP", 0, {255, 241}, {-1, 3241}, {{3, 241, 0, 0}}, 0},
        {"SE outside SB", 0, {255, 240}, {-1, 3240}, {{3, 240, 0, 0}}, 0},
        {"IAC 65", 0, {255, 65}, {-1, 3065}, {{3, 65, 0, 0}}, 0},
        {"IAC 0", 0, {255, 0}, {-1, 3000}, {{3, 0, 0, 0}}, 0},
        {"EOR and GA",
         0,
         {255, 239, 255, 249},
         {-1, 3239, -1, 3249},
         {{3, 239, 0, 0}, {3, 249, 0, 0}},
         0},
        {"negotiation inside SB is lost",
         0,
         {255, 250, 24, 120, 255, 251, 121, 255, 240},
         {-1, -1, -1, -1, -1, -1, -1, -1, 2000},
         {{2, 0, 0, 24}},
         0},
        {"IAC at the end", 0, {65, 255}, {65, -1}, {}, 1},
        {"verb awaits its option", 0, {255, 253}, {-1, -1}, {}, 253},
        {"SB awaits its option", 0, {255, 250}, {-1, -1}, {}, 250},
        {"inside SB", 0, {255, 250, 24, 1}, {-1, -1, -1, -1}, {}, 7},
        {"byte above 255 is cut to 8 bits", 0, {0x141}, {0x41}, {}, 0},
        {"unknown state 9, data", 9, {65, 66}, {65, 66}, {}, 0},
        {"unknown state 9, IAC", 9, {255, 241}, {-1, 3241}, {{3, 241, 0, 0}}, 0},
        {"unknown state 255", 255, {255, 255}, {-1, 255}, {}, 0},
        {"unknown state 2", 2, {66}, {66}, {}, 0},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        arm(g);
        tnoini(10, recorder);
        g.ctl.state = static_cast<uint8_t>(c.state0);
        seen.clear();
        act = encoded;
        EXPECT_EQ(feed(c.in), c.out);
        ASSERT_EQ(seen.size(), c.events.size());
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_EQ(seen[i].ev, c.events[i][0]);
            EXPECT_EQ(seen[i].arg, c.events[i][1]);
            EXPECT_EQ(seen[i].state, c.events[i][2]);
            if (c.events[i][0] != 3) {
                EXPECT_EQ(seen[i].option, c.events[i][3]);
            }
        }
        EXPECT_EQ(g.ctl.state, c.state1);
    }
}

// ---- sub-negotiation storage ----

struct SbCase {
    const char *name;
    int sbsize;
    Bytes in; // the bytes between IAC SB 24 and IAC SE
    int sbcount;
    std::vector<int> sbbuf; // the first bytes of sbbuf; -1 for one never written
};

Bytes count(int n) {
    Bytes b;
    for (int i = 1; i <= n; i++)
        b.push_back(i);
    return b;
}
std::vector<int> stored(int n, bool nul) {
    std::vector<int> b;
    for (int i = 1; i <= n; i++)
        b.push_back(i);
    if (nul) b.push_back(0);
    return b;
}

TEST_F(Engine, SubnegotiationStorage) {
    std::vector<int> iacin = {0, 255, 1, 0};
    std::vector<int> iacfull(254, 255);
    iacfull.push_back(0);
    const SbCase cases[] = {
        {"sbsize 10, twelve bytes", 10, count(12), 9, stored(9, true)},
        {"sbsize 10, fits", 10, count(9), 9, stored(9, true)},
        {"sbsize 10, short", 10, count(3), 3, stored(3, true)},
        {"sbsize 10, empty", 10, {}, 0, stored(0, true)},
        {"IAC IAC stores one 255", 10, {0, 255, 255, 1}, 3, iacin},
        {"IAC and another byte store one 255", 10, {0, 255, 7, 1}, 3, iacin},
        {"sbsize 2", 2, count(5), 1, stored(1, true)},
        {"sbsize 1: only the NUL", 1, count(5), 0, stored(0, true)},
        {"sbsize 0: nothing at all", 0, count(5), 0, stored(0, false)},
        {"sbsize 13, the head's own room", 13, count(20), 12, stored(12, true)},
        {"sbsize 14, into the record's room", 14, count(20), 13, stored(13, true)},
        {"sbsize 255: 254 bytes and a NUL", 255, count(300), 254, stored(254, true)},
        {"sbsize 255, escaped 255s", 255, Bytes(600, 255), 254, iacfull},
    };
    for (const SbCase &c : cases) {
        SCOPED_TRACE(c.name);
        arm(g);            // the record's whole room pre-filled
        g.ctl.sbcount = 5; // left by an earlier sub-negotiation
        tnoini(c.sbsize, recorder);
        seen.clear();
        act = [](int, int) { return 42; };
        Bytes in = {255, 250, 24};
        in.insert(in.end(), c.in.begin(), c.in.end());
        in.push_back(255);
        in.push_back(240);
        Bytes out = feed(in);
        Bytes want(in.size() - 1, -1);
        want.push_back(42);
        EXPECT_EQ(out, want);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].ev, TNESUB);
        EXPECT_EQ(seen[0].arg, 0);
        EXPECT_EQ(seen[0].state, 0);
        EXPECT_EQ(seen[0].option, 24);
        EXPECT_EQ(seen[0].sbcount, c.sbcount);
        EXPECT_EQ(g.ctl.sbcount, c.sbcount);
        // The whole room the record gives: what was stored, then untouched.
        const uint8_t *sb = tnosbp(&g.ctl);
        for (size_t i = 0; i < ROOM; i++) {
            int want = i < c.sbbuf.size() ? c.sbbuf[i] : -1;
            ASSERT_EQ(sb[i], want == -1 ? GUARDB : want) << "index " << i;
        }
    }
}

TEST_F(Engine, EachSubnegotiationStartsEmpty) {
    tnoini(10, recorder);
    feed({255, 250, 24, 1, 2, 3, 255, 240, 255, 250, 31, 9, 255, 240});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].sbcount, 3);
    EXPECT_EQ(seen[1].sbcount, 1);
    EXPECT_EQ(seen[1].option, 31);
    EXPECT_EQ(g.ctl.sbbuf[0], 9);
    EXPECT_EQ(g.ctl.sbbuf[1], 0);
}

// ---- replies ----

enum Fn { YES, NO };
const int NONE = -1;

struct ReplyCase {
    int verb;
    Fn fn;
    uint32_t bit;
    uint32_t before; // the tested bit's part of optflags
    int reply;       // the event 4 argument, NONE for no call
    uint32_t after;
    int result; // tnoyes's result
};

TEST_F(Engine, ReplyTable) {
    const uint32_t OTHERS = 0x80000101u; // bits that must never move
    const ReplyCase cases[] = {
        // tnoyes: a reply only when the request differs from the bit.
        {251, YES, 0, 0, 253, 0, 1},
        {251, YES, 16, 0, 253, 16, 1},
        {251, YES, 16, 16, NONE, 16, 1},
        {252, YES, 0, 0, NONE, 0, 0},
        {252, YES, 16, 0, NONE, 0, 0},
        {252, YES, 16, 16, 254, 0, 0},
        {253, YES, 0, 0, 251, 0, 1},
        {253, YES, 16, 0, 251, 16, 1},
        {253, YES, 16, 16, NONE, 16, 1},
        {254, YES, 0, 0, NONE, 0, 0},
        {254, YES, 16, 0, NONE, 0, 0},
        {254, YES, 16, 16, 252, 0, 0},
        // tnono: WILL and DO refused every time; WONT and DONT answered once.
        {251, NO, 0, 0, 254, 0, 0},
        {251, NO, 16, 0, 254, 16, 0},
        {251, NO, 16, 16, 254, 16, 0},
        {252, NO, 0, 0, NONE, 0, 0},
        {252, NO, 16, 0, 254, 16, 0},
        {252, NO, 16, 16, NONE, 16, 0},
        {253, NO, 0, 0, 252, 0, 0},
        {253, NO, 16, 0, 252, 16, 0},
        {253, NO, 16, 16, 252, 16, 0},
        {254, NO, 0, 0, NONE, 0, 0},
        {254, NO, 16, 0, 252, 16, 0},
        {254, NO, 16, 16, NONE, 16, 0},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "verb " << c.verb << (c.fn == YES ? " tnoyes(" : " tnono(") << c.bit
                     << ") flags " << c.before);
        tnoini(10, recorder);
        g.ctl.optflags = OTHERS | c.before;
        seen.clear();
        act = [&c](int ev, int) {
            if (ev == TNEWIL || ev == TNEDO) {
                if (c.fn == YES)
                    yes(c.bit);
                else
                    tnono(c.bit);
            }
            return ev == TNERPY ? 77 : -1; // what event 4 returns is ignored
        };
        EXPECT_EQ(feed({255, c.verb, 3}), (Bytes{-1, -1, -1}));
        size_t want = c.reply == NONE ? 1 : 2;
        ASSERT_EQ(seen.size(), want);
        if (c.reply != NONE) {
            // Re-entered from inside the negotiation event, with its verb and option.
            EXPECT_EQ(seen[1].ev, TNERPY);
            EXPECT_EQ(seen[1].arg, c.reply);
            EXPECT_EQ(seen[1].state, c.verb);
            EXPECT_EQ(seen[1].option, 3);
            EXPECT_EQ(seen[1].optflags, OTHERS | c.before) << "bit changed before the reply";
        }
        if (c.fn == YES) {
            EXPECT_EQ(seen[0].yes, c.result);
        }
        EXPECT_EQ(g.ctl.optflags, OTHERS | c.after);
        EXPECT_EQ(g.ctl.state, 0);
    }
}

TEST_F(Engine, RepliesAcrossNegotiations) {
    tnoini(10, recorder);
    uint32_t bit = 16;
    act = [&bit](int ev, int arg) {
        if (ev == TNEDO) yes(bit);
        if (ev == TNEWIL && arg == 0) tnono(bit);
        return -1;
    };
    auto replies = [] {
        std::vector<std::pair<int, int>> r; // (reply, tnoyes result)
        for (size_t i = 0; i < seen.size(); i++)
            if (seen[i].ev == TNERPY) r.push_back({seen[i].arg, seen[i - 1].yes});
        seen.clear();
        return r;
    };
    feed({255, 253, 3});
    EXPECT_EQ(replies(), (std::vector<std::pair<int, int>>{{251, 1}}));
    EXPECT_EQ(g.ctl.optflags, 16u);
    feed({255, 253, 3}); // already on: no answer
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(g.ctl.optflags, 16u);
    feed({255, 254, 3});
    EXPECT_EQ(replies(), (std::vector<std::pair<int, int>>{{252, 0}}));
    EXPECT_EQ(g.ctl.optflags, 0u);

    bit = 32; // WONT refused once, then no more while the bit stays set
    feed({255, 252, 5});
    EXPECT_EQ(replies(), (std::vector<std::pair<int, int>>{{254, -1}}));
    feed({255, 252, 5});
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(g.ctl.optflags, 32u);
}

// Outside the handling of a negotiation there is no verb to answer.
TEST_F(Engine, RepliesOutsideNegotiationDoNothing) {
    for (int state : {0, 1, 7, 8, 250, 9, 255}) {
        SCOPED_TRACE(state);
        tnoini(10, recorder);
        g.ctl.state = static_cast<uint8_t>(state);
        g.ctl.optflags = 0x10;
        seen.clear();
        EXPECT_EQ(tnoyes(0x10), 0);
        EXPECT_EQ(tnoyes(0x20), 0);
        tnono(0x20);
        tnono(0);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(g.ctl.optflags, 0x10u);
        EXPECT_EQ(g.ctl.state, state);
    }
}

TEST_F(Engine, NoHandlerYieldsNothing) {
    tnoini(10, nullptr);
    EXPECT_EQ(feed({65, 255, 241, 255, 253, 3, 255, 255}),
              (Bytes{65, -1, -1, -1, -1, -1, -1, 255}));
    EXPECT_EQ(feed({255, 250, 24, 7, 8, 255, 240, 66}), (Bytes{-1, -1, -1, -1, -1, -1, -1, 66}));
    EXPECT_EQ(g.ctl.sbcount, 2);
    EXPECT_EQ(g.ctl.sbbuf[2], 0);
    EXPECT_EQ(g.ctl.state, 0);
    // A verb in state but nobody to send the reply: the bits stay as they are.
    g.ctl.state = TNDO;
    EXPECT_EQ(tnoyes(16), 1);
    tnono(16);
    EXPECT_EQ(g.ctl.optflags, 0u);
}

TEST_F(Engine, NoBlockDoesNothing) {
    tnoscb = nullptr;
    tnoini(10, recorder);
    EXPECT_EQ(tnohose(65), -1);
    EXPECT_EQ(tnohose(255), -1);
    EXPECT_EQ(tnoyes(1), 0);
    tnono(1);
    char buf[] = {'a', '\xff', '\xf1', 'b'};
    EXPECT_EQ(iacdec(buf, 4), 0);
    EXPECT_TRUE(seen.empty());
    tnoscb = &g.ctl;
}

TEST_F(Engine, IniLeavesSubnegotiationFields) {
    g.ctl.state = 7;
    g.ctl.sbcount = 5;
    g.ctl.option = 9;
    g.ctl.optflags = 0xFF;
    g.ctl.sbbuf[0] = 33;
    tnoini(266, recorder); // the low 8 bits: 10
    EXPECT_EQ(g.ctl.state, 0);
    EXPECT_EQ(g.ctl.optflags, 0u);
    EXPECT_EQ(g.ctl.handler, &recorder);
    EXPECT_EQ(g.ctl.sbsize, 10);
    EXPECT_EQ(g.ctl.sbcount, 5);
    EXPECT_EQ(g.ctl.option, 9);
    EXPECT_EQ(g.ctl.sbbuf[0], 33);
    feed({255, 250, 24});
    EXPECT_EQ(g.ctl.sbcount, 0);
}

// ---- the decoder against the parser ----

// Bytes that make commands likely: IAC, the verbs and SB, SE, CR and NUL.
int biased(std::mt19937 &rng) {
    static const int pick[] = {255, 255, 255, 250, 251, 252, 253, 254, 240, 13, 0};
    unsigned r = rng() % 20;
    if (r < sizeof pick / sizeof pick[0]) return pick[r];
    return static_cast<int>(rng() % 256);
}

// A handler that answers negotiations with tnoyes and tnono and puts some
// bytes in the data, all decided by the event alone.
int scripted(int ev, int arg) {
    int opt = tnoscb->option;
    switch (ev) {
    case TNEWIL:
    case TNEDO:
        switch (opt % 4) {
        case 0: yes(1u << (opt % 32)); break;
        case 1: tnono(1u << (opt % 32)); break;
        case 2: tnono(0); break;
        default: break;
        }
        return opt % 5 == 0 ? opt : -1;
    case TNECMD: return arg == TNEC ? 8 : arg % 3 == 0 ? arg : -1;
    case TNESUB: return opt % 2 ? -1 : 'S';
    default: return 123;
    }
}

struct Decoded {
    std::string out;
    std::vector<Seen> events;
};

TEST_F(Engine, DecoderMatchesParserBytewise) {
    static const int sizes[] = {0, 1, 2, 10, 13, 14, 200, 255};
    std::mt19937 rng(20240611);
    act = scripted;
    for (int iter = 0; iter < 4000; iter++) {
        std::string s(rng() % 64, '\0');
        for (char &ch : s)
            ch = static_cast<char>(biased(rng));
        int sbsize = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
        uint32_t flags = rng() & 0xFF;

        Guarded a, b;
        arm(a);
        arm(b);

        tnoscb = &a.ctl;
        tnoini(sbsize, recorder);
        a.ctl.optflags = flags;
        seen.clear();
        Decoded da;
        for (size_t at = 0; at < s.size();) {
            size_t len = std::min(s.size() - at, static_cast<size_t>(rng() % 12));
            std::string chunk = s.substr(at, len);
            int got = iacdec(chunk.data(), static_cast<int>(len));
            ASSERT_GE(got, 0);
            ASSERT_LE(static_cast<size_t>(got), len);
            da.out += chunk.substr(0, static_cast<size_t>(got));
            at += len;
        }
        da.events = seen;

        tnoscb = &b.ctl;
        tnoini(sbsize, recorder);
        b.ctl.optflags = flags;
        seen.clear();
        Decoded db;
        for (char ch : s) {
            int r = tnohose(static_cast<uint8_t>(ch));
            if (r != -1) db.out += static_cast<char>(r);
        }
        db.events = seen;

        SCOPED_TRACE(::testing::Message() << "case " << iter << " bytes " << fake::hex(s));
        ASSERT_EQ(da.out, db.out);
        ASSERT_EQ(da.events, db.events);
        ASSERT_EQ(0, memcmp(&a, &b, sizeof a)) << "final blocks differ";
        ASSERT_TRUE(intact(a));
    }
    tnoscb = &g.ctl;
}

} // namespace
