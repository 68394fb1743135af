// Transmit path: the output slots of a Telnet channel's TCP/IP record. Output
// gets CR NUL (text mode) and doubled IAC bytes and leaves through the record's
// outbuf or, when nothing waits, straight through send.
#include <string.h>

#include "daemon/state.h"

// A record whose outcnt lies outside its buffer is never written to; the
// routines then take nothing and leave the record to the service.
static bool outok(const tcprec *rec) {
    return rec->outcnt >= 0 && rec->outcnt <= TCPOUTSZ;
}

// Binary transmission is the record's own channel's TNFXBIN; a channel the
// table does not hold is sent as text, the Telnet default.
static bool binmode(const tcprec *rec) {
    if (!tntinf || rec->chan < 0 || rec->chan >= nterms) return false;
    return (tntinf[rec->chan].ctl.optflags & TNFXBIN) != 0;
}

// In text-mode working text every CR is followed by LF or by the NUL that
// crnadd put there, so a CR NUL pair always holds an inserted NUL.
static bool crnul(const char *w, int at, int len) {
    return at > 0 && at < len && w[at - 1] == '\r' && w[at] == 0;
}

// How many of the caller's bytes the first c bytes of text-mode working text
// stand for: each inserted NUL adds a byte that is not the caller's. c never
// ends between a CR and its NUL.
static int callers(const char *w, int c) {
    int n = c;
    int i = 0;
    while (i < c) {
        i += scanch(w + i, '\r', c - i) + 1;
        if (i < c && w[i] == 0) {
            n--;
            i++;
        }
    }
    return n;
}

// Buffered path: the working text into the free part of outbuf, 255 doubled,
// never half of an IAC pair or (text) of a CR NUL pair. Returns the working
// bytes taken.
static int buffer(tcprec *rec, const char *w, int len, bool text) {
    int room = TCPOUTSZ - rec->outcnt;
    char *dst = rec->outbuf + rec->outcnt;
    int taken = 0;
    while (taken < len) {
        int run = scanch(w + taken, 255, len - taken);
        int k = run < room ? run : room;
        if (text && k > 0 && crnul(w, taken + k, len)) k--;
        if (k > 0) {
            memcpy(dst, w + taken, static_cast<size_t>(k));
            taken += k;
            dst += k;
            room -= k;
        }
        if (taken >= len || room < 2) break;
        dst[0] = static_cast<char>(255);
        dst[1] = static_cast<char>(255);
        dst += 2;
        taken++;
        room -= 2;
    }
    rec->outcnt = TCPOUTSZ - room;
    tcpsnd(rec);
    return taken;
}

// Direct path: one send of the working text; what the socket does not take
// now is queued up to a full outbuf. Returns the working bytes sent or taken.
static int direct(tcprec *rec, const char *w, int len, bool text) {
    int s = wsk::send(rec->socket, w, len, 0);
    if (s < 0) {
        if (wsk::WSAGetLastError() != wsk::WSAEWOULDBLOCK)
            svrfail(rec->chan, "SEND", rec->server ? rec->server->srvarg : 0);
        return 0;
    }
    if (s >= len) return len;
    int q = len - s < TCPOUTSZ ? len - s : TCPOUTSZ;
    // A CR already on the wire leaves its NUL first in the queue; a CR that
    // would be queued without its NUL stays the caller's.
    if (text && crnul(w, s + q, len)) q--;
    memcpy(rec->outbuf, w + s, static_cast<size_t>(q));
    rec->outcnt = q;
    sktnfy(1, rec->socket, tcpsnd, rec, rec->chan);
    return s + q;
}

static void broken(const tcprec *rec) {
    svrfail(rec->chan, "SEND", rec->server ? rec->server->srvarg : 0);
}

extern "C" {

int tntskw(tcprec *rec) {
    int tok = __allow_cdi_interrupts();
    int win = 0;
    rec->wrtsiz = TNTWIN;
    if (outok(rec)) {
        rec->wrtptr = rec->outbas + rec->outcnt;
        win = TNTWIN - rec->outcnt;
        if (win < 0) win = 0;
    } else {
        rec->wrtptr = rec->outbuf;
    }
    __restore_cdi_interrupts(tok);
    return win;
}

// The window protocol: the host writes at most what tntskw lent, at the
// wrtptr it set, and nothing changes outcnt in between. Bytes written outside
// it cannot be taken without corrupting what waits; they are dropped, and the
// service hears of it as a failure of the channel.
void tntdmv(tcprec *rec, uint16_t count) {
    int tok = __allow_cdi_interrupts();
    if (!outok(rec)) {
        if (count > 0) broken(rec);
    } else {
        int win = TNTWIN - rec->outcnt;
        if (win < 0) win = 0;
        int n = count;
        char *at = rec->outbas + rec->outcnt;
        if (n > 0 && rec->wrtptr != at) {
            broken(rec);
            n = 0;
        } else if (n > win) {
            broken(rec);
            n = win; // the window is the host's; what lies beyond it is not
        }
        // Each byte becomes at most two, so the window always fits converted.
        int cap = TCPOUTSZ - rec->outcnt;
        if (n > 0 && !binmode(rec))
            n = static_cast<int>(crnadd(at, static_cast<unsigned>(n), static_cast<unsigned>(cap)));
        n = iacenc(at, n, cap);
        rec->outcnt += n;
        tcpsnd(rec);
    }
    __restore_cdi_interrupts(tok);
}

int tntmit(tcprec *rec, const char *blk, uint16_t length) {
    int tok = __allow_cdi_interrupts();
    int result = 0;
    if (outok(rec)) {
        bool text = length > 0 && !binmode(rec);
        const char *w = blk;
        int len = length;
        if (text) {
            int m = len < TNTXCUT ? len : TNTXCUT;
            // A CR at the cut waits for the next call, which shows whether an
            // LF follows it, so that the cut changes nothing on the wire.
            if (m < len && blk[m - 1] == '\r') m--;
            memcpy(tntxbf, blk, static_cast<size_t>(m));
            len = static_cast<int>(
                crnadd(tntxbf, static_cast<unsigned>(m), static_cast<unsigned>(TNTXBSZ)));
            w = tntxbf;
        }
        int used;
        if (len > 0 && rec->outcnt == 0 && !(rec->tflags & TFLBUF) && scanch(w, 255, len) == len)
            used = direct(rec, w, len, text);
        else
            used = buffer(rec, w, len, text);
        result = text ? callers(w, used) : used;
    }
    __restore_cdi_interrupts(tok);
    return result;
}
}
