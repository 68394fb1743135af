// The host's text and memory routines the module calls: prepared output,
// formatted text in host storage, parting texts, ANSI stripping, bounded
// formats, memory, byte scanning and text comparison.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "host/core/core.h"

static char prfstore[PRFSIZ];
char *prfbuf = prfstore;
// The longest refusal format xlttxv hands back, terminating NUL included.
// Half of prfbuf, so that the format with its one number always fits there.
int mxmssz = PRFSIZ / 2;

namespace {

// The text of an entry of the selected block, as a format; "" when none.
const char *fmtof(int entry) {
    return getasc(entry);
}

// One unit of a format for cutting: a plain byte, "%%", a whole conversion,
// or the CR LF of a line end.  Returns its length at p, 0 for a conversion
// that the text ends inside of.
size_t unit(const char *p) {
    if (p[0] == '\r' && p[1] == '\n') return 2;
    if (p[0] != '%') return 1;
    if (p[1] == '%') return 2;
    size_t i = 1;
    while (p[i] && strchr("-+ #0", p[i]))
        i++;
    while (p[i] >= '0' && p[i] <= '9')
        i++;
    if (p[i] == '.') {
        i++;
        while (p[i] >= '0' && p[i] <= '9')
            i++;
    }
    return p[i] ? i + 1 : 0;
}

} // namespace

namespace core {

// Drops ANSI escape sequences: ESC [ parameters, intermediates and a final
// byte; ESC and any one other byte.  A sequence cut off at the end goes too.
size_t stripansi(const char *in, char *out, size_t cap) {
    size_t n = 0;
    if (cap == 0) return 0;
    for (size_t i = 0; in[i];) {
        if (in[i] != '\x1b') {
            if (n + 1 < cap) out[n++] = in[i];
            i++;
            continue;
        }
        i++;
        if (in[i] == '[') {
            i++;
            while (in[i] >= 0x20 && in[i] <= 0x3f)
                i++;
            if (in[i] >= 0x40 && in[i] <= 0x7e) i++;
        } else if (in[i]) {
            i++;
        }
    }
    out[n] = '\0';
    return n;
}

// Copies a format of at most cap - 1 bytes, cut only between whole units, so
// that a cut never leaves half a conversion or a CR without its LF.
size_t boundfmt(const char *in, char *out, size_t cap) {
    size_t n = 0;
    if (cap == 0) return 0;
    for (size_t i = 0; in[i];) {
        size_t u = unit(in + i);
        if (u == 0 || u > cap - 1 - n) break;
        memcpy(out + n, in + i, u);
        n += u;
        i += u;
    }
    out[n] = '\0';
    return n;
}

} // namespace core

void clrprf(void) {
    prfbuf[0] = '\0';
}

// Appends the entry, formatted, to the prepared output, which never grows past
// PRFSIZ - 1 bytes: what does not fit is cut off.
void prfmsg(int entry, ...) {
    prfbuf[PRFSIZ - 1] = '\0';
    size_t used = strlen(prfbuf);
    const char *fmt = fmtof(entry);
    va_list ap;
    va_start(ap, entry);
    vsnprintf(prfbuf + used, PRFSIZ - used, fmt, ap);
    va_end(ap);
}

void outprf(int chan) {
    prfbuf[PRFSIZ - 1] = '\0';
    kx::output(chan, prfbuf, strlen(prfbuf));
    clrprf();
}

void byendl(int entry, ...) {
    char text[PRFSIZ];
    const char *fmt = fmtof(entry);
    va_list ap;
    va_start(ap, entry);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    kx::output(usrnum, text, len);
    kx::hangup(usrnum);
}

// Three rotating buffers: a line may be formatted from two earlier results.
char *spr(const char *fmt, ...) {
    static char buf[3][1024];
    static int next;
    char *b = buf[next];
    next = (next + 1) % 3;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof buf[0], fmt ? fmt : "", ap);
    va_end(ap);
    return b;
}

char *stpans(char *text) {
    static char buf[PRFSIZ];
    core::stripansi(text ? text : "", buf, sizeof buf);
    return buf;
}

// The text as a format of at most max - 1 bytes (max taken as 1 to PRFSIZ),
// cut between whole characters, conversions and line ends.
char *xlttxv(char *text, int max) {
    static char buf[PRFSIZ];
    size_t cap = max < 1 ? 1 : static_cast<size_t>(std::min(max, static_cast<int>(PRFSIZ)));
    core::boundfmt(text ? text : "", buf, cap);
    return buf;
}

// The host channels a caller can reach through the named service: every
// channel is served by the TCP/IP service, and only by it.
int numcdi(const char *name) {
    return sameas(name, "TCP/IP") ? nterms : 0;
}

static void *nomem(unsigned size) {
    char detail[80];
    snprintf(detail, sizeof detail, "cannot allocate %u bytes", size);
    core::conline("OUT OF MEMORY", detail);
    abort();
}

void *alczer(unsigned size) {
    void *p = calloc(size ? size : 1, 1);
    return p ? p : nomem(size);
}

void *alcmem(unsigned size) {
    void *p = malloc(size ? size : 1);
    return p ? p : nomem(size);
}

int scanch(const void *p, int byte, int n) {
    if (!p || n <= 0) return 0;
    const void *hit = memchr(p, byte & 0xff, static_cast<size_t>(n));
    return hit ? static_cast<int>(static_cast<const char *>(hit) - static_cast<const char *>(p))
               : n;
}

int16_t sameas(const char *a, const char *b) {
    return a && b && strcasecmp(a, b) == 0 ? 1 : 0;
}
