// Codec benchmarks, side by side on the same streams cut into reads of 64 B,
// 512 B and 4 KiB: our conversions, the memchr limit, a naive per-byte state
// machine and libtelnet. bench/run-codec runs them and writes the table.
#include <benchmark/benchmark.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <libtelnet.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "daemon/state.h"
#include "engine/tno.h"

namespace {

enum : uint8_t { NUL = 0, LF = 10, CR = 13, IAC = 255 };
enum { OPTTTYPE = 24, OPTNAWS = 31, TEXTGAP = 100 };

typedef std::vector<uint8_t> Bytes;

// What one read goes through. RECV and SEND are the text-mode receive and
// transmit conversions; NEGO decodes through the daemon's handler; the rest
// are single codecs.
enum Path { RECV, NEGO, SEND, DEC, ENC, ADD, STP };
enum Impl { OURS, LIMIT, PERBYTE, LIBTELNET };
const char *const pathname[] = {"recv", "nego", "send", "dec", "enc", "add", "stp"};
const char *const implname[] = {"ours", "memchr", "perbyte", "libtelnet"};
const int reads[] = {64, 512, 4096};

struct Stream {
    const char *name;
    Bytes data;
};

// ---- the streams ----

// Lines of 20 to 100 printable characters, each ending with eol.
Bytes text(size_t n, const Bytes &eol, std::mt19937 &rng) {
    Bytes v;
    while (v.size() < n) {
        size_t len = 20 + rng() % 81;
        for (size_t i = 0; i < len; i++)
            v.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? ' ' : 'a' + rng() % 26));
        v.insert(v.end(), eol.begin(), eol.end());
    }
    return v;
}

Bytes random(size_t n, std::mt19937 &rng) {
    Bytes v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

Bytes doubled(const Bytes &in) {
    Bytes v;
    for (uint8_t b : in) {
        v.push_back(b);
        if (b == IAC) v.push_back(IAC);
    }
    return v;
}

// n bytes of the pattern over and over.
Bytes repeat(size_t n, const Bytes &pattern) {
    Bytes v;
    while (v.size() < n)
        v.insert(v.end(), pattern.begin(), pattern.end());
    v.resize(n);
    return v;
}

// Text with a negotiation that the daemon refuses after every 100 text bytes,
// DO TERMINAL-TYPE and WILL window size in turn.
Bytes negotiated(const Bytes &t) {
    Bytes v;
    for (size_t i = 0; i < t.size(); i++) {
        v.push_back(t[i]);
        if (i % TEXTGAP == TEXTGAP - 1) {
            bool dont = (i / TEXTGAP) % 2;
            v.insert(v.end(), {IAC, static_cast<uint8_t>(dont ? TNWILL : TNDO),
                               static_cast<uint8_t>(dont ? OPTNAWS : OPTTTYPE)});
        }
    }
    return v;
}

// ---- the per-byte state machines, the baseline: one switch per byte, from
// the read into a separate buffer ----

struct Perbyte {
    int state = 0; // 0 data, 1 IAC, 2 option of a negotiation, 3 SB option, 4 SB, 5 SB IAC
    uint8_t verb = 0;
    bool cr = false;
};

// Receive: IAC sequences out (negotiations refused, as the daemon does with
// every option the streams offer), and with cr the NUL after CR.
template <bool CRNUL>
size_t perbyterx(Perbyte &m, const uint8_t *in, size_t n, uint8_t *out, Bytes &reply) {
    // The state lives in locals for the loop (stores through out could alias
    // the record and force a reload on every byte), and the data row loops
    // on its own until a byte leaves it.
    int state = m.state;
    uint8_t verb = m.verb;
    bool cr = m.cr;
    uint8_t *o = out;
    const uint8_t *p = in, *const end = in + n;
    while (p < end) {
        uint8_t c = *p++;
        switch (state) {
        case 0:
            for (;;) {
                if (c == IAC) {
                    state = 1;
                    break;
                }
                if (CRNUL && cr && c == NUL) {
                    cr = false;
                } else {
                    cr = CRNUL && c == CR;
                    *o++ = c;
                }
                if (p == end) break;
                c = *p++;
            }
            break;
        case 1:
            if (c == IAC) {
                cr = false;
                *o++ = IAC;
                state = 0;
            } else if (c == TNSB) {
                state = 3;
            } else if (c > TNSB) {
                verb = c;
                state = 2;
            } else {
                state = 0;
            }
            break;
        case 2:
            if (verb == TNWILL || verb == TNDO)
                reply.insert(reply.end(), {IAC, static_cast<uint8_t>(verb == TNWILL ? TNDONT : TNWONT), c});
            state = 0;
            break;
        case 3: state = 4; break;
        case 4:
            if (c == IAC) state = 5;
            break;
        default: state = c == TNSE ? 0 : 4; break;
        }
    }
    m.state = state;
    m.verb = verb;
    m.cr = cr;
    return static_cast<size_t>(o - out);
}

// Transmit: with CRNUL a NUL after each CR that no LF follows, with DOUBLE
// each 255 twice.
template <bool CRNUL, bool DOUBLE>
size_t perbytetx(const uint8_t *in, size_t n, uint8_t *out) {
    uint8_t *o = out;
    bool cr = false;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = in[i];
        if (CRNUL && cr && c != LF) *o++ = NUL;
        *o++ = c;
        if (DOUBLE && c == IAC) *o++ = IAC;
        cr = c == CR;
    }
    if (CRNUL && cr) *o++ = NUL;
    return static_cast<size_t>(o - out);
}

