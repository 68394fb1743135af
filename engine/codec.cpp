// In-place codecs of the Telnet data stream: IAC undoubling through the parser,
// IAC doubling, CR NUL insertion and removal. Each finds sparse marks with
// scanch. Where marks are dense, the growing codecs spread the data backwards
// into place and iacdec compacts it, by shuffles where the CPU has them, and
// otherwise step through it a word or a byte at a time.
#include <limits.h>
#include <stddef.h>
#include <string.h>

#include "engine/tno.h"
#include "platform/host.h"

enum { NUL = 0, LF = 10, CR = 13 };

// A run shorter than this counts as dense: the next run is looked at byte by
// byte for as long, before scanch is asked. Runs this short are also copied
// byte by byte.
enum { STEP = 16 };

// scanch, with its answer kept within the count it was given: an answer out
// of range is the host's fault, and in every build it costs no byte past the
// data, never an abort.
static inline int scan(const uint8_t *p, int value, int n) {
    int k = scanch(p, value, n);
    return k < 0 ? 0 : k > n ? n : k;
}

// Offset of the first value in n bytes at p, n when there is none; scanch
// counts in int, so a longer block is scanned in pieces.
static inline unsigned find(const uint8_t *p, int value, unsigned n) {
    unsigned at = 0;
    for (;;) {
        unsigned left = n - at;
        int piece = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        int k = scan(p + at, value, piece);
        if (k < piece || left <= INT_MAX) return at + static_cast<unsigned>(k);
        at += INT_MAX;
    }
}

// Moves k bytes down from in to out (out <= in); a short run byte by byte.
static inline void down(uint8_t *out, const uint8_t *in, unsigned k) {
    if (out == in) return;
    if (k < STEP) {
        for (unsigned i = 0; i < k; i++)
            out[i] = in[i];
    } else {
        memmove(out, in, k);
    }
}

