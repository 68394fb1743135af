// In-place codecs of the Telnet data stream: IAC undoubling through the parser,
// IAC doubling, CR NUL insertion and removal. Each is one forward pass that
// finds sparse marks with scanch and steps byte by byte where marks are dense.
#include <assert.h>
#include <limits.h>
#include <string.h>

#include "engine/tno.h"
#include "platform/host.h"

enum { NUL = 0, LF = 10, CR = 13 };

// A run shorter than this counts as dense: the next run is looked at byte by
// byte for as long, before scanch is asked. Runs this short are also copied
// byte by byte.
enum { STEP = 16 };

// scanch, with its answer kept within the count it was given.
static inline int scan(const uint8_t *p, int value, int n) {
    int k = scanch(p, value, n);
    assert(k >= 0 && k <= n);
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

// Length of the run of bytes other than value at p, at most n. While marks are
// dense the first STEP bytes are looked at one by one; a run that outlasts them
// is found with scanch and ends the dense stretch, a short one starts it.
static inline unsigned run(const uint8_t *p, uint8_t value, unsigned n, bool *dense) {
    unsigned k = 0;
    if (*dense) {
        unsigned lim = n < STEP ? n : static_cast<unsigned>(STEP);
        while (k < lim && p[k] != value)
            k++;
        if (k < lim || k == n) return k;
    }
    k += find(p + k, value, n - k);
    *dense = k < STEP;
    return k;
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

// Length of the run of bytes equal to value at p, at most n, a word at a time.
static inline unsigned same(const uint8_t *p, uint8_t value, unsigned n) {
    const uint64_t all = 0x0101010101010101ull * value;
    unsigned k = 0;
    while (n - k >= 8 && load8(p + k) == all)
        k += 8;
    while (k < n && p[k] == value)
        k++;
    return k;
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

// Bytes crnstp steps over one by one before it asks whether NULs are still
// dense.
enum { WINDOW = 64 };

// crnstp where NULs are dense: at most WINDOW bytes from *rdp, a word at a
// time where no CR can make a NUL go, a CR NUL pair at a time where they
// follow each other. Returns whether a NUL was met, so the stretch stays dense.
static bool stripdense(uint8_t *b, unsigned n, unsigned *rdp, unsigned *wrp) {
    unsigned rd = *rdp, wr = *wrp;
    unsigned lim = n - rd > WINDOW ? rd + WINDOW : n;
    // b[rd - 1] is the byte received there: writes so far stop before it, or
    // rewrote it with itself while nothing had been taken out.
    uint8_t prev = rd > 0 ? b[rd - 1] : 0;
    bool nul = false;
    while (rd < lim) {
        if (n - rd >= 8 && prev != CR) {
            uint64_t w = load8(b + rd);
            if (!hasbyte(w, CR)) {
                nul = nul || hasbyte(w, NUL);
                if (wr != rd) store8(b + wr, w);
                rd += 8;
                wr += 8;
                prev = b[rd - 1];
                continue;
            }
        }
        // Four CR NUL pairs in a row give four CRs.
        if (n - rd >= 8 && memcmp(b + rd, crnuls, 8) == 0) {
            memset(b + wr, CR, 4);
            rd += 8;
            wr += 4;
            prev = NUL;
            nul = true;
            continue;
        }
        // This word holds a CR (or follows one): its bytes one by one.
        unsigned stop = lim - rd > 8 ? rd + 8 : lim;
        while (rd < stop) {
            uint8_t c = b[rd];
            if (c == CR && n - rd >= 2 && b[rd + 1] == NUL) {
                b[wr++] = CR;
                rd += 2;
                prev = NUL;
                nul = true;
                continue;
            }
            rd++;
            if (c == NUL) {
                nul = true;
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
    return nul;
}

extern "C" {

// A run of plain bytes is copied in one move, and not at all until a command
// has been taken out. IAC IAC in data state gives one 255, as the parser would,
// without a call; every other IAC sequence goes through the parser.
int iacdec(char *buf, int n) {
    uint8_t *in = reinterpret_cast<uint8_t *>(buf);
    uint8_t *out = in;
    const uint8_t *end = in + (n > 0 ? n : 0);
    bool dense = false;
    while (in < end) {
        const tnoctl *c = tnoscb;
        if (!c) break; // tnohose drops every byte when there is no block
        if (c->state == TNSDAT) {
            if (*in != TNIAC) {
                unsigned k = run(in, TNIAC, static_cast<unsigned>(end - in), &dense);
                down(out, in, k);
                in += k;
                out += k;
                if (in == end) break;
            }
            if (end - in >= 2 && in[1] == TNIAC) {
                do {
                    *out++ = TNIAC;
                    in += 2;
                } while (end - in >= 2 && in[0] == TNIAC && in[1] == TNIAC);
                continue;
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
    unsigned tail = len - first;
    unsigned gap = room < tail ? room : tail; // at least the doublings to come
    memmove(b + first + gap, b + first, tail);
    const uint8_t *in = b + first + gap, *end = b + len + gap;
    uint8_t *out = b + first;
    unsigned d = 0;
    bool dense = false;
    while (in < end && d < room) {
        if (*in == TNIAC) {
            unsigned r = same(in, TNIAC, static_cast<unsigned>(end - in));
            if (r > room - d) r = room - d;
            memset(out, TNIAC, 2 * r);
            in += r;
            out += 2 * r;
            d += r;
        } else {
            unsigned k = run(in, TNIAC, static_cast<unsigned>(end - in), &dense);
            down(out, in, k);
            in += k;
            out += k;
        }
    }
    down(out, in, static_cast<unsigned>(end - in)); // past the limit, unchanged
    return n + static_cast<int>(d);
}

// A NUL goes after each CR not followed by LF, and after a CR that ends the
// data, while the data is shorter than cap; once it reaches cap nothing more
// is inserted. Converted forwards from the first such CR, as iacenc does.
unsigned crnadd(char *buf, unsigned n, unsigned cap) {
    if (n == 0 || n >= cap) return n;
    uint8_t *b = reinterpret_cast<uint8_t *>(buf);
    unsigned room = cap - n;
    bool dense = false;
    unsigned first = 0;
    for (;;) {
        first += run(b + first, CR, n - first, &dense);
        if (first >= n) return n;
        if (first + 1 == n || b[first + 1] != LF) break;
        first += 2;
    }
    unsigned tail = n - first;
    unsigned gap = room < tail ? room : tail;
    memmove(b + first + gap, b + first, tail);
    const uint8_t *in = b + first + gap, *end = b + n + gap;
    uint8_t *out = b + first;
    unsigned d = 0;
    while (in < end && d < room) {
        if (*in != CR) {
            unsigned k = run(in, CR, static_cast<unsigned>(end - in), &dense);
            down(out, in, k);
            in += k;
            out += k;
            continue;
        }
        // A run of CRs: every one but the last is followed by a CR.
        unsigned r = same(in, CR, static_cast<unsigned>(end - in));
        unsigned m = r - 1 < room - d ? r - 1 : room - d;
        unsigned i = 0;
        for (; m - i >= 4; i += 4)
            memcpy(out + 2 * i, crnuls, 8);
        for (; i < m; i++) {
            out[2 * i] = CR;
            out[2 * i + 1] = NUL;
        }
        in += m;
        out += 2 * m;
        d += m;
        if (m < r - 1 || d == room) break;
        // The last CR of the run: a NUL unless LF follows it.
        *out++ = CR;
        in++;
        if (in == end || *in != LF) {
            *out++ = NUL;
            d++;
        } else {
            *out++ = LF;
            in++;
        }
    }
    down(out, in, static_cast<unsigned>(end - in)); // past the limit, unchanged
    return n + d;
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
