// The daemon's engine handler: which options are accepted, how the engine's
// replies are sent, and what Interrupt Process, Abort Output, Are You There
// and Erase Character do on the current channel.
#include <stdio.h>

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

static int abortout(void) {
    int ch = tntunm;
    flushout(ch);
    bool sent = false;
    if (wsk::send(tiptr->socket, aourg, 3, wsk::MSG_OOB) == 3)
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