static inline uint64_t load8(const uint8_t *p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

static inline void store8(uint8_t *p, uint64_t w) {
    memcpy(p, &w, sizeof w);
}

// Whether any byte of w equals value; exact, not per byte.
static inline bool hasbyte(uint64_t w, uint8_t value) {
    const uint64_t ones = 0x0101010101010101ull;
    uint64_t x = w ^ (ones * value);
    return ((x - ones) & ~x & (ones << 7)) != 0;
}

static const uint8_t crnuls[8] = {CR, NUL, CR, NUL, CR, NUL, CR, NUL};

// Bytes a codec steps over where marks are dense before it asks whether they
// still are.
enum { WINDOW = 64 };

// Bytes a growing codec converts where marks are dense before it asks whether
// they still are: its byte step is the plain one, so it can go on for longer.
enum { RUN = 256 };

// crnstp where NULs are dense: at most WINDOW bytes from *rdp, a word at a
// time where no CR can make a NUL go, a CR NUL pair at a time where they
// follow each other. Returns whether NULs are still dense: a NUL or a CR in
// half the words at least.
static bool stripdense(uint8_t *b, unsigned n, unsigned *rdp, unsigned *wrp) {
    unsigned rd = *rdp, wr = *wrp;
    unsigned lim = n - rd > WINDOW ? rd + WINDOW : n;
    // b[rd - 1] is the byte received there: writes so far stop before it, or
    // rewrote it with itself while nothing had been taken out.
    uint8_t prev = rd > 0 ? b[rd - 1] : 0;
    unsigned steps = 0, work = 0; // words stepped over, and those with a NUL or a CR
    while (rd < lim) {
        if (n - rd >= 8 && prev != CR) {
            uint64_t w = load8(b + rd);
            if (!hasbyte(w, CR)) {
                work += hasbyte(w, NUL);
                steps++;
                if (wr != rd) store8(b + wr, w);
                rd += 8;
                wr += 8;
                prev = b[rd - 1];
                continue;
            }
        }
        // Four CR NUL pairs in a row give four CRs.
        if (n - rd >= 8 && memcmp(b + rd, crnuls, 8) == 0) {
            do {
                memset(b + wr, CR, 4);
                rd += 8;
                wr += 4;
                work++;
                steps++;
            } while (n - rd >= 8 && memcmp(b + rd, crnuls, 8) == 0);
            prev = NUL;
            continue;
        }
        // This word holds a CR (or follows one): its bytes one by one.
        if (n - rd >= 8) {
            for (unsigned i = 0; i < 8; i++) {
                uint8_t c = b[rd + i];
                if (c == NUL && prev == CR) {
                    prev = NUL;
                    continue;
                }
                b[wr++] = c;
                prev = c;
            }
            rd += 8;
            work++;
            steps++;
            continue;
        }
        work++;
        steps++;
        unsigned stop = lim - rd > 8 ? rd + 8 : lim;
        while (rd < stop) {
            uint8_t c = b[rd];
            if (c == CR && n - rd >= 2 && b[rd + 1] == NUL) {
                b[wr++] = CR;
                rd += 2;
                prev = NUL;
                continue;
            }
            rd++;
            if (c == NUL) {
                if (prev == CR) {
                    prev = NUL;
                    continue;
                }
            }
            b[wr++] = c;
            prev = c;
        }
    }
    *rdp = rd;
    *wrp = wr;
    return 2 * work >= steps;
}

// The state of a growing pass: the data still to read at [in, end), moved up
// by at least the insertions to come, the output at out, d bytes inserted of
// at most room. Since out trails in by at least the insertions still to come,
// a byte is always read before its place is written.
typedef struct grow grow;
struct grow {
    const uint8_t *in, *end;
    uint8_t *out;
    unsigned d, room;
};

// iacenc where 255s are dense: at most WINDOW bytes, a word at a time where it
// holds no 255 or nothing else, else byte by byte. Returns whether 255s are
// still dense: one in STEP bytes.
static bool encwords(grow *g) {
    const uint8_t *in = g->in, *end = g->end;
    const uint8_t *lim = end - in > WINDOW ? in + WINDOW : end;
    uint8_t *out = g->out;
    unsigned d = g->d;
    const unsigned room = g->room; // the stores through out may alias *g
    const uint8_t *start = in;
    const unsigned d0 = d;
    while (in < lim && d < room) {
        if (end - in >= 8) {
            uint64_t w = load8(in);
            if (!hasbyte(w, TNIAC)) {
                store8(out, w);
                in += 8;
                out += 8;
                continue;
            }
            // Eight 255s to come, so out trails in by at least eight; a run of
            // them goes on past the window.
            if (w == ~0ull && room - d >= 8) {
                do {
                    store8(out, w);
                    store8(out + 8, w);
                    in += 8;
                    out += 16;
                    d += 8;
                } while (end - in >= 8 && room - d >= 8 && load8(in) == w);
                continue;
            }
        }
        if (end - in >= 8 && room - d >= 8) {
            // The word's bytes one by one; the limit cannot be met within them.
            uint8_t *o = out;
            for (unsigned i = 0; i < 8; i++) {
                uint8_t ch = in[i];
                *o++ = ch;
                if (ch == TNIAC) *o++ = TNIAC;
            }
            d += static_cast<unsigned>(o - out) - 8;
            out = o;
            in += 8;
            continue;
        }
        const uint8_t *stop = lim - in > 8 ? in + 8 : lim;
        while (in < stop) {
            uint8_t ch = *in++;
            *out++ = ch;
            if (ch == TNIAC) {
                *out++ = TNIAC;
                if (++d == room) break;
            }
        }
    }
    g->in = in;
    g->out = out;
    g->d = d;
    return (d - d0) * STEP >= static_cast<unsigned>(in - start);
}

// crnadd where CRs are dense, as encwords; a CR followed by LF counts too.
// Returns whether CRs are still dense: a CR in half the words at least.
static bool addwords(grow *g) {
    const uint8_t *in = g->in, *end = g->end;
    const uint8_t *lim = end - in > WINDOW ? in + WINDOW : end;
    uint8_t *out = g->out;
    unsigned d = g->d;
    const unsigned room = g->room; // the stores through out may alias *g
    unsigned steps = 0, work = 0; // words stepped over, and those with a CR
    const uint64_t allcr = 0x0101010101010101ull * CR;
    while (in < lim && d < room) {
        if (end - in >= 9) {
            uint64_t w = load8(in);
            if (!hasbyte(w, CR)) {
                store8(out, w);
                in += 8;
                out += 8;
                steps++;
                continue;
            }
            // Eight CRs that each get a NUL: out trails in by at least eight.
            if (w == allcr && in[8] != LF && room - d >= 8) {
                do {
                    memcpy(out, crnuls, 8);
                    memcpy(out + 8, crnuls, 8);
                    in += 8;
                    out += 16;
                    d += 8;
                    work++;
                    steps++;
                } while (end - in >= 9 && room - d >= 8 && load8(in) == w && in[8] != LF);
                continue;
            }
        }
        if (end - in >= 9 && room - d >= 8) {
            // As in encdense; each follower is read before a NUL takes its place.
            uint8_t *o = out;
            for (unsigned i = 0; i < 8; i++) {
                uint8_t ch = in[i];
                *o++ = ch;
                if (ch == CR && in[i + 1] != LF) *o++ = NUL;
            }
            d += static_cast<unsigned>(o - out) - 8;
            out = o;
            in += 8;
            work++;
            steps++;
            continue;
        }
        work++;
        steps++;
        const uint8_t *stop = lim - in > 8 ? in + 8 : lim;
        while (in < stop) {
            uint8_t ch = *in++;
            *out++ = ch;
            if (ch == CR) {
                if (in == end || *in != LF) {
                    *out++ = NUL;
                    if (++d == room) break;
                }
            }
        }
    }
    g->in = in;
    g->out = out;
    g->d = d;
    return 2 * work >= steps;
}

// iacenc where encwords found 255s dense: RUN bytes after RUN bytes while one
// in STEP of them is a 255, byte by byte with no test but the mark's own.
// Returns whether 255s are still dense.
static bool encrun(grow *g) {
    const uint8_t *in = g->in, *end = g->end;
    uint8_t *out = g->out;
    unsigned d = g->d;
    const unsigned room = g->room; // the stores through out may alias *g
    bool dense;
    do {
        // Each byte inserts at most one, so the limit cannot be met within
        // room - d bytes: no test per byte but the mark's own.
        const uint8_t *start = in;
        const unsigned d0 = d;
        ptrdiff_t k = end - in;
        if (k > RUN) k = RUN;
        if (room - d < static_cast<unsigned>(k)) k = static_cast<ptrdiff_t>(room - d);
        const uint8_t *lim = in + k;
        uint8_t *o = out;
        while (in < lim) {
            uint8_t ch = *in++;
            *o++ = ch;
            if (ch == TNIAC) *o++ = TNIAC;
        }
        d += static_cast<unsigned>(o - out) - static_cast<unsigned>(k);
        out = o;
        dense = (d - d0) * STEP >= static_cast<unsigned>(in - start);
    } while (dense && in < end && d < room);
    g->in = in;
    g->out = out;
    g->d = d;
    return dense;
}

// crnadd where addwords found CRs dense, as encrun, a CR followed by LF
// counted too; each follower is read before a NUL takes its place.
static bool addrun(grow *g) {
    const uint8_t *in = g->in, *end = g->end;
    uint8_t *out = g->out;
    unsigned d = g->d;
    const unsigned room = g->room; // the stores through out may alias *g
    bool dense;
    do {
        const uint8_t *start = in;
        unsigned crs = 0;
        ptrdiff_t k = end - in;
        if (k > RUN) k = RUN;
        if (room - d < static_cast<unsigned>(k)) k = static_cast<ptrdiff_t>(room - d);
        // The last byte of the data has no follower: it is stepped apart.
        const uint8_t *lim = in + k;
        bool last = lim == end;
        if (last) lim--;
        uint8_t *o = out;
        while (in < lim) {
            uint8_t ch = *in++;
            *o++ = ch;
            if (ch == CR) {
                crs++;
                if (*in != LF) *o++ = NUL;
            }
        }
        if (last) {
            uint8_t ch = *in++;
            *o++ = ch;
            if (ch == CR) {
                crs++;
                *o++ = NUL;
            }
        }
        d += static_cast<unsigned>(o - out) - static_cast<unsigned>(k);
        out = o;
        dense = crs * STEP >= static_cast<unsigned>(in - start);
    } while (dense && in < end && d < room);
    g->in = in;
    g->out = out;
    g->d = d;
    return dense;
}

// A dense stretch is first met a word at a time, which also passes cheaply
// over a lone cluster of marks; once it proves dense it goes on in runs.
static bool encdense(grow *g) {
    return encwords(g) && g->in < g->end && g->d < g->room ? encrun(g) : false;
}

static bool adddense(grow *g) {
    return addwords(g) && g->in < g->end && g->d < g->room ? addrun(g) : false;
}

// Words of four IAC IAC pairs from *inp on (at least the one there), each
// giving four 255s at *outp: the words taken.
static inline unsigned iacpairs(uint8_t **inp, uint8_t **outp, const uint8_t *end) {
    uint8_t *in = *inp, *out = *outp;
    unsigned k = 0;
    do {
        memset(out, TNIAC, 4);
        in += 8;
        out += 4;
        k++;
    } while (end - in >= 8 && load8(in) == ~0ull);
    *inp = in;
    *outp = out;
    return k;
}

// iacdec in data state where 255s are dense: at most WINDOW bytes, a word at
// a time where it holds no 255, IAC IAC as one 255. Stops before an IAC that
// begins a command, which is the parser's. Returns whether 255s are still
// dense: one in half the words at least, or a command next.
static bool decdense(uint8_t **inp, uint8_t **outp, const uint8_t *end) {
    uint8_t *in = *inp, *out = *outp;
    const uint8_t *lim = end - in > WINDOW ? in + WINDOW : end;
    unsigned steps = 0, work = 0;
    bool command = false;
    while (in < lim && !command) {
        if (end - in >= 8) {
            uint64_t w = load8(in);
            if (!hasbyte(w, TNIAC)) {
                if (out != in) store8(out, w);
                in += 8;
                out += 8;
                steps++;
                continue;
            }
            // Four IAC IAC pairs in a row give four 255s.
            if (w == ~0ull) {
                unsigned k = iacpairs(&in, &out, end);
                steps += k;
                work += k;
                continue;
            }
        }
        steps++;
        work++;
        const uint8_t *stop = lim - in > 8 ? in + 8 : lim;
        while (in < stop) {
            uint8_t c = *in;
            if (c != TNIAC) {
                *out++ = c;
                in++;
            } else if (end - in >= 2 && in[1] == TNIAC) {
                *out++ = TNIAC;
                in += 2;
            } else {
                command = true;
                break;
            }
        }
    }
    *inp = in;
    *outp = out;
    return command || 2 * work >= steps;
}

// Offset of the first CR in n bytes that gets a NUL: one that LF does not
// follow, or the last byte; n when there is none. Where CR LF pairs come close
// together, the words that hold a CR are stepped over byte by byte.
static unsigned anchor(const uint8_t *b, unsigned n) {
    unsigned at = 0;
    bool dense = false;
    while (at < n) {
        if (dense) {
            unsigned lim = n - at > WINDOW ? at + WINDOW : n, start = at, crs = 0;
            while (at < lim) {
                if (n - at >= 8 && !hasbyte(load8(b + at), CR)) {
                    at += 8;
                    continue;
                }
                unsigned stop = n - at > 8 ? at + 8 : n;
                for (; at < stop; at++) {
                    if (b[at] != CR) continue;
                    if (at + 1 == n || b[at + 1] != LF) return at;
                    crs++;
                }
            }
            dense = crs * STEP >= at - start;
            continue;
        }
        unsigned k = find(b + at, CR, n - at);
        at += k;
        if (at >= n) return n;
        if (at + 1 == n || b[at + 1] != LF) return at;
        at += 2;
        dense = k < STEP;
    }
    return n;
}

// ---- the growing codecs where marks are dense, on x86 with SSSE3 ----
//
// When every insertion fits within cap, the result is known in advance: each
// mark gets its byte. The marks are counted first, 64 bytes at a time, and the
// data is then spread from its end backwards, 16 and 8 bytes at a time,
// straight into its final places: no move of the tail and no pass byte by
// byte. The bytes and insertions of each 8 are laid out by one shuffle from a
// table indexed by their marks. Where the insertions would not all fit, the
// forward pass keeps to the limit.
#if defined(__x86_64__) || defined(__i386__)
#define KX_SPREAD 1
#include <immintrin.h>

// Shuffle controls: for each mask of marks in 8 bytes, the 8 + k output bytes
// in the top lanes of 16 (each mark followed by itself, or by NUL when nuls),
// the lanes below them zero. count holds k.
struct spreadtab {
    uint8_t lane[256][16];
    uint8_t count[256];
};

static constexpr spreadtab makespread(bool nuls) {
    spreadtab t{};
    for (unsigned m = 0; m < 256; m++) {
        uint8_t list[16] = {};
        unsigned len = 0;
        for (unsigned j = 0; j < 8; j++) {
            list[len++] = static_cast<uint8_t>(j);
            if (m >> j & 1) list[len++] = nuls ? 0x80 : static_cast<uint8_t>(j);
        }
        for (unsigned l = 0; l < 16; l++)
            t.lane[m][l] = l < 16 - len ? 0x80 : list[l - (16 - len)];
        t.count[m] = static_cast<uint8_t>(len - 8);
    }
    return t;
}

alignas(16) static constexpr spreadtab dupspread = makespread(false);
alignas(16) static constexpr spreadtab nulspread = makespread(true);

static bool canspread() {
    return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
}

// One mark byte in every lane.
template <bool crs> __attribute__((target("ssse3,popcnt"))) static inline __m128i marks16() {
    return _mm_set1_epi8(
        static_cast<char>(crs ? static_cast<uint8_t>(CR) : static_cast<uint8_t>(TNIAC)));
}

// The lanes of x that are marks: 255s (crs false), or CRs that LF does not
// follow (crs true); lfnext says whether the byte after the last lane is LF.
template <bool crs>
__attribute__((target("ssse3,popcnt"))) static inline unsigned markmask(__m128i x, unsigned lfnext,
                                                                        unsigned *lfmask) {
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, marks16<crs>())));
    if (crs) {
        unsigned l = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(LF))));
        m &= ~((l >> 1) | (lfnext << 15));
        *lfmask = l;
    }
    return m;
}

