// The recording fake platform: host server, channel library, TCP/IP service
// and Windows Sockets as a call log with scripted results.
#include "tests/fake/fake.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

// Answers the platform's calls from one script, st, and logs them in order. reset links n channel
// records to their input buffers and points the host variables at storage kept here, so it runs
// first and a test scripts st afterwards. Scripted results are taken from the front of queues,
// with a default once a queue is empty. Received bytes come out of reads, committed input lands in
// input, and sent bytes land in wire. Bracket misuse and bad counts only raise violations, so a
// test has to check that number itself.
struct mcvblk {
    int id;
};

namespace fake {

State st;
long scans;

namespace {

// One more than a uint16_t can hold, so the largest room finroom can report, 65535, still fits in
// the store.
const unsigned INSIZE = 65536;

struct FakeIn {
    inbufobj obj; // first, so the object pointer is the wrapper's
    int chan;
    std::vector<char> store;
};

mcvblk modblk{1};
srvrec telsrv{"Telnet", nullptr, 99};
std::vector<tcprec> recs;
// Held by pointer because the records keep addresses of the obj members, which must not move when
// this vector grows.
std::vector<std::unique_ptr<FakeIn>> ins;
std::vector<usrrec> users;
accrec account;
modrec modone;
modrec *modtab[2];
char prf[PRFSIZ];
char sprbuf[3][512];
int sprnext;
std::vector<std::unique_ptr<char[]>> allocs;
std::map<int, std::string> textstore;

void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The line is stored before onlog runs, so the callback already finds it at the end of st.log.
// Text beyond 2047 characters is cut off.
void logf(const char *fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    st.log.push_back(line);
    if (st.onlog) st.onlog(st.log.back());
}

std::string vformat(const char *fmt, va_list ap) {
    char out[2048];
    vsnprintf(out, sizeof out, fmt, ap);
    return out;
}

// An entry without a scripted text gives an empty format, so the callers print nothing for it
// instead of failing.
const char *text(int entry) {
    auto it = st.texts.find(entry);
    return it == st.texts.end() ? "" : it->second.c_str();
}

// Gives 1 unless hookres names another result. The host vectors carry no name of their own, so a
// small function per vector supplies the one that is logged and looked up.
int hook(const char *name) {
    logf("%s()", name);
    auto it = st.hookres.find(name);
    return it == st.hookres.end() ? 1 : it->second;
}
int fhdlrst() { return hook("hdlrst"); }
int fhdlrlg() { return hook("hdlrlg"); }
int floncdi() { return hook("loncdi"); }
int fdecusr() { return hook("decusr"); }
int fvallon() { return hook("vallon"); }
int fmodhup() { return hook("modhup"); }

// The kind decides which arguments are read: one string for FTSTXT, otherwise a pointer and a byte
// count. A caller that passes anything else makes va_arg read the wrong types.
void fscope(int kind, ...) {
    va_list ap;
    va_start(ap, kind);
    if (kind == FTSTXT) {
        const char *t = va_arg(ap, const char *);
        logf("ftscope(5,\"%s\")", t);
    } else {
        const void *p = va_arg(ap, const void *);
        int n = va_arg(ap, int);
        logf("ftscope(%d,%s)", kind, hex(p, n).c_str());
    }
    va_end(ap);
}

FakeIn *in(inbufobj *obj) { return reinterpret_cast<FakeIn *>(obj); }

// Counts a violation when no iskopen bracket is open, but still answers. A scripted room is used
// up by one call; without one the answer stays at 65535, however much has been committed.
uint16_t finroom(inbufobj *obj) {
    if (st.brackets <= 0) st.violations++;
    unsigned room = INSIZE - 1;
    if (!st.rooms.empty()) {
        room = st.rooms.front();
        st.rooms.pop_front();
    }
    logf("inroom(%d)=%u", in(obj)->chan, room);
    return static_cast<uint16_t>(room);
}

// Copies the bytes at inwptr to the channel's input and leaves inwptr where it is, so the next
// commit reads from the same place unless the caller moves the pointer.
void fincmit(inbufobj *obj, int count) {
    if (st.brackets <= 0) st.violations++;
    FakeIn *f = in(obj);
    logf("incmit(%d,%s)", f->chan, hex(f->obj.inwptr, count).c_str());
    if (count < 0 || static_cast<unsigned>(count) > INSIZE) {
        st.violations++;
        return;
    }
    st.input[f->chan].append(f->obj.inwptr, static_cast<size_t>(count));
}

// The numbers a test starts with. An entry not listed here reads as 0, and reset copies the map so
// that a test may change its own values.
const std::map<int, int> defaults = {
    {5, 1}, {6, 2323}, {7, 0}, {8, 10}, {2, 0}, {3, 0}, {9, 0}};

} // namespace

std::string hex(const void *p, int n) {
    std::string out;
    const unsigned char *b = static_cast<const unsigned char *>(p);
    char two[4];
    for (int i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02X", b[i]);
        if (i) out += ' ';
        out += two;
    }
    return out;
}
std::string hex(const std::string &s) { return hex(s.data(), static_cast<int>(s.size())); }

// Compares only the beginning of a line, so a short prefix can match more than intended:
// "tcpsnd(1" finds channel 1 and also channel 10.
std::vector<std::string> calls(const std::string &prefix) {
    std::vector<std::string> out;
    for (auto &l : st.log)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

// The swap leaves st.log empty, so the next take returns only the lines logged in between.
std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(st.log);
    return out;
}

char *inbase(int chan) { return ins.at(static_cast<size_t>(chan))->store.data(); }
unsigned inbufsize() { return INSIZE; }

// Needs n of at least 1, because usrptr and decusp are set to the first user. Pointers obtained
// earlier from alczer, alcmem, getasc or inbase are dead afterwards.
void reset(int n) {
    // Replaces the whole script, callbacks included, so anything a test sets before reset is lost.
    st = State();
    st.numbers = defaults;
    st.texts = {{11, "No SGA from %s"},
                {12, "Yes, I am here."},
                {13, "%u sends failed"},
                {14, "Refused (1), %d lines"},
                {15, "Refused (3), %d lines"},
                {16, "Refused, %d lines"},
                {17, "Telnet is disabled"},
                {18, "All %d Telnet lines busy"},
                {19, "No Telnet key"}};
    st.blocks = {"host"};
    scans = 0;
    allocs.clear();
    textstore.clear();
    // Sized once and not grown later: outbas points into the record itself and tcpipinf at the
    // first one, and a reallocation would leave both dangling.
    recs.assign(static_cast<size_t>(n), tcprec{});
    ins.clear();
    users.assign(static_cast<size_t>(n), usrrec{});
    for (int ch = 0; ch < n; ch++) {
        auto f = std::make_unique<FakeIn>();
        f->chan = ch;
        f->store.assign(INSIZE, 0);
        f->obj.inroom = finroom;
        f->obj.incmit = fincmit;
        f->obj.inwptr = f->store.data();
        tcprec &r = recs[static_cast<size_t>(ch)];
        r.outbas = r.outbuf;
        r.inbuf = &f->obj;
        r.server = &telsrv;
        // Filled byte by byte so that memory holds network order on any host; channel 3 becomes
        // 10.0.0.3.
        unsigned char ip[4] = {10, 0, 0, static_cast<unsigned char>(ch)};
        memcpy(&r.ipaddr, ip, 4);
        // Sockets start at 100, so a socket and a channel number are easy to tell apart in the
        // log: channel 2 has socket 102.
        r.socket = static_cast<wsksock>(100 + ch);
        r.chan = ch;
        ins.push_back(std::move(f));
    }
    tcpipinf = recs.data();
    clskt = 500;
    ijreas = 0;
    nterms = n;
    usrnum = 0;
    usrptr = &users[0];
    memset(&account, 0, sizeof account);
    snprintf(account.userid, sizeof account.userid, "%s", "Sysop");
    usaptr = &account;
    whomon = -1;
    ftscope = fscope;
    actdet = 1;
    memset(prf, 0, sizeof prf);
    prfbuf = prf;
    mxmssz = 1000;
    decusn = 0;
    decusp = &users[0];
    deccst = 0;
    memset(&modone, 0, sizeof modone);
    modone.huprou = fmodhup;
    modtab[0] = &modone;
    modtab[1] = nullptr;
    module = modtab;
    hdlrst = fhdlrst;
    hdlrlg = fhdlrlg;
    loncdi = floncdi;
    decusr = fdecusr;
    vallon = fvallon;
    sprnext = 0;
}

} // namespace fake

