// Admission: the listener routine of the Telnet port. A call the service turned
// away gets its configured text raw on the socket; a bound call is taken over,
// then refused with a farewell or admitted with the opening negotiation.
#include <stdio.h>
#include <string.h>

#include "daemon/state.h"

static void turnaway(void) {
    int entry = ijreas == 1 ? TNTRJ1 : ijreas == 3 ? TNTRJ3 : TNTRJX;
    int n = numcdi("TCP/IP");
    const char *fmt = xlttxv(stpans(getasc(entry)), mxmssz);
    // The text is the configured wording; it goes out as it is, no Telnet
    // conversion, and never longer than prfbuf holds.
    if (snprintf(prfbuf, PRFSIZ, fmt, n) < 0) prfbuf[0] = 0;
    wsk::send(clskt, prfbuf, static_cast<int>(strnlen(prfbuf, PRFSIZ)), 0);
}

// Options of the opening negotiation.
enum { TOBIN = 0, TOECHO = 1, TOSGA = 3 };

extern "C" {

// Leaves the module's message block selected on every path (no rstmbk): the
// farewell byendl gives is an entry of that block.
void tntincall(int32_t accepted) {
    setmbk(tntmbk);
    clrprf();
    if (!accepted) {
        turnaway();
        return;
    }
    int ch = usrnum;
    if (ch < 0 || ch >= nterms) return; // no record for it: leave it to the service

    tntcur = &tntinf[ch];
    tnoscb = &tntcur->ctl;
    tnoini(TNTSBSZ, tntcmd);
    tntunm = ch;
    tiptr = &tcpipinf[ch];
    // Set before the checks: a refused caller's farewell leaves through them.
    tiptr->skwrou = tntskw;
    tiptr->dmvrou = tntdmv;
    tiptr->mitrou = tntmit;

    if (!tntonl) {
        byendl(TNTDIS);
        usrptr->usrstt = -3;
        rejinc("Telnet", "Telnet disabled");
        return;
    }
    if (tntdcnt() >= tntmax) {
        byendl(TNTFUL, tntmax);
        usrptr->usrstt = -3;
        rejinc("Telnet", spr("%d Telneting in", tntmax));
        return;
    }

    bbscon(ch);
    sktnfy(0, clskt, tntrdy, tiptr, ch);
    tntsop(TNIAC, TNWILL, TOSGA);
    tntsop(TNIAC, TNWILL, TOECHO);
    tntsop(TNIAC, TNWILL, TOBIN);
    tntsop(TNIAC, TNDO, TOBIN);
    tcpsnd(tiptr);
    tnoscb->optflags |= TNFECHO | TNFXBIN | TNFRBIN;
    tntcur->chflags |= TNCTEL;
}
}