// Whether marks are dense enough from the first one on for spreading: one in
// STEP bytes of the next PROBE.
enum { PROBE = 64 };

// The marks in [from, n), a CR that ends the data counted; UINT_MAX when they
// are sparse in the probe.
template <bool crs>
__attribute__((target("ssse3,popcnt"))) static unsigned countmarks(const uint8_t *b, unsigned from,
                                                                   unsigned n) {
    unsigned total = 0, i = from, l;
    unsigned probe = n - from > PROBE ? from + PROBE : n;
    bool probed = false;
    // 64 bytes at a time, as one mask; the first 64 are the probe.
    for (; n - i >= 64; i += 64) {
        uint64_t m = 0, lf = 0;
        for (unsigned q = 0; q < 4; q++) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i + 16 * q));
            m |= static_cast<uint64_t>(
                     static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, marks16<crs>()))))
                 << (16 * q);
            if (crs)
                lf |= static_cast<uint64_t>(static_cast<unsigned>(
                          _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(LF)))))
                      << (16 * q);
        }
        if (crs) {
            uint64_t lfnext = n - i > 64 && b[i + 64] == LF;
            m &= ~((lf >> 1) | (lfnext << 63));
        }
        total += static_cast<unsigned>(__builtin_popcountll(m));
        if (!probed) {
            if (total * STEP < 64) return UINT_MAX;
            probed = true;
        }
    }
    for (; n - i >= 16; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        unsigned lfnext = crs && n - i > 16 && b[i + 16] == LF;
        total += static_cast<unsigned>(__builtin_popcount(markmask<crs>(x, lfnext, &l)));
        if (!probed && i + 16 >= probe) {
            if (total * STEP < i + 16 - from) return UINT_MAX;
            probed = true;
        }
    }
    if (i < n && n >= 16) {
        // The last 16 bytes of the data, those counted already masked off.
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + n - 16));
        unsigned m = markmask<crs>(x, 0, &l) & (0xffffu << (i - (n - 16)));
        total += static_cast<unsigned>(__builtin_popcount(m));
    } else {
        for (; i < n; i++) {
            if (crs)
                total += b[i] == CR && (i + 1 == n || b[i + 1] != LF);
            else
                total += b[i] == TNIAC;
        }
    }
    if (!probed && total * STEP < n - from) return UINT_MAX;
    return total;
}

