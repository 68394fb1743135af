// In-place codecs of the Telnet data stream: IAC undoubling through the parser,
// IAC doubling, CR NUL insertion and removal. Each byte moves a bounded number
// of times, so a block full of 255 or CR costs no more than plain data.
#include <assert.h>
#include <limits.h>
#include <string.h>

#include "engine/tno.h"
#include "platform/host.h"

enum { NUL = 0, LF = 10, CR = 13 };

// scanch, with its answer kept within the count it was given.
static int scan(const uint8_t *p, int value, int n) {
    int k = scanch(p, value, n);
    assert(k >= 0 && k <= n);
    return k < 0 ? 0 : k > n ? n : k;
}

// Offset of the first value in n bytes at p, n when there is none; scanch
// counts in int, so a longer block is scanned in pieces.
static unsigned find(const uint8_t *p, int value, unsigned n) {
    unsigned at = 0;
    while (n - at > INT_MAX) {
        int k = scan(p + at, value, INT_MAX);
        if (k < INT_MAX) return at + static_cast<unsigned>(k);
        at += INT_MAX;
    }
    return at + static_cast<unsigned>(scan(p + at, value, static_cast<int>(n - at)));
}

// Whether a mark at q gets a byte inserted after it: every 255 does; a CR
// does unless LF follows it, and the CR that ends the data always does.
static bool anchor(const uint8_t *buf, unsigned q, unsigned n, bool crlf) {
    return !crlf || q + 1 == n || buf[q + 1] != LF;
}

enum { SPREADCH = 256 };

// Second half of a growing pass. buf[e, n) has already been moved d bytes on;
// buf[0, e) holds exactly d anchors, the last ending at e. Working from the
// end, each segment is moved once to its place and ins is stored after its
// anchor. The anchors are found forwards with scanch one chunk at a time and
// replayed backwards, so the whole pass stays linear.
static void spread(uint8_t *buf, unsigned e, unsigned n, unsigned d, int mark, uint8_t ins,
                   bool crlf) {
    unsigned src = e, dst = e + d;
    while (d > 0 && src > 0) {
        unsigned lo = src > SPREADCH ? src - SPREADCH : 0;
        uint8_t at[SPREADCH];
        unsigned na = 0;
        for (unsigned p = lo; p < src; p++) {
            p += find(buf + p, mark, src - p);
            // The byte after p is still the original one: every write so far
            // went to dst or beyond, and dst is past src.
            if (p < src && anchor(buf, p, n, crlf)) at[na++] = static_cast<uint8_t>(p - lo);
        }
        while (na > 0 && d > 0) {
            unsigned q = lo + at[--na];
            unsigned len = src - (q + 1);
            dst -= len;
            memmove(buf + dst, buf + q + 1, len);
            buf[--dst] = ins;
            d--;
            src = q + 1;
        }
        if (d == 0) break; // what is left before src is already in place
        unsigned len = src - lo;
        dst -= len;
        memmove(buf + dst, buf + lo, len);
        src = lo;
    }
    assert(d == 0);
}

extern "C" {

// A run of plain bytes is copied in one move, and not at all until a command
// has been taken out; only IAC sequences go through the parser.
int iacdec(char *buf, int n) {
    uint8_t *in = reinterpret_cast<uint8_t *>(buf);
    uint8_t *out = in;
    int i = 0;
    while (i < n) {
        const tnoctl *c = tnoscb;
        if (!c) break; // tnohose drops every byte when there is no block
        if (c->state != TNSDAT || *in == TNIAC) {
            int r = tnohose(*in);
            in++;
            if (r != -1) *out++ = static_cast<uint8_t>(r);
            i++;
        } else {
            int k = scan(in, TNIAC, n - i);
            if (k == 0) k = 1; // cannot happen: this byte is not 255
            if (out != in) memmove(out, in, static_cast<size_t>(k));
            in += k;
            out += k;
            i += k;
        }
    }
    return static_cast<int>(out - reinterpret_cast<uint8_t *>(buf));
}

// Each 255 is doubled while the data is shorter than cap; the first 255 met at
// the limit and everything after it stay as they are. So exactly the first
// min(count of 255, cap - n) of them are doubled: count them first, then move
// every byte once, from the end.
int iacenc(char *buf, int n, int cap) {
    if (n <= 0 || n >= cap) return n;
    uint8_t *b = reinterpret_cast<uint8_t *>(buf);
    unsigned len = static_cast<unsigned>(n);
    unsigned room = static_cast<unsigned>(cap - n);
    unsigned d = 0, e = 0;
    for (unsigned p = 0; d < room;) {
        p += find(b + p, TNIAC, len - p);
        if (p >= len) break;
        e = ++p;
        d++;
    }
    if (d == 0) return n;
    memmove(b + e + d, b + e, len - e);
    spread(b, e, len, d, TNIAC, TNIAC, false);
    return n + static_cast<int>(d);
}

// A NUL goes after each CR not followed by LF, and after a CR that ends the
// data, while the data is shorter than cap; once it reaches cap nothing more
// is inserted. The same counting and one backward pass as iacenc.
unsigned crnadd(char *buf, unsigned n, unsigned cap) {
    if (n == 0 || n >= cap) return n;
    uint8_t *b = reinterpret_cast<uint8_t *>(buf);
    unsigned room = cap - n;
    unsigned d = 0, e = 0;
    for (unsigned i = 0; i < n && d < room;) {
        unsigned r = i + find(b + i, CR, n - i);
        if (r >= n) break;
        if (r + 1 < n && b[r + 1] == LF) {
            i = r + 2;
            continue;
        }
        e = i = r + 1;
        d++;
    }
    if (d == 0) return n;
    memmove(b + e + d, b + e, n - e);
    spread(b, e, n, d, CR, NUL, true);
    return n + d;
}

// One compacting pass: runs up to and including each CR are moved down over
// the NULs taken out. The flag ends up set only when the last byte is a CR,
// which is never taken out.
unsigned crnstp(int16_t *crpend, char *buf, unsigned n) {
    if (n == 0) return 0;
    uint8_t *b = reinterpret_cast<uint8_t *>(buf);
    unsigned rd = (*crpend != 0 && b[0] == NUL) ? 1 : 0;
    unsigned wr = 0;
    *crpend = 0;
    while (rd < n) {
        unsigned r = rd + find(b + rd, CR, n - rd);
        unsigned end = r < n ? r + 1 : n;
        if (wr != rd) memmove(b + wr, b + rd, end - rd);
        wr += end - rd;
        if (r >= n - 1) {
            if (r == n - 1) *crpend = 1;
            break;
        }
        rd = b[r + 1] == NUL ? r + 2 : r + 1;
    }
    return wr;
}
}
