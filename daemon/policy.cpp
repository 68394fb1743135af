// The daemon's engine handler: which options are accepted, how the engine's
// replies are sent, and what Interrupt Process, Abort Output, Are You There
// and Erase Character do on the current channel.
#include <stdio.h>
#include <string.h>

#include "daemon/state.h"

enum { OPTBIN = 0, OPTECHO = 1, OPTSGA = 3 };
enum { AODATA = 15, ECDATA = 8 };

// Urgent answer to Abort Output: IAC IP IAC as out-of-band data, then DM, so
// the client discards what it still holds up to the mark.
static const char aourg[3] = {'\xFF', '\xF4', '\xFF'};
static const char aodm[1] = {'\xF2'};

// The channel library hears of the command, in this order, before it is answered.
static void flushout(int ch) {
    btuclo(ch);
    btucli(ch);
    btuolk(ch, 0);
}

// A partial send may have left the waiting output starting inside a token of
// the stream: the second 255 of IAC IAC, the NUL or LF after a CR, or the verb
// and option of a command. The urgent answer sent after it would be read as
// part of that token, a command byte as data. Only the output that was
// waiting when the read began can start so (tntopn bytes); what the read
// queued after it, replies into an empty buffer included, starts on a token.
// What went out before is not known, so each start that those bytes allow is
// considered.

// Marks in ends[] each position of w[0..n) at which a token ends, when the
// first s bytes finish a token begun on the wire. False when the bytes from s
// on are not whole tokens: the waiting output cannot start that way.
static bool tokens(const unsigned char *w, int n, int s, bool *ends) {
    for (int i = 0; i <= n; i++)
        ends[i] = false;
    ends[s] = true;
    int i = s;
    while (i < n) {
        int len = 1;
        if (w[i] == TNIAC) {
            if (n - i < 2) return false;
            if (w[i + 1] == TNIAC)
                len = 2;
            else if (w[i + 1] >= TNWILL && w[i + 1] <= TNDONT)
                len = 3;
            else
                return false;
        } else if (w[i] == '\r' && n - i >= 2 && (w[i + 1] == 0 || w[i + 1] == '\n')) {
            len = 2;
        }
        if (len > n - i) return false;
        i += len;
        ends[i] = true;
    }
    return true;
}

// How many waiting bytes must leave before the urgent answer: the shortest
// head of the n bytes that may begin inside a token after which no token is
// open, however they start. Those bytes end on a token, as all waiting output
// does.
static int openhead(const unsigned char *w, int n) {
    if (n <= 0 || n > TCPOUTSZ) return 0;
    enum { STARTS = 3 };
    bool ends[STARTS][TCPOUTSZ + 1];
    bool can[STARTS];
    can[0] = tokens(w, n, 0, ends[0]);
    // Any first byte may finish a token: the second 255, the byte after CR,
    // or the option of a command whose IAC and verb went out.
    can[1] = tokens(w, n, 1, ends[1]);
    // A verb and its option after an IAC that went out.
    can[2] = n >= 2 && w[0] >= TNWILL && w[0] <= TNDONT && tokens(w, n, 2, ends[2]);
    if (!can[1] && !can[2]) return 0;
    for (int k = 1; k < n; k++) {
        bool all = true;
        for (int s = 0; s < STARTS; s++)
            if (can[s] && !ends[s][k]) all = false;
        if (all) return k;
    }
    return n;
}

// Sends that head; false unless the socket took all of it. What it took is no
// longer waiting, and once all of it went out nothing waiting is open.
static bool closehead(tcprec *rec) {
    int open = tntopn < rec->outcnt ? tntopn : rec->outcnt;
    int k = openhead(reinterpret_cast<const unsigned char *>(rec->outbuf), open);
    int sent = 0;
    while (sent < k) {
        int r = wsk::send(rec->socket, rec->outbuf + sent, k - sent, 0);
        if (r <= 0) break;
        sent += r < k - sent ? r : k - sent;
    }
    if (sent > 0) {
        memmove(rec->outbuf, rec->outbuf + sent, static_cast<size_t>(rec->outcnt - sent));
        rec->outcnt -= sent;
    }
    tntopn = sent == k || open <= sent ? 0 : open - sent;
    return sent == k;
}

static int abortout(void) {
    int ch = tntunm;
    flushout(ch);
    bool sent = false;
    // No urgent answer while a token is left open: it would corrupt the stream.
    if (closehead(tiptr) && wsk::send(tiptr->socket, aourg, 3, wsk::MSG_OOB) == 3)
        sent = wsk::send(tiptr->socket, aodm, 1, 0) == 1;
    if (!sent) nsndfl++;
    if (whomon == tntunm) ftscope(FTSTXT, "XOOB  <IAC IP> <IAC DM>");
    return AODATA;
}

static void areyouthere(void) {
    int ch = tntunm;
    flushout(ch);
    setmbk(tntmbk);
    prfmsg(TNTAYT);
    outprf(ch);
    rstmbk();
}

// A client that refuses SUPPRESS GO AHEAD stays connected; the console and
// the user are told each time it says so.
static void nosga(void) {
    char addr[16];
    const char *a = wsk::inet_ntoa(tiptr->ipaddr);
    // Our own copy: the address text must survive the host calls below.
    snprintf(addr, sizeof addr, "%s", a ? a : "?");
    shocst("TELNET SERVER - NON-SGA CLIENT", "Client at %s does not support SGA", addr);
    setmbk(tntmbk);
    prfmsg(TNTNSG, addr);
    outprf(tntunm);
    rstmbk();
}

static int command(int code) {
    switch (code) {
    case TNIP: gotip = 1; return -1;
    case TNAO: return abortout();
    case TNAYT: areyouthere(); return -1;
    case TNEC: return ECDATA;
    default: return -1;
    }
}

// The peer's WILL or WONT.
static void peeropt(void) {
    switch (tnoscb->option) {
    case OPTBIN: tnoyes(TNFRBIN); break;
    case OPTSGA: tnoyes(TNFRSGA); break;
    default: tnono(0); break;
    }
}

// The peer's DO or DONT.
static void ouropt(int on) {
    switch (tnoscb->option) {
    case OPTBIN: tnoyes(TNFXBIN); break;
    case OPTECHO: tnoyes(TNFECHO); break;
    case OPTSGA:
        if (on)
            tnoyes(TNFXSGA);
        else
            nosga();
        break;
    default: tnono(0); break;
    }
}

extern "C" int tntcmd(int type, int arg) {
    ftsops(type, arg);
    switch (type) {
    case TNECMD: return command(arg);
    case TNERPY:
        if (arg >= TNWILL && arg <= TNDONT) tntsop(TNIAC, arg, tnoscb->option);
        return -1;
    case TNEWIL: peeropt(); return -1;
    case TNEDO: ouropt(arg); return -1;
    default: return -1;
    }
}
