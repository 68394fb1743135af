// Fuzz target: a byte stream decoded by iacdec in arbitrary pieces must give
// the same data, handler calls and final block as the parser fed one byte at a
// time, and nothing may be written past the sbsize bytes of sbbuf.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "engine/tno.h"

namespace {

// The block at the head of a record that gives room for any sbsize after it.
struct Guarded {
    tnoctl ctl;
    uint8_t more[256];
    uint8_t guard[16];
};
const size_t SBFROM = offsetof(tnoctl, sbbuf);

struct Call {
    int ev, arg, state, option, sbcount;
    uint32_t optflags;
    uint8_t sb[256];
};

std::vector<Call> calls;
uint8_t mode; // how the handler answers, from the input

int handler(int ev, int arg) {
    const tnoctl *c = tnoscb;
    Call k = {ev, arg, c->state, c->option, c->sbcount, c->optflags, {}};
    memcpy(k.sb, tnosbp(tnoscb), c->sbsize);
    calls.push_back(k);
    int opt = c->option;
    switch (ev) {
    case TNEWIL:
    case TNEDO:
        switch ((opt + mode) % 4) {
        case 0: tnoyes(1u << (opt % 32)); break;
        case 1: tnono(1u << (opt % 32)); break;
        case 2: tnono(0); break;
        default: tnoyes(0); break;
        }
        return (opt ^ mode) % 3 == 0 ? opt : -1;
    case TNECMD: return (arg + mode) % 2 ? arg : -1;
    case TNESUB: return mode & 1 ? 'S' : -1;
    default: return -1;
    }
}

void arm(Guarded &g, int sbsize, uint32_t flags) {
    memset(&g, 0, sizeof g);
    memset(reinterpret_cast<uint8_t *>(&g) + SBFROM, 0xA5, sizeof g - SBFROM);
    tnoscb = &g.ctl;
    tnoini(sbsize, handler);
    g.ctl.optflags = flags;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool intact(const Guarded &g) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&g);
    for (size_t i = SBFROM + g.ctl.sbsize; i < sizeof g; i++)
        if (p[i] != 0xA5) return false;
    return true;
}

bool same(const std::vector<Call> &a, const std::vector<Call> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (memcmp(&a[i], &b[i], sizeof(Call)) != 0) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    int sbsize = data[0];
    mode = data[1];
    uint32_t split = data[2] | 1u;
    uint32_t flags = data[1] * 0x01010101u;
    const uint8_t *s = data + 3;
    size_t n = size - 3;

    Guarded a, b;
    std::vector<uint8_t> outa, outb, chunk;

    arm(a, sbsize, flags);
    calls.clear();
    for (size_t at = 0; at < n;) {
        split = split * 1103515245u + 12345u;
        size_t len = (split >> 16) % 17;
        if (len > n - at) len = n - at;
        chunk.assign(s + at, s + at + len);
        int got = iacdec(reinterpret_cast<char *>(chunk.data()), static_cast<int>(len));
        check(got >= 0 && static_cast<size_t>(got) <= len);
        outa.insert(outa.end(), chunk.begin(), chunk.begin() + got);
        at += len;
    }
    std::vector<Call> callsa = calls;

    arm(b, sbsize, flags);
    calls.clear();
    for (size_t i = 0; i < n; i++) {
        int r = tnohose(s[i]);
        if (r != -1) outb.push_back(static_cast<uint8_t>(r));
    }

    check(outa == outb);
    check(same(callsa, calls));
    check(memcmp(&a, &b, sizeof a) == 0);
    check(intact(a) && intact(b));
    tnoscb = nullptr;
    return 0;
}
