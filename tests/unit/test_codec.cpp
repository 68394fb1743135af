// The stream codecs: tables of bytes in and out, and the linear codecs checked
// against a plain rendering of the step-by-step algorithms on random data,
// with a guard past the capacity and again in blocks of their exact size.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tno.h"
#include "tests/unit/fixture.h"

namespace {

typedef std::vector<int> Bytes;

std::string str(const Bytes &b) {
    std::string s;
    for (int v : b)
        s += static_cast<char>(v);
    return s;
}

// ---- the step-by-step algorithms, one byte moved per insertion or removal ----

int refscan(const unsigned char *p, int v, int n) {
    // Gives n when v does not occur, which the callers read as no mark left. With n at 0 or below,
    // nothing is read.
    int k = 0;
    while (k < n && p[k] != v)
        k++;
    return k;
}

// Doubles each 255 while len is below cap. With {255, 255, 255} and cap 4, the first 255 is
// doubled and len becomes 4; the next one meets the limit and the rest stays as it is, giving four
// 255s.
int refenc(unsigned char *buf, int n, int cap) {
    if (n <= 0) return n;
    int len = n, consumed = 0;
    unsigned char *p = buf;
    for (;;) {
        int k = refscan(p, 255, n - consumed);
        consumed += k;
        p += k;
        if (consumed >= n) return len;
        // Tested before the move, so the block never grows past cap; from here on the remaining
        // 255s stay single.
        if (len >= cap) return len;
        // The n - consumed bytes that move start with the 255 itself, so the move alone leaves two
        // copies of it. p then steps over both, or the copy would be doubled in turn.
        memmove(p + 1, p, static_cast<size_t>(n - consumed));
        p += 2;
        len++;
        consumed++;
        if (consumed >= n) return len;
    }
}

// Puts a NUL after each CR that no LF follows, while n is below cap. {13, 13, 10} with cap 8
// becomes {13, 0, 13, 10}: the first CR gets a NUL, and the second is already half of a CR LF.
unsigned refadd(unsigned char *buf, unsigned n, unsigned cap) {
    if (n == 0) return 0;
    unsigned i = 0;
    do {
        unsigned r = i + static_cast<unsigned>(refscan(buf + i, 13, static_cast<int>(n - i)));
        if (r >= n) return n;
        // A CR that ends the data has no next byte to look at, so it is handled before buf[r + 1]
        // is read. It gets its NUL only if there is room for one.
        if (r + 1 == n) {
            if (n < cap) buf[n++] = 0;
            return n;
        }
        if (buf[r + 1] == 10) {
            i = r + 2;
        } else if (n < cap) {
            memmove(buf + r + 2, buf + r + 1, n - (r + 1));
            buf[r + 1] = 0;
            n++;
            i = r + 2;
        } else {
            i = r + 1; // at the limit: nothing is inserted here or later
        }
    } while (i < n);
    return n;
}

// Takes out one NUL after each CR, with crpend carrying a CR that ended one block over to the
// next. An empty block returns before the flag is touched, so a pending CR survives it.
unsigned refstp(int16_t *crpend, unsigned char *buf, unsigned n) {
    if (n == 0) return 0;
    // The CR stood at the end of the previous block, so its NUL can only be the first byte of this
    // one. Whatever that byte is, the flag is cleared and set again only by a CR at the end of
    // this block.
    if (*crpend && buf[0] == 0) {
        memmove(buf, buf + 1, n - 1);
        n--;
    }
    *crpend = 0;
    unsigned i = 0;
    while (i < n) {
        unsigned r = i + static_cast<unsigned>(refscan(buf + i, 13, static_cast<int>(n - i)));
        if (r >= n) break;
        if (r + 1 == n) {
            *crpend = 1;
            break;
        }
        if (buf[r + 1] == 0) {
            // When the NUL is the last byte there is nothing to move and only n drops.
            if (r + 2 < n) memmove(buf + r + 1, buf + r + 2, n - (r + 2));
            n--;
        }
        // After a removal the following byte sits at r + 1 and may itself be a CR. {65, 13, 0, 13}
        // becomes {65, 13, 13}, and the scan from index 2 finds the last CR and sets the flag. A
        // second NUL in that place is data and stays.
        i = r + 1;
    }
    return n;
}

// ---- tables ----

// Bytes left past the data by an earlier use of the buffer, as in the
// transmit scratch and outbuf: a codec that looks past n meets an LF after a
// final CR, a 255 or a NUL there.
void stale(std::vector<unsigned char> &buf, size_t from, size_t to) {
    static const unsigned char left[] = {10, 255, 0, 13};
    for (size_t i = from; i < to; i++)
        buf[i] = left[(i - from) % sizeof left];
}

// Differs from the two bytes that the growing codecs insert, 255 and 0, so an insertion past the
// room changes it.
const unsigned char GUARD = 0xC3;
const int GUARDLEN = 16;

// The data at the start of a heap block of exactly size bytes: no byte follows
// the data or the capacity, so under ASan a codec that reads or writes past
// them is reported, where stale bytes or a guard would hide a read.
std::unique_ptr<unsigned char[]> exact(const std::vector<unsigned char> &data, size_t size) {
    // The bytes between the data and size stay uninitialised. If size is smaller than the data,
    // only size bytes are copied, so callers must not then pass the full data length to a codec.
    std::unique_ptr<unsigned char[]> p(new unsigned char[size]);
    std::copy_n(data.begin(), std::min(data.size(), size), p.get());
    return p;
}

// Runs fn on in inside a buffer of max(n, cap) bytes, stale past the data, and
// a guard; checks that nothing at or past cap was written and returns the
// result bytes.
template <typename F> std::string grown(const Bytes &in, int cap, F fn, int *res) {
    // cap may lie below the data length or be negative in a case; the buffer still has to hold the
    // whole input, so the larger of the two counts.
    size_t room = std::max(in.size(), static_cast<size_t>(std::max(cap, 0)));
    std::vector<unsigned char> buf(room + GUARDLEN, GUARD);
    for (size_t i = 0; i < in.size(); i++)
        buf[i] = static_cast<unsigned char>(in[i]);
    stale(buf, in.size(), room);
    *res = fn(reinterpret_cast<char *>(buf.data()));
    for (size_t i = room; i < buf.size(); i++)
        EXPECT_EQ(buf[i], GUARD) << "written at " << i;
    if (static_cast<int>(in.size()) >= cap) { // nothing may change once the data fills cap
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(in.size())), str(in));
    }
    // A negative result yields an empty string here and is left to the caller's check of *res.
    return std::string(buf.begin(), buf.begin() + std::max(*res, 0));
}

