// The few host and TCP/IP service routines that the codecs and the daemon's
// engine handler reach, for the benchmarks: the byte scan and sndop as the host
// has them, everything else that may be linked in as a quiet stand-in.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "daemon/keltntd.h"
#include "platform/host.h"
#include "platform/tcpip.h"

namespace {

void noscope(int, ...) {}

char sprbuf[3][256];
unsigned sprnext;

} // namespace

extern "C" {

int nterms;
int whomon = -1;
ftsrou ftscope = noscope;
tcprec *tcpipinf;

int scanch(const void *p, int byte, int n) {
    if (!p || n <= 0) return 0;
    const void *hit = memchr(p, byte & 0xff, static_cast<size_t>(n));
    return hit ? static_cast<int>(static_cast<const char *>(hit) - static_cast<const char *>(p))
               : n;
}

// The host's append of a command to the waiting output, without the write
// interest it arms: the benchmark empties outbuf after each read instead.
int sndop(tcprec *rec, const void *bytes, int count) {
    if (count < 0 || (count > 0 && !bytes) || rec->outcnt < 0 || count > TCPOUTSZ - rec->outcnt)
        return 0;
    memcpy(rec->outbuf + rec->outcnt, bytes, static_cast<size_t>(count));
    rec->outcnt += count;
    return 1;
}

char *spr(const char *fmt, ...) {
    char *b = sprbuf[sprnext++ % 3];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof sprbuf[0], fmt, ap);
    va_end(ap);
    return b;
}

void btuclo(int) {}
void btucli(int) {}
void btuolk(int, int) {}
void setmbk(mcvhdl) {}
void rstmbk(void) {}
void prfmsg(int, ...) {}
void outprf(int) {}
void shocst(const char *, const char *, ...) {}

} // extern "C"

namespace wsk {
int send(SOCKET, const char *, int len, int) {
    return len;
}
char *inet_ntoa(uint32_t) {
    static char text[] = "127.0.0.1";
    return text;
}
} // namespace wsk
