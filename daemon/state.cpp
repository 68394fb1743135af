// Module-wide variables of the daemon and the Telnet channel count.
#include "daemon/state.h"

extern "C" {

tntchn *tntinf;
int32_t tntunm;
tcprec *tiptr;
int32_t rdtact;
uint8_t tntonl;
uint8_t tntrej;

tntchn *tntcur;
uint32_t nsndfl;
uint8_t gotip;
int32_t tntopn;
char *tntxbf;
mcvhdl tntmbk;
int32_t tntmax, tntsur, tnttfc, tntprt;
uint8_t tntaud;
hookrou oldrst, oldmdh, oldlon, olddec, oldvln, oldhlg;
int16_t inidon;

// Put into the input after an Interrupt Process: cancel the line, enter X.
const uint8_t ipseq[IPSEQLEN] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
                                 0x08, 0x08, 0x08, 0x08, 0x58, 0x0D, 0x08};

int32_t tntdcnt(void) {
    int32_t n = 0;
    for (int ch = 0; ch < nterms; ch++)
        if (tntinf[ch].chflags & TNCTEL) n++;
    return n;
}
}