// One case for a codec that lengthens its data in place: cap is the limit on the total length, not
// on the number of bytes added.
struct GrowCase {
    const char *name;
    Bytes in;
    int cap;
    Bytes out;
};

// In the case with the limit in the middle, four bytes and cap 5 leave room for one insertion: the
// first 255 is doubled and the second stays single. With cap at or below the input length nothing
// changes and the result is still n.
TEST(Codec, IacencTable) {
    const GrowCase cases[] = {
        {"one 255", {1, 255, 2}, 8, {1, 255, 255, 2}},
        {"limit after one doubling", {255, 255, 255}, 4, {255, 255, 255, 255}},
        {"limit in the middle", {255, 1, 255, 2}, 5, {255, 255, 1, 255, 2}},
        {"data fills cap", {255, 1}, 2, {255, 1}},
        {"cap below n", {255, 255, 255}, 1, {255, 255, 255}},
        {"no 255", {1, 2, 3}, 8, {1, 2, 3}},
        {"255 last, just fits", {1, 255}, 3, {1, 255, 255}},
        {"all 255", {255, 255, 255}, 6, {255, 255, 255, 255, 255, 255}},
        {"empty", {}, 8, {}},
    };
    for (const GrowCase &c : cases) {
        SCOPED_TRACE(c.name);
        int n = static_cast<int>(c.in.size()), res = 0;
        std::string got = grown(
            c.in, c.cap, [&](char *b) { return iacenc(b, n, c.cap); }, &res);
        EXPECT_EQ(res, static_cast<int>(c.out.size()));
        EXPECT_EQ(fake::hex(got), fake::hex(str(c.out)));
    }
    // A negative count comes back as it is, and the 255 at the start must not be doubled into
    // b[1].
    char b[4] = {'\xff', 0, 0, 0};
    EXPECT_EQ(iacenc(b, -3, 4), -3);
    EXPECT_EQ(b[1], 0);
}