using fake::logf;
using fake::st;

// Host variables.
extern "C" {
int nterms;
int usrnum;
usrrec *usrptr;
accrec *usaptr;
int whomon;
ftsrou ftscope;
int actdet;
char *prfbuf;
int mxmssz;
int decusn;
usrrec *decusp;
int deccst;
modrec **module;
hookrou hdlrst, hdlrlg, loncdi, decusr, vallon;

tcprec *tcpipinf;
wsksock clskt;
int ijreas;
}

namespace {
int number(int entry) {
    auto it = st.numbers.find(entry);
    return it == st.numbers.end() ? 0 : it->second;
}
std::string vtext(int entry, va_list ap) { return fake::vformat(fake::text(entry), ap); }
} // namespace

extern "C" {

mcvhdl opnmsg(const char *name) {
    logf("opnmsg(\"%s\")", name);
    return &fake::modblk;
}
int ynopt(int entry) {
    logf("ynopt(%d)", entry);
    return number(entry);
}
// Clamps the scripted number into the range the caller gives: 10 with limits 1 and 5 returns 5,
// and an unscripted entry, being 0, returns 1.
int numopt(int entry, int min, int max) {
    logf("numopt(%d,%d,%d)", entry, min, max);
    int v = number(entry);
    return v < min ? min : v > max ? max : v;
}
int32_t lngopt(int entry, int32_t min, int32_t max) {
    logf("lngopt(%d,%d,%d)", entry, min, max);
    int32_t v = number(entry);
    return v < min ? min : v > max ? max : v;
}
void *alczer(unsigned size) {
    logf("alczer(%u)", size);
    // A size of 0 still gets one byte, so the caller receives a valid pointer. The block is owned
    // by allocs and lives until the next reset.
    fake::allocs.push_back(std::make_unique<char[]>(size ? size : 1));
    memset(fake::allocs.back().get(), 0, size);
    return fake::allocs.back().get();
}
void *alcmem(unsigned size) {
    logf("alcmem(%u)", size);
    fake::allocs.push_back(std::make_unique<char[]>(size ? size : 1));
    memset(fake::allocs.back().get(), 0xA5, size); // never zero: nothing may rely on it
    return fake::allocs.back().get();
}
int16_t isfile(const char *name) {
    logf("isfile(\"%s\")", name);
    return st.mdf ? 1 : 0;
}
void clsmsg(mcvhdl blk) { logf("clsmsg(%s)", blk == &fake::modblk ? "module" : "?"); }
void shocst(const char *title, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string d = fake::vformat(fmt, ap);
    va_end(ap);
    logf("shocst(\"%s\",\"%s\")", title, d.c_str());
}
void setmbk(mcvhdl blk) {
    const char *name = blk == &fake::modblk ? "module" : "?";
    logf("setmbk(%s)", name);
    st.blocks.push_back(name);
}
// The bottom entry, "host", is never popped, so an extra rstmbk shows in the log but leaves the
// stack usable.
void rstmbk(void) {
    logf("rstmbk()");
    if (st.blocks.size() > 1) st.blocks.pop_back();
}
void clrprf(void) {
    logf("clrprf()");
    st.prepared.clear();
    prfbuf[0] = 0;
}
char *getasc(int entry) {
    logf("getasc(%d)", entry);
    // Hands out a writable copy kept per entry. It is filled again by the next getasc of the same
    // entry, which undoes changes made through the earlier pointer.
    std::string &s = fake::textstore[entry];
    s = fake::text(entry);
    return s.data();
}
char *stpans(char *text) {
    logf("stpans(\"%s\")", text);
    return text;
}
char *xlttxv(char *text, int size) {
    logf("xlttxv(\"%s\",%d)", text, size);
    return text;
}
int numcdi(const char *name) {
    logf("numcdi(\"%s\")", name);
    return st.tcpipchans;
}
void byendl(int entry, ...) {
    va_list ap;
    va_start(ap, entry);
    std::string t = vtext(entry, ap);
    va_end(ap);
    logf("byendl(%d,\"%s\")", entry, t.c_str());
    if (st.onbyendl) st.onbyendl(entry);
}
void bbscon(int chan) { logf("bbscon(%d)", chan); }
void bbsdsc(int chan) { logf("bbsdsc(%d)", chan); }
// Appends to st.prepared and does not touch prfbuf; outprf logs the collected text and empties it.
void prfmsg(int entry, ...) {
    va_list ap;
    va_start(ap, entry);
    std::string t = vtext(entry, ap);
    va_end(ap);
    logf("prfmsg(%d,\"%s\")", entry, t.c_str());
    st.prepared += t;
}
void outprf(int chan) {
    logf("outprf(%d,\"%s\")", chan, st.prepared.c_str());
    st.prepared.clear();
}
int hasmkey(int entry) {
    logf("hasmkey(%d)", entry);
    return st.keyheld;
}
int16_t sameas(const char *a, const char *b) {
    logf("sameas(\"%s\",\"%s\")", a, b);
    return strcasecmp(a, b) == 0 ? 1 : 0;
}
void tfcchg(int32_t amount, int32_t rate) { logf("tfcchg(%d,%d)", amount, rate); }
// Results rotate through three buffers, so a pointer holds good for two further calls and the
// third one overwrites it. Text is cut at 511 characters.
char *spr(const char *fmt, ...) {
    char *out = fake::sprbuf[fake::sprnext];
    fake::sprnext = (fake::sprnext + 1) % 3;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, sizeof fake::sprbuf[0], fmt, ap);
    va_end(ap);
    logf("spr(\"%s\")", out);
    return out;
}
// Returns the offset of the first match, or n when the byte is absent: looking for 'c' in "abcd"
// gives 2, for 'x' gives 4. It logs nothing and only counts in scans.
int scanch(const void *p, int byte, int n) {
    fake::scans++;
    if (n <= 0) return n + st.scanbias;
    const void *hit = memchr(p, byte, static_cast<size_t>(n));
    return (hit ? static_cast<int>(static_cast<const char *>(hit) - static_cast<const char *>(p))
                : n) +
           st.scanbias;
}
int32_t bturep(int chan, int kind) {
    logf("bturep(%d,%d)", chan, kind);
    return st.traffic;
}
void btuopl(int chan) { logf("btuopl(%d)", chan); }
void btuclo(int chan) { logf("btuclo(%d)", chan); }
void btucli(int chan) { logf("btucli(%d)", chan); }
void btuolk(int chan, int kind) { logf("btuolk(%d,%d)", chan, kind); }

