// Fuzz target: iacenc, crnadd and crnstp against plain out-of-place
// renderings of their rules, with a guard past the capacity, and the round
// trips iacenc/iacdec and crnadd/crnstp when the capacity leaves room.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/tno.h"

namespace {

typedef std::vector<uint8_t> Bytes;
const uint8_t GUARD = 0x5A;
const size_t GUARDLEN = 32;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The first min(count, cap - n) marks get a byte after them; nothing once the
// data fills cap.
Bytes grown(const Bytes &in, size_t cap, bool cr) {
    Bytes out;
    size_t room = cap > in.size() ? cap - in.size() : 0;
    for (size_t i = 0; i < in.size(); i++) {
        out.push_back(in[i]);
        bool mark = cr ? in[i] == 13 && (i + 1 == in.size() || in[i + 1] != 10) : in[i] == 255;
        if (mark && room > 0) {
            out.push_back(cr ? 0 : 255);
            room--;
        }
    }
    return out;
}

Bytes stripped(const Bytes &in, int16_t *flag) {
    Bytes out;
    if (in.empty()) return out;
    size_t i = 0;
    if (*flag && in[0] == 0) i = 1;
    *flag = 0;
    for (; i < in.size(); i++) {
        out.push_back(in[i]);
        if (in[i] == 13) {
            if (i + 1 == in.size())
                *flag = 1;
            else if (in[i + 1] == 0)
                i++;
        }
    }
    return out;
}

// Runs a growing codec in a buffer of max(n, cap) bytes and a guard.
template <typename F> Bytes run(const Bytes &in, size_t cap, F fn) {
    size_t room = cap > in.size() ? cap : in.size();
    Bytes buf(room + GUARDLEN, GUARD);
    if (!in.empty()) memcpy(buf.data(), in.data(), in.size());
    size_t got = fn(reinterpret_cast<char *>(buf.data()));
    for (size_t i = room; i < buf.size(); i++)
        check(buf[i] == GUARD);
    check(got <= room);
    buf.resize(got);
    return buf;
}

int none(int, int) {
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    Bytes in(data + 2, data + size);
    size_t n = in.size();
    size_t cap = n + data[0] % 64;
    if (data[1] & 1) cap = cap > 32 ? cap - 32 : 0; // capacities below n too

    Bytes enc = run(in, cap, [&](char *b) {
        return static_cast<size_t>(iacenc(b, static_cast<int>(n), static_cast<int>(cap)));
    });
    check(enc == grown(in, cap, false));
    Bytes add = run(in, cap, [&](char *b) {
        return static_cast<size_t>(crnadd(b, static_cast<unsigned>(n), static_cast<unsigned>(cap)));
    });
    check(add == grown(in, cap, true));

    // Stripping, whole and in two pieces, from the flag the input chooses.
    int16_t f0 = (data[1] >> 1) & 1, fw = f0, fs = f0;
    Bytes want = stripped(in, &fw);
    Bytes buf = in;
    buf.resize(n + GUARDLEN, GUARD);
    unsigned got = crnstp(&fs, reinterpret_cast<char *>(buf.data()), static_cast<unsigned>(n));
    check(got == want.size() && std::equal(want.begin(), want.end(), buf.begin()) && fs == fw);
    for (size_t i = n; i < buf.size(); i++)
        check(buf[i] == GUARD);
    size_t cut = n ? data[0] % (n + 1) : 0;
    Bytes first(in.begin(), in.begin() + static_cast<long>(cut));
    Bytes second(in.begin() + static_cast<long>(cut), in.end());
    int16_t fp = f0;
    unsigned g1 = crnstp(&fp, reinterpret_cast<char *>(first.data()), static_cast<unsigned>(cut));
    unsigned g2 =
        crnstp(&fp, reinterpret_cast<char *>(second.data()), static_cast<unsigned>(n - cut));
    first.resize(g1);
    first.insert(first.end(), second.begin(), second.begin() + g2);
    Bytes whole = in;
    int16_t fq = f0;
    whole.resize(crnstp(&fq, reinterpret_cast<char *>(whole.data()), static_cast<unsigned>(n)));
    // A CR that ends the first piece meets its NUL in the second: same bytes.
    check(first == whole && fp == fq);

    // With room for every insertion the decoders give the data back.
    if (cap >= 2 * n) {
        tnoctl blk = {};
        tnoscb = &blk;
        tnoini(10, none);
        Bytes back = enc;
        back.resize(static_cast<size_t>(
            iacdec(reinterpret_cast<char *>(back.data()), static_cast<int>(back.size()))));
        check(back == in && blk.state == 0);
        tnoscb = nullptr;
        int16_t flag = 0;
        Bytes plain = add;
        plain.resize(crnstp(&flag, reinterpret_cast<char *>(plain.data()),
                            static_cast<unsigned>(plain.size())));
        check(plain == in && flag == 0);
    }
    return 0;
}