// Spreads [from, n) up by the insertions it holds, total of them, which all
// fit, from the end backwards. A chunk's output is stored as 16 bytes that end
// where it ends; the lanes below it hold nothing of use and land on the chunk
// itself or above, never on data still to be read, while at least 8
// insertions lie below the chunk's end. Below that, those lanes are stored
// with what they held. Chunks may reach below from, where no byte is a mark.
// The follower of each CR is carried down from the chunk above, whose place
// may hold output by then.
template <bool crs>
__attribute__((target("ssse3,popcnt"))) static void spread(uint8_t *b, unsigned from, unsigned n,
                                                           unsigned total) {
    const spreadtab &t = crs ? nulspread : dupspread;
    const __m128i full = crs ? _mm_set1_epi16(CR) : _mm_set1_epi8(static_cast<char>(TNIAC));
    const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    unsigned i = n, r = total; // r: insertions in [from, i)
    unsigned lfnext = 0, l = 0;
    // 16 bytes at a time, the upper 8 first: at least 8 insertions lie below
    // the end of each half.
    while (r >= 16 && i - from >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i - 16));
        unsigned m = markmask<crs>(x, lfnext, &l);
        lfnext = l & 1;
        i -= 16;
        if (m == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(b + i + r), x);
            continue;
        }
        if (m == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(b + i + r - 16), full);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(b + i + r), full);
            r -= 16;
            continue;
        }
        unsigned hi = m >> 8, lo = m & 0xff;
        __m128i up = _mm_shuffle_epi8(
            _mm_srli_si128(x, 8), _mm_load_si128(reinterpret_cast<const __m128i *>(t.lane[hi])));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b + i + r), up);
        r -= t.count[hi];
        __m128i down =
            _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i *>(t.lane[lo])));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b + i + r - 8), down);
        r -= t.count[lo];
    }
    // 8 bytes at a time while the 16 stored stay within the buffer.
    while (r > 0 && i >= 8 && i + r >= 16) {
        __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + i - 8));
        unsigned m = markmask<crs>(x, 0, &l) & 0xff & ~(lfnext << 7);
        lfnext = l & 1;
        i -= 8;
        if (m == 0) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(b + i + r), x);
            continue;
        }
        unsigned k = t.count[m];
        __m128i v =
            _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i *>(t.lane[m])));
        __m128i *to = reinterpret_cast<__m128i *>(b + i + r - 8);
        if (r < 8) {
            __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(8 - k)), iota);
            __m128i old = _mm_loadu_si128(to);
            v = _mm_or_si128(_mm_and_si128(keep, old), _mm_andnot_si128(keep, v));
        }
        _mm_storeu_si128(to, v);
        r -= k;
    }
    while (r > 0) {
        uint8_t c = b[--i];
        bool ins;
        if (crs) {
            ins = c == CR && !lfnext;
            lfnext = c == LF;
        } else {
            ins = c == TNIAC;
        }
        if (ins) b[i + r--] = crs ? static_cast<uint8_t>(NUL) : static_cast<uint8_t>(TNIAC);
        b[i + r] = c;
    }
}