// TCP/IP service.
void init__tcpip(void) { logf("init__tcpip()"); }
int regtcpsvr(const char *name, int port, int kind, void (*routine)(int)) {
    logf("regtcpsvr(\"%s\",%d,%d)", name, port, kind);
    // Stored before onregister runs, so that callback can already call the admission routine.
    st.admit = routine;
    if (st.onregister) st.onregister();
    return st.regresult;
}
void rejinc(const char *name, const char *reason) {
    logf("rejinc(\"%s\",\"%s\")", name, reason);
}
void sktnfy(int kind, wsksock s, tcprou routine, tcprec *rec, int chan) {
    // Logs the record's own channel, or -1 for a null record, beside the chan argument, so a
    // mismatch between the two is visible.
    logf("sktnfy(%d,%lu,%d,%d)", kind, static_cast<unsigned long>(s), rec ? rec->chan : -1, chan);
    (kind == 0 ? st.notify0 : st.notify1)[static_cast<int>(s)] = routine;
}
// Only logs: the routine stays in notify0 or notify1, and a test can still call it after the
// cancellation.
void sktcnc(int kind, wsksock s) { logf("sktcnc(%d,%lu)", kind, static_cast<unsigned long>(s)); }
void tcpsnd(tcprec *rec) {
    logf("tcpsnd(%d)", rec->chan);
    int n = rec->outcnt;
    if (!st.tcpsndtake.empty()) {
        n = st.tcpsndtake.front();
        st.tcpsndtake.pop_front();
    }
    // The scripted take is held between 0 and outcnt. With 10 bytes waiting and a take of 4, four
    // go to the wire and the other six move to the front of outbuf.
    if (n > rec->outcnt) n = rec->outcnt;
    if (n < 0) n = 0;
    if (rec->outcnt < 0 || rec->outcnt > TCPOUTSZ) {
        st.violations++;
        return;
    }
    st.wire[rec->socket].append(rec->outbuf, static_cast<size_t>(n));
    memmove(rec->outbuf, rec->outbuf + n, static_cast<size_t>(rec->outcnt - n));
    rec->outcnt -= n;
}
int sndop(tcprec *rec, const void *bytes, int count) {
    logf("sndop(%d,%s)", rec->chan, fake::hex(bytes, count).c_str());
    bool fits = count >= 0 && rec->outcnt + count <= TCPOUTSZ;
    // A scripted result overrides the answer but not the room check: a scripted 1 without room
    // returns 1 and copies nothing, and a scripted 0 refuses bytes that would fit.
    int r = fits ? 1 : 0;
    if (!st.sndops.empty()) {
        r = st.sndops.front();
        st.sndops.pop_front();
    }
    if (r && fits) {
        memcpy(rec->outbuf + rec->outcnt, bytes, static_cast<size_t>(count));
        rec->outcnt += count;
    }
    return r;
}
void svrfail(int chan, const char *what, int32_t arg) {
    logf("svrfail(%d,\"%s\",%d)", chan, what, arg);
}
int iskopen(void) {
    logf("iskopen()");
    st.brackets++;
    if (st.brackets > st.bracketmax) st.bracketmax = st.brackets;
    // The token encodes the depth, so brackets must close in reverse order. After two opens the
    // tokens are 7001 and 7002; closing with 7001 first counts a violation.
    return 7000 + st.brackets;
}
void iskclose(int token) {
    logf("iskclose()");
    if (token != 7000 + st.brackets) st.violations++;
    st.brackets--;
}
int __allow_cdi_interrupts(void) {
    logf("__allow_cdi_interrupts()");
    st.cdi++;
    if (st.cdi > st.cdimax) st.cdimax = st.cdi;
    // Same depth check as iskopen, with its own counter and number range, so a token of one
    // bracket kind does not pass for the other.
    return 8000 + st.cdi;
}
void __restore_cdi_interrupts(int token) {
    logf("__restore_cdi_interrupts()");
    if (token != 8000 + st.cdi) st.violations++;
    st.cdi--;
}
void audtcptfc(const char *text, int32_t bytes) { logf("audtcptfc(\"%s\",%d)", text, bytes); }
}

