// Module state of the Telnet daemon shared by its units: internal variables,
// the numbered configuration entries and the routines between units.
#ifndef DAEMON_STATE_H
#define DAEMON_STATE_H

#include <stdint.h>
#include "daemon/keltntd.h"
#include "platform/host.h"

// Numbered entries of keltntd.mcv.
enum {
    TNTKEY = 1, TNTSUR = 2, TNTTFC = 3, TNTONL = 5, TNTPRT = 6, TNTREJ = 7,
    TNTMAX = 8, TNTAUD = 9, TNTNSG = 11, TNTAYT = 12, TNTSFL = 13, TNTRJ1 = 14,
    TNTRJ3 = 15, TNTRJX = 16, TNTDIS = 17, TNTFUL = 18, TNTNKY = 19
};

enum { TNTWIN = 64, TNTXCUT = 512, TNTXBSZ = 1024, TNTSBSZ = 10, IPSEQLEN = 23 };

extern "C" {

extern tntchn *tntcur;     // record of the current channel
extern uint32_t nsndfl;    // failed command sends of the current receive pass
extern uint8_t gotip;      // an Interrupt Process arrived in this pass
extern int32_t tntopn;     // waiting bytes of the current read that may begin inside a token
extern char *tntxbf;       // transmit scratch, TNTXBSZ bytes
extern mcvhdl tntmbk;      // the module's message block
extern int32_t tntmax, tntsur, tnttfc, tntprt;
extern uint8_t tntaud;
extern hookrou oldrst, oldmdh, oldlon, olddec, oldvln, oldhlg;
extern int16_t inidon;
extern const uint8_t ipseq[IPSEQLEN];

// Sends a three-byte command on the current channel and traces it.
void tntsop(int iac, int cmd, int opt);
// The daemon's engine handler.
int tntcmd(int type, int arg);
// Readable-socket routine of a Telnet channel.
void tntrdy(tcprec *rec);
// Host hooks and the traffic settlement.
int tntrst(void);
int tntmdh(void);
int tntlon(void);
int tntdec(void);
int tntvln(void);
int tnthlg(void);
void tntstl(void);
}

#endif