// ---- one connection of each kind ----

struct Conn;

void ltevent(telnet_t *, telnet_event_t *ev, void *user);

struct Conn {
    Path path;
    Impl impl;
    int cap;
    Bytes buf, reply;
    // ours: the daemon's channel record and the TCP/IP record it answers on
    tntchn chn = {};
    tcprec rec = {};
    // the baseline
    Perbyte pb;
    // libtelnet
    telnet_t *lt = nullptr;
    size_t ltlen = 0;

    Conn(Path p, Impl i, int read) : path(p), impl(i), cap(2 * read), buf(2 * read + 64) {
        rec.outcnt = 0;
        nterms = 1;
        tcpipinf = &rec;
        tntinf = &chn;
        tiptr = &rec;
        tntunm = 0;
        tnoscb = &chn.ctl;
        tnoini(TNTSBSZ, tntcmd);
        chn.ctl.optflags = TNFECHO | TNFXBIN;
        if (impl == LIBTELNET) {
            static const telnet_telopt_t opts[] = {{TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
                                                   {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
                                                   {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
                                                   {-1, 0, 0}};
            lt = telnet_init(opts, ltevent, 0, this);
        }
    }
    ~Conn() {
        if (lt) telnet_free(lt);
        tnoscb = nullptr;
        tntinf = nullptr;
        tcpipinf = nullptr;
        tiptr = nullptr;
        nterms = 0;
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    void ltput(const char *p, size_t n) {
        if (n > buf.size() - ltlen) abort(); // a read never gives more than cap bytes
        memcpy(buf.data() + ltlen, p, n);
        ltlen += n;
    }

    // One read of n bytes; returns the converted length, now at buf.
    size_t step(const uint8_t *in, size_t n) {
        reply.clear();
        switch (impl) {
        case OURS: return ours(in, n);
        case LIMIT: return limit(in, n);
        case PERBYTE: return perbyte(in, n);
        case LIBTELNET:
            ltlen = 0;
            if (path == SEND || path == ENC)
                telnet_send(lt, reinterpret_cast<const char *>(in), n);
            else
                telnet_recv(lt, reinterpret_cast<const char *>(in), n);
            return ltlen;
        }
        return 0;
    }

    size_t ours(const uint8_t *in, size_t n) {
        char *b = reinterpret_cast<char *>(buf.data());
        memcpy(b, in, n);
        int len = static_cast<int>(n);
        switch (path) {
        case RECV:
        case NEGO:
        case DEC:
            tnoscb = &chn.ctl; // as the receive path sets it for each pass
            len = iacdec(b, len);
            if (path == RECV) len = static_cast<int>(crnstp(&chn.crpend, b, static_cast<unsigned>(len)));
            // The receive path's tcpsnd: the replies of this read leave.
            if (rec.outcnt != 0) {
                reply.assign(rec.outbuf, rec.outbuf + rec.outcnt);
                rec.outcnt = 0;
            }
            break;
        case SEND:
            len = static_cast<int>(crnadd(b, static_cast<unsigned>(len), static_cast<unsigned>(cap)));
            len = iacenc(b, len, cap);
            break;
        case ENC: len = iacenc(b, len, cap); break;
        case ADD: len = static_cast<int>(crnadd(b, static_cast<unsigned>(len), static_cast<unsigned>(cap))); break;
        case STP: len = static_cast<int>(crnstp(&chn.crpend, b, static_cast<unsigned>(len))); break;
        }
        return static_cast<size_t>(len);
    }

    // The same copy and every byte the path inserts at or removes found with
    // memchr: 255 to undouble or double, CR to add a NUL after, NUL to take
    // out. Nothing moved and nothing parsed.
    size_t limit(const uint8_t *in, size_t n) {
        uint8_t *b = buf.data();
        memcpy(b, in, n);
        bool iac = path == RECV || path == NEGO || path == SEND || path == DEC || path == ENC;
        int other = path == RECV || path == STP ? NUL : path == SEND || path == ADD ? CR : -1;
        size_t marks = 0;
        for (int mark : {iac ? IAC : -1, other}) {
            if (mark < 0) continue;
            const uint8_t *p = b, *end = b + n;
            while (p < end) {
                const void *q = memchr(p, mark, static_cast<size_t>(end - p));
                if (!q) break;
                marks++;
                p = static_cast<const uint8_t *>(q) + 1;
            }
        }
        benchmark::DoNotOptimize(marks);
        return n;
    }

    size_t perbyte(const uint8_t *in, size_t n) {
        uint8_t *o = buf.data();
        switch (path) {
        case RECV: return perbyterx<true>(pb, in, n, o, reply);
        case NEGO:
        case DEC: return perbyterx<false>(pb, in, n, o, reply);
        case SEND: return perbytetx<true, true>(in, n, o);
        case ENC: return perbytetx<false, true>(in, n, o);
        case ADD: return perbytetx<true, false>(in, n, o);
        case STP: {
            // CR NUL removal alone: the receive machine on data without IAC.
            size_t len = 0;
            for (size_t i = 0; i < n; i++) {
                uint8_t c = in[i];
                if (pb.cr && c == NUL) {
                    pb.cr = false;
                    continue;
                }
                pb.cr = c == CR;
                o[len++] = c;
            }
            return len;
        }
        }
        return 0;
    }
};

void ltevent(telnet_t *, telnet_event_t *ev, void *user) {
    Conn *k = static_cast<Conn *>(user);
    switch (ev->type) {
    case TELNET_EV_DATA:
        if (k->path == SEND || k->path == ENC) break;
        k->ltput(ev->data.buffer, ev->data.size);
        break;
    case TELNET_EV_SEND:
        if (k->path == SEND || k->path == ENC)
            k->ltput(ev->data.buffer, ev->data.size);
        else
            k->reply.insert(k->reply.end(), ev->data.buffer, ev->data.buffer + ev->data.size);
        break;
    default: break;
    }
}

// ---- the cases ----

struct Case {
    Path path;
    const Stream *stream;
    int read;
    bool peer; // libtelnet does this job
};

std::vector<Stream> streams;
std::vector<Case> cases;

const Stream *stream(const char *name) {
    for (const auto &s : streams)
        if (strcmp(s.name, name) == 0) return &s;
    abort();
}

void makestreams(size_t n) {
    std::mt19937 rng(20261218);
    Bytes host = random(n, rng);
    streams.push_back({"text-crlf", text(n, {CR, LF}, rng)});
    streams.push_back({"binary", host});
    streams.push_back({"binary-255x2", doubled(host)});
    streams.push_back({"text-cr", text(n, {CR}, rng)});
    streams.push_back({"text-crnul", text(n, {CR, NUL}, rng)});
    streams.push_back({"text-nego100", negotiated(text(n, {CR, LF}, rng))});
    streams.push_back({"all-255", Bytes(n, IAC)});
    streams.push_back({"all-cr", Bytes(n, CR)});
    streams.push_back({"alt-x255", repeat(n, {'x', IAC})});
    streams.push_back({"alt-x255x2", repeat(n, {'x', IAC, IAC})});
    streams.push_back({"alt-xcr", repeat(n, {'x', CR})});
    streams.push_back({"alt-xcrnul", repeat(n, {'x', CR, NUL})});
    streams.push_back({"all-crnul", [n] {
                           Bytes v(n, CR);
                           for (size_t i = 1; i < n; i += 2)
                               v[i] = NUL;
                           return v;
                       }()});
}

void makecases() {
    const struct {
        Path path;
        const char *stream;
        bool peer;
    } jobs[] = {
        {RECV, "text-crlf", true},   {RECV, "binary-255x2", true}, {RECV, "text-crnul", true},
        {NEGO, "text-nego100", true}, {SEND, "text-crlf", true},   {SEND, "binary", true},
        {SEND, "text-cr", true},      {DEC, "all-255", false},     {ENC, "all-255", false},
        {ADD, "all-cr", false},       {STP, "all-cr", false},      {STP, "all-crnul", false},
        {DEC, "alt-x255x2", false},   {ENC, "alt-x255", false},    {ADD, "alt-xcr", false},
        {STP, "alt-xcrnul", false},   {SEND, "alt-xcr", false},    {SEND, "alt-x255", false},
    };
    for (const auto &j : jobs)
        for (int r : reads)
            cases.push_back({j.path, stream(j.stream), r, j.peer});
}

// The whole stream through one connection, read by read, the outputs and
// replies joined.
Bytes convert(const Case &c, Impl impl, Bytes *replies) {
    Conn k(c.path, impl, c.read);
    Bytes out;
    const Bytes &d = c.stream->data;
    for (size_t at = 0; at < d.size(); at += static_cast<size_t>(c.read)) {
        size_t n = std::min(static_cast<size_t>(c.read), d.size() - at);
        size_t m = k.step(d.data() + at, n);
        out.insert(out.end(), k.buf.begin(), k.buf.begin() + static_cast<long>(m));
        replies->insert(replies->end(), k.reply.begin(), k.reply.end());
    }
    return out;
}

// Every side must do the same job for the figures to compare: ours and the
// per-byte machine give the same bytes and replies everywhere, and libtelnet,
// which knows no CR NUL, the same IAC handling as ours.
bool crosscheck() {
    bool ok = true;
    for (const auto &c : cases) {
        std::string name = std::string(pathname[c.path]) + "/" + c.stream->name + "/" +
                           std::to_string(c.read);
        Bytes r1, r2;
        if (convert(c, OURS, &r1) != convert(c, PERBYTE, &r2) || r1 != r2) {
            fprintf(stderr, "bench_codec: ours and the per-byte machine differ on %s\n", name.c_str());
            ok = false;
        }
        if (!c.peer) continue;
        Case iaconly = c;
        Path same = c.path == SEND ? ENC : c.path == RECV ? DEC : c.path;
        iaconly.path = same;
        Bytes r3, r4;
        Bytes lt = convert(c, LIBTELNET, &r3);
        Bytes pb = convert(iaconly, PERBYTE, &r4);
        if (lt != pb || r3 != r4) {
            fprintf(stderr, "bench_codec: libtelnet and the per-byte machine differ on %s\n",
                    name.c_str());
            ok = false;
        }
    }
    return ok;
}

void run(benchmark::State &st, const Case &c, Impl impl) {
    Conn k(c.path, impl, c.read);
    const Bytes &d = c.stream->data;
    size_t r = static_cast<size_t>(c.read);
    for (auto _ : st) {
        for (size_t at = 0; at < d.size(); at += r) {
            size_t m = k.step(d.data() + at, std::min(r, d.size() - at));
            benchmark::DoNotOptimize(m);
        }
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

} // namespace

// Options of our own, before Google Benchmark's: --smoke runs every benchmark
// once on a stream of 4 KiB.
int main(int argc, char **argv) {
    bool smoke = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else
            args.push_back(argv[i]);
    }
    makestreams(smoke ? 4096 : 64 * 1024);
    makecases();
    if (!crosscheck()) return 1;
    for (const auto &c : cases) {
        for (Impl impl : {OURS, LIMIT, PERBYTE, LIBTELNET}) {
            if (impl == LIBTELNET && !c.peer) continue;
            std::string name = std::string(pathname[c.path]) + "/" + c.stream->name + "/" +
                               std::to_string(c.read) + "/" + implname[impl];
            auto *b = benchmark::RegisterBenchmark(name.c_str(), run, c, impl);
            if (smoke) b->Iterations(1);
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