// Windows Sockets.
namespace wsk {

int recv(SOCKET s, char *buf, int len, int flags) {
    logf("recv(%lu,%d,%d)", static_cast<unsigned long>(s), len, flags);
    if (st.reads.empty()) {
        st.lasterr = WSAEWOULDBLOCK;
        return SOCKET_ERROR;
    }
    fake::Read &r = st.reads.front();
    if (r.err) {
        st.lasterr = r.err;
        st.reads.pop_front();
        return SOCKET_ERROR;
    }
    if (r.eof) {
        st.reads.pop_front();
        return 0;
    }
    // Hands over at most len bytes and leaves the rest at the front of the queue: "hello" read
    // with len 3 gives "hel", and the next call "lo".
    size_t n = r.data.size() < static_cast<size_t>(len) ? r.data.size() : static_cast<size_t>(len);
    memcpy(buf, r.data.data(), n);
    r.data.erase(0, n);
    // Read before the pop, which destroys the element r refers to.
    int over = r.over;
    if (r.data.empty()) st.reads.pop_front();
    return static_cast<int>(n) + over;
}

int send(SOCKET s, const char *buf, int len, int flags) {
    logf("send(%lu,%s,%d)", static_cast<unsigned long>(s), fake::hex(buf, len).c_str(), flags);
    int r = len;
    if (!st.sends.empty()) {
        r = st.sends.front();
        st.sends.pop_front();
    }
    // A negative scripted result fails with senderr and puts nothing on the wire. A result of 0 or
    // more is a partial send, cut to len.
    if (r < 0) {
        st.lasterr = st.senderr;
        return SOCKET_ERROR;
    }
    if (r > len) r = len;
    st.wire[s].append(buf, static_cast<size_t>(r));
    return r;
}

int WSAGetLastError() {
    logf("WSAGetLastError()");
    return st.lasterr;
}

char *inet_ntoa(uint32_t addr) {
    static char out[16];
    unsigned char b[4];
    memcpy(b, &addr, 4);
    snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    logf("inet_ntoa(%s)", out);
    return st.ntoanull ? nullptr : out;
}

} // namespace wsk
