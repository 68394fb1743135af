// The Telnet daemon's exports: the channel table, the current channel, the
// entries the host and the TCP/IP service call, and the trace name tables.
#ifndef DAEMON_KELTNTD_H
#define DAEMON_KELTNTD_H

#include <stdint.h>
#include "engine/tno.h"
#include "platform/tcpip.h"

// Option bits of optflags as the daemon assigns them.
enum { TNFECHO = 1, TNFXBIN = 2, TNFRBIN = 4, TNFRSGA = 8, TNFXSGA = 16 };

// Bit 0 of chflags: the channel carries an admitted Telnet session.
enum { TNCTEL = 1 };

// One per host channel; the control block comes first, so a record pointer is
// also a pointer to its tnoctl.
typedef struct tntchn tntchn;
struct tntchn {
    tnoctl ctl;
    uint8_t chflags;
    int32_t billed;   // traffic already settled
    int16_t crpend;   // the last block received ended with CR
};

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(__builtin_offsetof(tntchn, chflags) == 32, "chflags");
static_assert(__builtin_offsetof(tntchn, billed) == 36, "billed");
static_assert(__builtin_offsetof(tntchn, crpend) == 40, "crpend");
static_assert(sizeof(tntchn) == 44, "tntchn stride");
#endif

#ifdef __cplusplus
extern "C" {
#endif

extern tntchn *tntinf;     // the channel table, nterms records
extern int32_t tntunm;     // the current channel
extern tcprec *tiptr;      // its TCP/IP record
extern int32_t rdtact;     // count of the last recv of the receive path
extern uint8_t tntonl;     // setting TNTONL
extern uint8_t tntrej;     // setting TNTREJ

extern const char *const tntcmdlist[17]; // commands 239 to 255
extern const char *const tntoptlist[26]; // options 0 to 25

// Start-up entries; a call after the first does nothing.
void init__keltntd(void);
void initwc__keltntd(void);
// Admission routine registered with the TCP/IP service.
void tntincall(int32_t accepted);
// Number of channels in Telnet sessions.
int32_t tntdcnt(void);
// One receive pass on rec, whose channel is the host's usrnum.
void tnordt(tcprec *rec);
// Output slots of a channel's TCP/IP record.
int tntskw(tcprec *rec);
void tntdmv(tcprec *rec, uint16_t count);
int tntmit(tcprec *rec, const char *blk, uint16_t length);
// Traces and counts a received engine event of the current channel; returns -1.
int ftsops(int type, int arg);

#ifdef __cplusplus
}
#endif

#endif