// Compaction controls for iacdec in data state: for each mask of 255s in 8
// bytes, the lanes kept (IAC IAC as one 255), how many, and how many bytes are
// taken: 8, or fewer when a 255 begins a command or its partner lies past the
// 8. The lanes past those kept are their own, so that a store made before
// anything was taken out rewrites the bytes after the output unchanged.
struct packtab {
    uint8_t lane[256][8];
    uint8_t take[256];
    uint8_t keep[256];
};

static constexpr packtab makepack() {
    packtab t{};
    for (unsigned m = 0; m < 256; m++) {
        unsigned j = 0, out = 0;
        while (j < 8) {
            if (!(m >> j & 1)) {
                t.lane[m][out++] = static_cast<uint8_t>(j++);
                continue;
            }
            if (j == 7 || !(m >> (j + 1) & 1)) break;
            t.lane[m][out++] = static_cast<uint8_t>(j);
            j += 2;
        }
        t.take[m] = static_cast<uint8_t>(j);
        t.keep[m] = static_cast<uint8_t>(out);
        for (unsigned l = out; l < 8; l++)
            t.lane[m][l] = static_cast<uint8_t>(l);
    }
    return t;
}

alignas(16) static constexpr packtab iacpack = makepack();

// decdense by shuffles: 8 bytes at a time compacted in one store. The store
// reaches 8 bytes from the output, which stays at or before the input; it may
// land on bytes not yet taken only while nothing has been taken out, and then
// rewrites them as they are. Else such a chunk is stored byte by byte.
__attribute__((target("ssse3,popcnt"))) static bool decpack(uint8_t **inp, uint8_t **outp,
                                                            const uint8_t *end) {
    uint8_t *in = *inp, *out = *outp;
    const uint8_t *lim = end - in > WINDOW ? in + WINDOW : end;
    const __m128i iac = _mm_set1_epi8(static_cast<char>(TNIAC));
    unsigned steps = 0, work = 0;
    while (in < lim && end - in >= 8) {
        __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, iac))) & 0xff;
        if (m == 0xff) { // IAC IAC pairs back to back go on past the window, as in decdense
            unsigned k = iacpairs(&in, &out, end);
            steps += k;
            work += k;
            continue;
        }
        unsigned take = iacpack.take[m], keep = iacpack.keep[m];
        __m128i v = _mm_shuffle_epi8(
            x, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(iacpack.lane[m])));
        steps++;
        work += m != 0;
        // The next load's address must not wait for the table: whole chunks
        // step by a constant.
        if (__builtin_expect(take == 8, 1)) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out), v);
            in += 8;
            out += keep;
            continue;
        }
        if (take == 0) { // a command begins here: the parser's
            *inp = in;
            *outp = out;
            return true;
        }
        if (out == in || out + 8 <= in + take) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out), v);
        } else {
            alignas(16) uint8_t tmp[16];
            _mm_store_si128(reinterpret_cast<__m128i *>(tmp), v);
            for (unsigned i = 0; i < keep; i++)
                out[i] = tmp[i];
        }
        in += take;
        out += keep;
    }
    // Fewer than 8 bytes left are decdense's.
    *inp = in;
    *outp = out;
    return 2 * work >= steps;
}