TEST(Codec, CrnaddTable) {
    // A CR that ends the data, after a stretch sparse in CRs or as the last of
    // a word of CRs: what lies past the data says nothing of an LF.
    Bytes sparse(104, 'a'), sparsed(106, 'a');
    // Two insertions take 104 bytes to 106. The NUL for the first CR goes to index 1 and shifts
    // the last CR from 103 to 104, and that CR's own NUL lands at 105.
    sparse.front() = sparse.back() = 13;
    sparsed[0] = sparsed[104] = 13;
    sparsed[1] = sparsed[105] = 0;
    Bytes crs(8, 13), crsd;
    for (int i = 0; i < 8; i++)
        crsd.insert(crsd.end(), {13, 0});
    // A NUL already behind a CR counts as any other byte, so {13, 0} grows to {13, 0, 0}; crnstp
    // then takes one NUL out again and gives back the original. {13, 13, 13} with cap 5 has room
    // for two NULs, so the last CR stays bare.
    const GrowCase cases[] = {
        {"bare CR", {65, 13, 66}, 8, {65, 13, 0, 66}},
        {"CR LF", {13, 10}, 8, {13, 10}},
        {"CR last", {65, 13}, 8, {65, 13, 0}},
        {"CR CR LF", {13, 13, 10}, 8, {13, 0, 13, 10}},
        {"data fills cap", {65, 13, 66}, 3, {65, 13, 66}},
        {"CR NUL gets another NUL", {13, 0}, 8, {13, 0, 0}},
        {"limit before the last CR", {13, 65, 13}, 4, {13, 0, 65, 13}},
        {"limit at the last CR", {13, 13, 13}, 5, {13, 0, 13, 0, 13}},
        {"LF CR LF CR", {10, 13, 10, 13}, 8, {10, 13, 10, 13, 0}},
        {"cap below n", {13, 65}, 1, {13, 65}},
        {"CR last after a sparse stretch", sparse, 300, sparsed},
        {"a word of CRs last", crs, 20, crsd},
        {"empty", {}, 8, {}},
    };
    for (const GrowCase &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned n = static_cast<unsigned>(c.in.size());
        int res = 0;
        auto fn = [&](char *b) { return static_cast<int>(crnadd(b, n, unsigned(c.cap))); };
        std::string got = grown(c.in, c.cap, fn, &res);
        EXPECT_EQ(res, static_cast<int>(c.out.size()));
        EXPECT_EQ(fake::hex(got), fake::hex(str(c.out)));
    }
}

// flag0 is the pending-CR flag before the call and flag1 the one expected after it, so a case can
// stand for any block in the middle of a stream.
struct StripCase {
    const char *name;
    int16_t flag0;
    Bytes in;
    Bytes out;
    int16_t flag1;
};

// With the flag at 1, {0, 66} gives {66}: the NUL belongs to a CR of the block before. With the
// flag at 0 the same input is kept whole. Only one NUL goes for each CR, so {0, 0} after a pending
// CR leaves {0}.
TEST(Codec, CrnstpTable) {
    const StripCase cases[] = {
        {"CR NUL", 0, {65, 13, 0, 66}, {65, 13, 66}, 0},
        {"CR last sets the flag", 0, {65, 13}, {65, 13}, 1},
        {"NUL after a pending CR", 1, {0, 66}, {66}, 0},
        {"LF after a pending CR", 1, {10, 66}, {10, 66}, 0},
        {"empty keeps the flag", 1, {}, {}, 1},
        {"only the pending NUL", 1, {0}, {}, 0},
        {"pending NUL, then CR last", 1, {0, 13}, {13}, 1},
        {"one NUL per pending CR", 1, {0, 0}, {0}, 0},
        {"NUL first without a pending CR", 0, {0, 66}, {0, 66}, 0},
        {"any non-zero flag counts", 7, {0, 66}, {66}, 0},
        {"one NUL per CR", 0, {13, 0, 0}, {13, 0}, 0},
        {"CR CR NUL", 0, {13, 13, 0}, {13, 13}, 0},
        {"CR NUL CR", 0, {65, 13, 0, 13}, {65, 13, 13}, 1},
        {"CR NUL last leaves no flag", 0, {65, 13, 0}, {65, 13}, 0},
        {"CR other byte", 0, {13, 65, 13, 10}, {13, 65, 13, 10}, 0},
    };
    for (const StripCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The suffix stands right behind the input, so a codec that closes gaps by moving bytes
        // from beyond n, or writes there, alters it or the result.
        std::string buf = str(c.in) + "guard";
        int16_t flag = c.flag0;
        unsigned res = crnstp(&flag, buf.data(), static_cast<unsigned>(c.in.size()));
        EXPECT_EQ(res, c.out.size());
        EXPECT_EQ(fake::hex(buf.substr(0, res)), fake::hex(str(c.out)));
        EXPECT_EQ(buf.substr(c.in.size()), "guard");
        EXPECT_EQ(flag, c.flag1);
    }
}

// ---- iacdec ----

int dechandler(int ev, int arg) {
    // A result other than -1 takes the place of the command in the output, so {255, 247, 97}
    // decodes to {8, 97}.
    if (ev == TNECMD && arg == TNEC) return 8;
    if (ev == TNECMD && arg == TNIP) return 0x141; // only the low 8 bits are data
    if (ev == TNECMD && arg == TNEL) return -2;    // only -1 means nothing
    // The option must already be in the control block when the event is raised, since a handler
    // may read it from there as well as from arg.
    if (ev == TNEWIL) {
        EXPECT_EQ(tnoscb->option, 1);
        EXPECT_EQ(arg, 1);
    }
    return -1;
}

// Decodes into one control block that lives as long as the test, so parser state carries over from
// one dec call to the next.
class Decoder : public kxtest::Platform {
  protected:
    tnoctl blk{};
    void SetUp() override {
        // The order matters: the base set-up clears tnoscb, and tnoini initialises the block that
        // tnoscb points to at that moment.
        Platform::SetUp();
        tnoscb = &blk;
        tnoini(10, dechandler);
    }
    // A stale 255 past the data: an IAC that ends it is not half of IAC IAC.
    std::string dec(const Bytes &in) {
        std::string s = str(in) + "\xff";
        int n = iacdec(s.data(), static_cast<int>(in.size()));
        // A failed expectation does not stop the function, so the result is also raised to 0; a
        // negative one cast to size_t would become a huge length.
        EXPECT_GE(n, 0);
        return s.substr(0, static_cast<size_t>(std::max(n, 0)));
    }
};

