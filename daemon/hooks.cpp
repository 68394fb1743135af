// Host hooks: channel reset, log-on key check and console line, the credit
// surcharge and the settlement of a Telnet channel's traffic. Each hook calls
// the routine it replaced.
#include <stdio.h>
#include <string.h>

#include "daemon/state.h"

// The record of channel ch, or null for a number the table does not hold.
static tntchn *chnrec(int ch) {
    if (!tntinf || ch < 0 || ch >= nterms) return nullptr;
    return &tntinf[ch];
}

static bool istel(int ch) {
    const tntchn *c = chnrec(ch);
    return c && (c->chflags & TNCTEL);
}

// The host always leaves a routine in a vector; should one be missing there is
// nothing to pass on, and 0 also refuses a log-on that nobody validated.
static int passon(hookrou saved) {
    return saved ? saved() : 0;
}

// Signed 32-bit sum and difference that wrap instead of overflowing.
static int32_t wrapadd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
static int32_t wrapsub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

extern "C" {

int tntrst(void) {
    tntchn *c = chnrec(usrnum);
    if (c) memset(c, 0, sizeof *c);
    return passon(oldrst);
}

int tntmdh(void) {
    tntstl();
    return passon(oldmdh);
}

int tntlon(void) {
    int ch = usrnum;
    if (tcpipinf && ch >= 0 && ch < nterms) {
        const tcprec *r = &tcpipinf[ch];
        if (r->server && r->server->srvnam && sameas(r->server->srvnam, "Telnet")) {
            // The User-ID as a bounded copy: the record need not end it with NUL.
            char uid[sizeof usaptr->userid + 1];
            snprintf(uid, sizeof uid, "%.*s", static_cast<int>(sizeof usaptr->userid),
                     usaptr->userid);
            const char *from = wsk::inet_ntoa(r->ipaddr);
            shocst("USER LOGON VIA TELNET", "User-ID: %s, from %s", uid, from ? from : "?");
        }
    }
    return passon(oldlon);
}

// Spreads tntsur over four deductions: with tntsur = 4q + r (r in 0..3, also
// for negative settings) r of every four shares are q + 1 and the rest q.
int tntdec(void) {
    if (istel(decusn) && decusp) {
        int32_t share = (tntsur >> 2) + ((decusp->deccnt & 3) < (tntsur & 3) ? 1 : 0);
        deccst = wrapadd(deccst, share);
    }
    return passon(olddec);
}

int tntvln(void) {
    int r = passon(oldvln);
    if ((r & 0xFFFF) == 0 || !istel(usrnum)) return r;
    setmbk(tntmbk);
    if (!hasmkey(TNTKEY)) {
        prfmsg(TNTNKY);
        r = 0;
    }
    rstmbk();
    return r;
}

int tnthlg(void) {
    tntstl();
    return passon(oldhlg);
}

// Charges the traffic since the last settlement, protocol overhead included.
// billed advances at every settlement, charged or not.
void tntstl(void) {
    int ch = usrnum;
    if (!istel(ch)) return;
    tntchn *c = &tntinf[ch];
    const tcprec *r = &tcpipinf[ch];
    int32_t total = wrapadd(bturep(ch, 0), r->ovhcnt);
    int32_t delta = wrapsub(total, c->billed);
    c->billed = total;
    if (usrptr && r->mark < usrptr->usrmrk) {
        tfcchg(delta, tnttfc);
        if (tntaud) audtcptfc("TELNET SERVER SESSION ENDED", delta);
    }
}
}