// Spreads [first, n) when marks are dense there and all of them fit in room;
// returns the insertions made, or 0 when the data is left to the forward pass.
template <bool crs>
static unsigned spreadmarks(uint8_t *b, unsigned first, unsigned n, unsigned room) {
    // First a look at the next 8 bytes, which passes sparse data at once. A
    // run of nothing but marks in a longer block is the forward pass's: it
    // moves them a word at a time with nothing to count.
    const uint8_t mark = crs ? static_cast<uint8_t>(CR) : static_cast<uint8_t>(TNIAC);
    if (n - first < 9) return 0;
    uint64_t next = load8(b + first + 1);
    if (!hasbyte(next, mark) || (next == 0x0101010101010101ull * mark && n - first > 2 * PROBE))
        return 0;
    if (!canspread()) return 0;
    unsigned k = countmarks<crs>(b, first, n);
    if (k == UINT_MAX || k > room) return 0; // the forward pass keeps to the limit
    spread<crs>(b, first, n, k);
    return k;
}
#endif

extern "C" {

// A run of plain bytes is copied in one move, and not at all until a command
// has been taken out. IAC IAC in data state gives one 255, as the parser would,
// without a call; every other IAC sequence goes through the parser.
int iacdec(char *buf, int n) {
    uint8_t *in = reinterpret_cast<uint8_t *>(buf);
    uint8_t *out = in;
    const uint8_t *end = in + (n > 0 ? n : 0);
    bool dense = false;
#ifdef KX_SPREAD
    const bool shuffles = canspread();
#endif
    while (in < end) {
        const tnoctl *c = tnoscb;
        if (!c) break; // tnohose drops every byte when there is no block
        if (c->state == TNSDAT) {
            if (dense) {
#ifdef KX_SPREAD
                // decdense takes runs of IAC IAC pairs with less to set up,
                // and the last few bytes.
                bool pack = shuffles && end - in >= 8 && load8(in) != ~0ull;
                dense = pack ? decpack(&in, &out, end) : decdense(&in, &out, end);
#else
                dense = decdense(&in, &out, end);
#endif
                if (in == end) break;
                if (*in != TNIAC || (end - in >= 2 && in[1] == TNIAC)) continue;
            } else {
                if (*in != TNIAC) {
                    unsigned k = find(in, TNIAC, static_cast<unsigned>(end - in));
                    down(out, in, k);
                    in += k;
                    out += k;
                    dense = k < STEP;
                    if (in == end) break;
                }
                if (end - in >= 2 && in[1] == TNIAC) {
                    *out++ = TNIAC;
                    in += 2;
                    dense = dense || (in < end && *in == TNIAC); // pairs back to back
                    continue;
                }
            }
        }
        // One call site, so that link-time optimisation can inline the parser.
        int r = tnohose(*in++);
        if (r != -1) *out++ = static_cast<uint8_t>(r);
    }
    return static_cast<int>(out - reinterpret_cast<uint8_t *>(buf));
}

// Each 255 is doubled while the data is shorter than cap; the first 255 met at
// the limit and everything after it stay as they are. The data from the first
// 255 on is moved up by as many bytes as can be inserted, and then converted
// forwards into place: the output never overtakes what is still to be read.
int iacenc(char *buf, int n, int cap) {
    if (n <= 0 || n >= cap) return n;
    uint8_t *b = reinterpret_cast<uint8_t *>(buf);
    unsigned len = static_cast<unsigned>(n);
    unsigned room = static_cast<unsigned>(cap - n);
    unsigned first = find(b, TNIAC, len);
    if (first >= len) return n;
#ifdef KX_SPREAD
    if (unsigned k = spreadmarks<false>(b, first, len, room)) return n + static_cast<int>(k);
#endif
    unsigned tail = len - first;
    unsigned gap = room < tail ? room : tail; // at least the doublings to come
    memmove(b + first + gap, b + first, tail);
    grow g = {b + first + gap, b + len + gap, b + first, 0, room};
    bool dense = true;
    while (g.in < g.end && g.d < room) {
        if (dense) {
            dense = encdense(&g);
            continue;
        }
        if (*g.in == TNIAC) {
            g.in++;
            g.out[0] = TNIAC;
            g.out[1] = TNIAC;
            g.out += 2;
            g.d++;
            continue;
        }
        unsigned k = find(g.in, TNIAC, static_cast<unsigned>(g.end - g.in));
        down(g.out, g.in, k);
        g.in += k;
        g.out += k;
        dense = k < STEP;
    }
    down(g.out, g.in, static_cast<unsigned>(g.end - g.in)); // past the limit, unchanged
    return n + static_cast<int>(g.d);
}

// A NUL goes after each CR not followed by LF, and after a CR that ends the
// data, while the data is shorter than cap; once it reaches cap nothing more
// is inserted. Converted forwards from the first such CR, as iacenc does.
unsigned crnadd(char *buf, unsigned n, unsigned cap) {
    if (n == 0 || n >= cap) return n;
    uint8_t *b = reinterpret_cast<uint8_t *>(buf);
    unsigned room = cap - n;
    unsigned first = anchor(b, n);
    if (first >= n) return n;
#ifdef KX_SPREAD
    if (unsigned k = spreadmarks<true>(b, first, n, room)) return n + k;
#endif
    unsigned tail = n - first;
    unsigned gap = room < tail ? room : tail;
    memmove(b + first + gap, b + first, tail);
    grow g = {b + first + gap, b + n + gap, b + first, 0, room};
    bool dense = true;
    while (g.in < g.end && g.d < room) {
        if (dense) {
            dense = adddense(&g);
            continue;
        }
        if (*g.in == CR) {
            g.in++;
            *g.out++ = CR;
            if (g.in == g.end || *g.in != LF) {
                *g.out++ = NUL;
                g.d++;
            }
            continue;
        }
        unsigned k = find(g.in, CR, static_cast<unsigned>(g.end - g.in));
        down(g.out, g.in, k);
        g.in += k;
        g.out += k;
        dense = k < STEP;
    }
    down(g.out, g.in, static_cast<unsigned>(g.end - g.in)); // past the limit, unchanged
    return n + g.d;
}

// One compacting pass over the NULs: a NUL goes when a CR is before it, or at
// the start of the block when the flag says the last one ended with CR. The
// flag ends up set only when the last byte is a CR, which is never taken out.
unsigned crnstp(int16_t *crpend, char *buf, unsigned n) {
    if (n == 0) return 0;
    uint8_t *b = reinterpret_cast<uint8_t *>(buf);
    unsigned rd = (*crpend != 0 && b[0] == NUL) ? 1 : 0;
    unsigned wr = 0;
    *crpend = b[n - 1] == CR ? 1 : 0;
    bool dense = false;
    while (rd < n) {
        if (dense) {
            dense = stripdense(b, n, &rd, &wr);
            continue;
        }
        unsigned k = find(b + rd, NUL, n - rd);
        unsigned j = rd + k; // the NUL, or n
        // As in stripdense, b[j - 1] is still the byte received there.
        bool drop = j < n && j > 0 && b[j - 1] == CR;
        unsigned keep = j < n && !drop ? k + 1 : k;
        down(b + wr, b + rd, keep);
        wr += keep;
        rd = j < n ? j + 1 : n;
        dense = k < STEP;
    }
    return wr;
}
}