// The handler's -2 is data because only -1 means no output; its low 8 bits are 0xFE. In the
// sub-negotiation case the inner 255, 255 is an escaped byte and does not end it; 255, 240 does,
// and only the bytes around it remain.
TEST_F(Decoder, Table) {
    const struct {
        const char *name;
        Bytes in, out;
    } cases[] = {
        {"escaped IAC", {97, 255, 255, 98}, {97, 255, 98}},
        {"negotiation taken out", {97, 255, 251, 1, 98}, {97, 98}},
        {"command replaced by the handler's byte", {255, 247, 97}, {8, 97}},
        {"low 8 bits of the handler's result", {97, 255, 244, 98}, {97, 0x41, 98}},
        {"a negative result other than -1", {255, 248}, {0xFE}},
        {"sub-negotiation taken out", {1, 255, 250, 24, 2, 255, 255, 3, 255, 240, 4}, {1, 4}},
        {"plain data", {1, 2, 3}, {1, 2, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fake::hex(dec(c.in)), fake::hex(str(c.out)));
        // The cases share one block, so each has to end back in the data state or the next would
        // start in the middle of a command.
        EXPECT_EQ(blk.state, 0);
    }
}

// The first call keeps back the 255 that ends it, and the 255 that opens the second completes the
// pair, so a single 0xFF comes out. The sub-negotiation then spans three calls: 24 is the option,
// 5 and 6 are its data, which is why sbcount is 2.
TEST_F(Decoder, CommandSplitAcrossCalls) {
    EXPECT_EQ(dec({97, 255}), "a");
    EXPECT_EQ(blk.state, TNSIAC);
    EXPECT_EQ(dec({255, 98}), "\xff"
                              "b");
    EXPECT_EQ(dec({255, 250, 24, 5}), "");
    EXPECT_EQ(dec({6, 255}), "");
    EXPECT_EQ(dec({240, 99}), "c");
    EXPECT_EQ(blk.sbcount, 2);
}

// A count of 0 or less must not read the 255 in b: with the state at TNSIAC, even one byte read
// would complete a pair and change the block.
TEST_F(Decoder, EmptyLeavesTheBlock) {
    blk.state = TNSIAC;
    tnoctl before = blk;
    char b[2] = {'\xff', 'x'};
    EXPECT_EQ(iacdec(b, 0), 0);
    EXPECT_EQ(iacdec(b, -5), 0);
    EXPECT_EQ(0, memcmp(&before, &blk, sizeof blk));
}

// A long run of plain bytes is found with one scan, not byte by byte; no run
// costs more than one, and where commands come close together the bytes
// between them are looked at directly.
TEST_F(Decoder, AtMostOneScanPerRun) {
    std::string plain(1000, 'p');
    EXPECT_EQ(iacdec(plain.data(), 1000), 1000);
    EXPECT_EQ(fake::scans, 1);
    fake::scans = 0;
    // The two pairs split the input into three plain runs, hence the upper bound of 3; short runs
    // may be stepped through without a scan, hence the lower bound of 1.
    EXPECT_EQ(dec({97, 98, 255, 241, 99, 100, 255, 255, 101}), "ab"
                                                               "cd\xff"
                                                               "e");
    EXPECT_GE(fake::scans, 1);
    EXPECT_LE(fake::scans, 3);
    fake::scans = 0;
    std::string spaced;
    for (int i = 0; i < 20; i++)
        spaced += std::string(200, 'q') + "\xff\xf1";
    // Each 255, 241 pair vanishes because dechandler answers -1 for it, leaving 20 runs of 200
    // letters. The data ends with a command, so no further run calls for a scan.
    EXPECT_EQ(iacdec(spaced.data(), static_cast<int>(spaced.size())), 20 * 200);
    EXPECT_EQ(fake::scans, 20);
}

// ---- the linear codecs against the step-by-step ones ----

int biased(std::mt19937 &rng) {
    // Ten of sixteen draws give a mark, three each for 255 and CR and two each for LF and NUL; the
    // other six give any byte. Pairs such as CR LF, CR NUL and 255 255 thus turn up often even in
    // short blocks.
    static const int pick[] = {255, 255, 255, 13, 13, 13, 10, 10, 0, 0};
    unsigned r = rng() % 16;
    if (r < sizeof pick / sizeof pick[0]) return pick[r];
    return static_cast<int>(rng() % 256);
}

std::vector<unsigned char> randdata(std::mt19937 &rng, unsigned n) {
    std::vector<unsigned char> v(n);
    for (auto &b : v)
        b = static_cast<unsigned char>(biased(rng));
    return v;
}

// The fixed seed makes every run use the same data, so the case number in a failure message is
// enough to find the input again.
TEST(Codec, GrowingMatchesStepByStep) {
    std::mt19937 rng(7);
    for (int iter = 0; iter < 3000; iter++) {
        unsigned n = rng() % 48;
        // cap runs from n - 4 to n + 19, so it covers limits below the data, inside the insertions
        // and beyond them. Every tenth case sets it to n exactly, where nothing may be inserted.
        int cap = static_cast<int>(n) + static_cast<int>(rng() % 24) - 4;
        if (iter % 10 == 0) cap = static_cast<int>(n);
        if (cap < 0) cap = 0;
        std::vector<unsigned char> data = randdata(rng, n);
        size_t room = std::max<size_t>(n, static_cast<size_t>(cap));
        SCOPED_TRACE(::testing::Message() << "case " << iter << " cap " << cap << " data "
                                          << fake::hex(data.data(), static_cast<int>(n)));
        for (int which = 0; which < 2; which++) {
            std::vector<unsigned char> want(room + GUARDLEN, GUARD), got(room + GUARDLEN, GUARD);
            std::copy(data.begin(), data.end(), want.begin());
            std::copy(data.begin(), data.end(), got.begin());
            // Both buffers get the same stale bytes, so the two results can differ only by what
            // the codecs do.
            stale(want, n, room);
            stale(got, n, room);
            int wr, gr;
            if (which == 0) {
                wr = refenc(want.data(), static_cast<int>(n), cap);
                gr = iacenc(reinterpret_cast<char *>(got.data()), static_cast<int>(n), cap);
            } else {
                wr = static_cast<int>(refadd(want.data(), n, static_cast<unsigned>(cap)));
                gr = static_cast<int>(
                    crnadd(reinterpret_cast<char *>(got.data()), n, static_cast<unsigned>(cap)));
            }
            // The lengths are compared first and a mismatch ends the test, so the memcmp that
            // follows runs over a length both sides agree on.
            ASSERT_EQ(gr, wr) << (which ? "crnadd" : "iacenc");
            ASSERT_EQ(0, memcmp(got.data(), want.data(), static_cast<size_t>(gr)))
                << (which ? "crnadd" : "iacenc");
            for (size_t i = room; i < got.size(); i++)
                ASSERT_EQ(got[i], GUARD) << (which ? "crnadd" : "iacenc") << " wrote at " << i;
            auto ex = exact(data, room);
            char *e = reinterpret_cast<char *>(ex.get());
            int er = which == 0 ? iacenc(e, static_cast<int>(n), cap)
                                : static_cast<int>(crnadd(e, n, static_cast<unsigned>(cap)));
            ASSERT_EQ(er, wr) << (which ? "crnadd" : "iacenc") << " in an exact block";
            ASSERT_EQ(0, memcmp(ex.get(), want.data(), static_cast<size_t>(er)));
        }
    }
}

TEST(Codec, StrippingMatchesStepByStep) {
    std::mt19937 rng(11);
    for (int iter = 0; iter < 2000; iter++) {
        // The flag starts at 0, 1 or 2, so a pending CR is also marked by a value other than 1. It
        // then passes through four blocks, some of them empty, where it has to be kept.
        int16_t wflag = static_cast<int16_t>(rng() % 3), gflag = wflag;
        for (int block = 0; block < 4; block++) {
            unsigned n = rng() % 24;
            std::vector<unsigned char> want = randdata(rng, n), got = want;
            want.resize(n + GUARDLEN, GUARD);
            got.resize(n + GUARDLEN, GUARD);
            // The exact copy and its flag are taken before crnstp changes got and gflag, so both
            // runs start from the same input.
            auto ex = exact(got, n);
            int16_t eflag = gflag;
            unsigned wr = refstp(&wflag, want.data(), n);
            unsigned gr = crnstp(&gflag, reinterpret_cast<char *>(got.data()), n);
            ASSERT_EQ(gr, wr) << "case " << iter;
            ASSERT_EQ(0, memcmp(got.data(), want.data(), gr)) << "case " << iter;
            ASSERT_EQ(gflag, wflag) << "case " << iter;
            for (size_t i = n; i < got.size(); i++)
                ASSERT_EQ(got[i], GUARD);
            ASSERT_EQ(crnstp(&eflag, reinterpret_cast<char *>(ex.get()), n), wr) << "case " << iter;
            ASSERT_EQ(0, memcmp(ex.get(), want.data(), wr)) << "case " << iter;
            ASSERT_EQ(eflag, wflag) << "case " << iter;
        }
    }
}

// Stretches of 1 to 99 bytes, each of one kind: a single mark repeated (255,
// CR, CR NUL or CR LF pairs), biased random bytes, or plain letters; so the
// codecs meet long runs of marks, long plain runs and everything in between.
std::vector<unsigned char> stretches(std::mt19937 &rng, unsigned n) {
    static const unsigned char marks[][2] = {{255, 255}, {13, 13}, {13, 0}, {13, 10}};
    std::vector<unsigned char> v;
    while (v.size() < n) {
        unsigned len = 1 + rng() % 99, kind = rng() % 6;
        for (unsigned i = 0; i < len; i++) {
            if (kind < 4)
                v.push_back(marks[kind][i % 2]);
            else if (kind == 4)
                v.push_back(static_cast<unsigned char>(biased(rng)));
            else
                v.push_back(static_cast<unsigned char>('a' + i % 26));
        }
    }
    // The last stretch can run past n; cutting it here may leave a block that ends between a CR
    // and its partner.
    v.resize(n);
    return v;
}

// Long blocks take both the scanning and the byte-stepping paths, and the
// limit of cap anywhere in them.
TEST(Codec, LongBlocksMatchStepByStep) {
    std::mt19937 rng(3);
    for (int iter = 0; iter < 200; iter++) {
        unsigned n = 300 + rng() % 1500;
        std::vector<unsigned char> data = iter % 2 ? randdata(rng, n) : stretches(rng, n);
        // cap lies between n and 2n. Every input byte can add at most one, so 2n has room for all
        // insertions and smaller values put the limit somewhere inside the block.
        int cap = static_cast<int>(n + rng() % (n + 1));
        SCOPED_TRACE(::testing::Message() << "case " << iter << " n " << n << " cap " << cap);
        std::vector<unsigned char> want(static_cast<size_t>(cap) + GUARDLEN, GUARD), got;
        std::copy(data.begin(), data.end(), want.begin());
        stale(want, n, static_cast<size_t>(cap));
        got = want;
        int wr = refenc(want.data(), static_cast<int>(n), cap);
        int gr = iacenc(reinterpret_cast<char *>(got.data()), static_cast<int>(n), cap);
        ASSERT_EQ(gr, wr);
        ASSERT_EQ(0, memcmp(got.data(), want.data(), static_cast<size_t>(gr)));
        // Both buffers now hold the output of the 255 doubling, so data and stale bytes are laid
        // down afresh before the CR codecs run on them.
        std::copy(data.begin(), data.end(), want.begin());
        std::copy(data.begin(), data.end(), got.begin());
        stale(want, n, static_cast<size_t>(cap));
        stale(got, n, static_cast<size_t>(cap));
        wr = static_cast<int>(refadd(want.data(), n, static_cast<unsigned>(cap)));
        gr = static_cast<int>(crnadd(reinterpret_cast<char *>(got.data()), n, unsigned(cap)));
        ASSERT_EQ(gr, wr);
        ASSERT_EQ(0, memcmp(got.data(), want.data(), static_cast<size_t>(gr)));
        for (size_t i = static_cast<size_t>(cap); i < got.size(); i++)
            ASSERT_EQ(got[i], GUARD);
        auto ex = exact(data, static_cast<size_t>(cap));
        gr = static_cast<int>(crnadd(reinterpret_cast<char *>(ex.get()), n, unsigned(cap)));
        ASSERT_EQ(gr, wr) << "crnadd in an exact block";
        ASSERT_EQ(0, memcmp(ex.get(), want.data(), static_cast<size_t>(gr)));
        // want was last used for the CR reference, so the 255 reference is computed again before
        // the exact block is compared with it.
        std::copy(data.begin(), data.end(), want.begin());
        wr = refenc(want.data(), static_cast<int>(n), cap);
        ex = exact(data, static_cast<size_t>(cap));
        gr = iacenc(reinterpret_cast<char *>(ex.get()), static_cast<int>(n), cap);
        ASSERT_EQ(gr, wr) << "iacenc in an exact block";
        ASSERT_EQ(0, memcmp(ex.get(), want.data(), static_cast<size_t>(gr)));
    }
}

TEST(Codec, LongBlocksStripLikeStepByStep) {
    std::mt19937 rng(5);
    for (int iter = 0; iter < 100; iter++) {
        // The flags start clear for each stream and then carry from block to block, so pairs cut
        // at a block edge are checked as well.
        int16_t wflag = 0, gflag = 0;
        std::vector<unsigned char> data = iter % 2 ? randdata(rng, 4000) : stretches(rng, 4000);
        for (size_t at = 0; at < data.size();) {
            // A length of 0 is possible: it tests the empty call in the middle of a stream, and
            // the loop simply draws again from the same position.
            size_t len = std::min(data.size() - at, static_cast<size_t>(rng() % 700));
            std::vector<unsigned char> want(data.begin() + static_cast<long>(at),
                                            data.begin() + static_cast<long>(at + len));
            want.resize(len + GUARDLEN, GUARD);
            std::vector<unsigned char> got = want;
            auto ex = exact(got, len);
            int16_t eflag = gflag;
            unsigned wr = refstp(&wflag, want.data(), static_cast<unsigned>(len));
            unsigned gr = crnstp(&gflag, reinterpret_cast<char *>(got.data()), unsigned(len));
            ASSERT_EQ(gr, wr) << "case " << iter << " at " << at;
            ASSERT_EQ(0, memcmp(got.data(), want.data(), gr)) << "case " << iter << " at " << at;
            ASSERT_EQ(gflag, wflag) << "case " << iter << " at " << at;
            for (size_t i = len; i < got.size(); i++)
                ASSERT_EQ(got[i], GUARD);
            ASSERT_EQ(crnstp(&eflag, reinterpret_cast<char *>(ex.get()), unsigned(len)), wr)
                << "exact block, case " << iter << " at " << at;
            ASSERT_EQ(0, memcmp(ex.get(), want.data(), wr)) << "case " << iter << " at " << at;
            ASSERT_EQ(eflag, wflag) << "case " << iter << " at " << at;
            at += len;
        }
    }
}

// Dense marks in every phase and length up to 80, with cap at, just below
// and just above the room that all insertions need and at half of it: the
// growing codecs must agree with the step-by-step ones in an exact block.
TEST(Codec, DenseMarksAtTheLimit) {
    static const char *const patterns[] = {"x\xff", "\xff",   "xx\xff",  "\xff\xffx", "x\r",
                                           "\r",    "\r\n\r", "\rx\r\n", "\r\r\n",    "xyz\r"};
    // phase rotates the pattern, so "x\xff" also starts with its 255. None of the patterns holds a
    // NUL, which lets strlen give their length.
    for (const char *pat : patterns) {
        size_t plen = strlen(pat);
        for (unsigned n = 1; n <= 80; n++) {
            for (size_t phase = 0; phase < plen; phase++) {
                std::vector<unsigned char> data(n);
                for (unsigned i = 0; i < n; i++)
                    data[i] = static_cast<unsigned char>(pat[(i + phase) % plen]);
                for (int which = 0; which < 2; which++) {
                    std::vector<unsigned char> all(data);
                    // At most one byte is added for each input byte, so 2n + 1 always leaves a
                    // spare one and the limit is not reached; need is then the full length with
                    // all insertions.
                    all.resize(2 * n + 1);
                    int need = which == 0 ? refenc(all.data(), static_cast<int>(n),
                                                   static_cast<int>(2 * n + 1))
                                          : static_cast<int>(refadd(all.data(), n, 2 * n + 1));
                    int inserts = need - static_cast<int>(n);
                    // Four bytes of "x\xff" from phase 0 hold two marks: need is 6 and inserts is
                    // 2, so the caps are 5, 6, 7 and 4 + 1 = 5. The first leaves one mark single,
                    // the others complete or halve the insertions.
                    for (int cap : {need - 1, need, need + 1, static_cast<int>(n) + inserts / 2}) {
                        // Without any insertion need - 1 is below n, and an exact block of that
                        // size would cut the data while the codec is still told n.
                        if (cap < static_cast<int>(n)) continue;
                        SCOPED_TRACE(::testing::Message()
                                     << (which ? "crnadd " : "iacenc ") << "pattern "
                                     << fake::hex(reinterpret_cast<const unsigned char *>(pat),
                                                  static_cast<int>(plen))
                                     << " n " << n << " phase " << phase << " cap " << cap);
                        std::vector<unsigned char> want(data);
                        want.resize(static_cast<size_t>(cap));
                        auto ex = exact(data, static_cast<size_t>(cap));
                        char *e = reinterpret_cast<char *>(ex.get());
                        int wr, gr;
                        if (which == 0) {
                            wr = refenc(want.data(), static_cast<int>(n), cap);
                            gr = iacenc(e, static_cast<int>(n), cap);
                        } else {
                            wr = static_cast<int>(
                                refadd(want.data(), n, static_cast<unsigned>(cap)));
                            gr = static_cast<int>(crnadd(e, n, static_cast<unsigned>(cap)));
                        }
                        ASSERT_EQ(gr, wr);
                        ASSERT_EQ(0, memcmp(ex.get(), want.data(), static_cast<size_t>(gr)));
                    }
                }
            }
        }
    }
}

int longhandler(int ev, int arg) {
    // A command divisible by 3 comes back as data and the others vanish: 246 is kept, 241 is
    // dropped. Output and silence thus both occur in long random input.
    if (ev == TNECMD) return arg % 3 == 0 ? arg : -1;
    return ev == TNESUB ? 7 : -1;
}

// iacdec on long blocks gives what the parser gives fed byte by byte.
TEST_F(Decoder, LongBlocksMatchParserBytewise) {
    std::mt19937 rng(9);
    for (int iter = 0; iter < 100; iter++) {
        std::vector<unsigned char> data = iter % 2 ? randdata(rng, 3000) : stretches(rng, 3000);
        // Three blocks parse the same data apart from each other: a in chunks with stale bytes
        // behind them, e in exact blocks, b one byte at a time. tnoini and the parser work on
        // whatever tnoscb points to, so it is switched before each use.
        tnoctl a{}, b{}, e{};
        tnoscb = &e;
        tnoini(10, longhandler);
        tnoscb = &a;
        tnoini(10, longhandler);
        std::string got, gotexact;
        for (size_t at = 0; at < data.size();) {
            size_t len = std::min(data.size() - at, static_cast<size_t>(rng() % 600));
            std::vector<unsigned char> piece(data.begin() + static_cast<long>(at),
                                             data.begin() + static_cast<long>(at + len));
            std::string chunk(piece.begin(), piece.end());
            chunk += std::string(8, '\xff'); // stale, past the data
            tnoscb = &a;
            int m = iacdec(chunk.data(), static_cast<int>(len));
            ASSERT_GE(m, 0);
            got += chunk.substr(0, static_cast<size_t>(m));
            auto ex = exact(piece, len);
            tnoscb = &e;
            m = iacdec(reinterpret_cast<char *>(ex.get()), static_cast<int>(len));
            ASSERT_GE(m, 0);
            gotexact.append(reinterpret_cast<char *>(ex.get()), static_cast<size_t>(m));
            at += len;
        }
        ASSERT_EQ(fake::hex(gotexact), fake::hex(got)) << "case " << iter << ", exact blocks";
        // The reference feeds the whole input to tnohose with no block edges, so a difference
        // points at iacdec's handling of runs or of commands cut between pieces.
        tnoscb = &b;
        tnoini(10, longhandler);
        std::string want;
        for (unsigned char ch : data) {
            int r = tnohose(ch);
            if (r != -1) want += static_cast<char>(r);
        }
        ASSERT_EQ(fake::hex(got), fake::hex(want)) << "case " << iter;
        // Equal output is not enough: a command left open at the end gives no byte, and only the
        // state tells the two apart.
        ASSERT_EQ(a.state, b.state) << "case " << iter;
    }
    // a, b and e are gone after the loop, so tnoscb must stop pointing at one of them.
    tnoscb = &blk;
}

// A host whose scanch answers past its count or below 0: the answer is
// kept within its count in every build, with no abort; no codec reads or
// writes past its block (exact blocks, for ASan) or grows the data past cap.
// An answer too high reads as "no mark there".
class OutOfRangeScan : public kxtest::Platform {};

TEST_F(OutOfRangeScan, AnswersAreClamped) {
    std::mt19937 rng(13);
    tnoctl blk{};
    tnoscb = &blk;
    // The block is initialised once for all cases, so a decode may begin in the state the previous
    // input left, even in the middle of a command.
    tnoini(10, longhandler);
    // Large positive biases push the answer above the count, which is cut to the count and so
    // means no mark. Large negative ones push it below 0, which is raised to 0 and claims a mark
    // at the current byte, whatever it holds.
    for (int bias : {1000, 1 << 30, -1000, -(1 << 30)}) {
        fake::st.scanbias = bias;
        for (int iter = 0; iter < 100; iter++) {
            unsigned n = 1 + rng() % 300;
            std::vector<unsigned char> data = iter % 2 ? randdata(rng, n) : stretches(rng, n);
            unsigned cap = n + rng() % (n + 1);
            SCOPED_TRACE(::testing::Message() << "bias " << bias << " case " << iter);
            auto e = exact(data, cap);
            int r = iacenc(reinterpret_cast<char *>(e.get()), int(n), int(cap));
            ASSERT_GE(r, int(n));
            ASSERT_LE(r, int(cap));
            // With no mark reported nothing is inserted, so data and length are unchanged. With a
            // negative bias an insertion may happen in the wrong place, so only the bounds n and
            // cap are checked.
            if (bias > 0) {
                ASSERT_TRUE(r == int(n) && memcmp(e.get(), data.data(), n) == 0);
            }
            e = exact(data, cap);
            unsigned u = crnadd(reinterpret_cast<char *>(e.get()), n, cap);
            ASSERT_GE(u, n);
            ASSERT_LE(u, cap);
            if (bias > 0) {
                ASSERT_TRUE(u == n && memcmp(e.get(), data.data(), n) == 0);
            }
            e = exact(data, n);
            int16_t flag = 0;
            u = crnstp(&flag, reinterpret_cast<char *>(e.get()), n);
            ASSERT_LE(u, n);
            if (bias > 0) {
                ASSERT_TRUE(u == n && memcmp(e.get(), data.data(), n) == 0);
            }
            e = exact(data, n);
            // Decoding can only keep or shorten the data, since each command takes at least two
            // bytes and yields at most one; hence the bounds 0 and n for either bias.
            r = iacdec(reinterpret_cast<char *>(e.get()), int(n));
            ASSERT_GE(r, 0);
            ASSERT_LE(r, int(n));
        }
    }
}

} // namespace
