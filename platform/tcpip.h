// The TCP/IP service interface: the records the module shares with the
// service, in the service's layout, and the routines the module calls.
#ifndef PLATFORM_TCPIP_H
#define PLATFORM_TCPIP_H

#include <stdint.h>
#include "platform/winsock.h"

typedef struct tcprec tcprec;
typedef struct inbufobj inbufobj;
typedef struct srvrec srvrec;

// The channel's input-buffer object.
struct inbufobj {
    uint16_t (*inroom)(inbufobj *obj);       // bytes that may be written at inwptr now
    void *rsv1, *rsv2;
    void (*incmit)(inbufobj *obj, int count); // makes count bytes at inwptr input
    char *inwptr;                             // where the next input bytes go
};

// The record of a server registered with regtcpsvr.
struct srvrec {
    const char *srvnam; // the name passed to regtcpsvr
    void *rsv1;
    int32_t srvarg;     // passed on to svrfail
};

typedef void (*tcprou)(tcprec *rec);

// One per host channel, in the table tcpipinf.
struct tcprec {
    int (*skwrou)(tcprec *rec);                             // output window
    void *rsv1;
    int (*mitrou)(tcprec *rec, const char *blk, uint16_t n); // block transmit
    void (*dmvrou)(tcprec *rec, uint16_t count);            // data moved into the window
    char *wrtptr;                                           // where the next output goes
    uint16_t wrtsiz;                                        // output window size
    char *outbas;                                           // start of outbuf
    void *rsv2;
    int32_t outcnt;                                         // bytes waiting in outbuf
    char outbuf[128];                                       // output waiting to be sent
    inbufobj *inbuf;                                        // the channel's input buffer
    srvrec *server;                                         // null when no server holds it
    uint32_t ipaddr;                                        // peer IPv4, network byte order
    int32_t rsv3;
    wsksock socket;
    int chan;                                               // the record's own channel
    uint8_t tflags;                                         // bit 0: tntmit always buffers
    int32_t ovhcnt;                                         // Telnet overhead bytes
    uint32_t mark;                                          // compared with usrmrk
    int32_t rsv4[4];
};

enum { TCPOUTSZ = 128, TFLBUF = 1 };

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(tcprec) == 216, "tcprec stride");
static_assert(__builtin_offsetof(tcprec, skwrou) == 0, "skwrou");
static_assert(__builtin_offsetof(tcprec, mitrou) == 8, "mitrou");
static_assert(__builtin_offsetof(tcprec, dmvrou) == 12, "dmvrou");
static_assert(__builtin_offsetof(tcprec, wrtptr) == 16, "wrtptr");
static_assert(__builtin_offsetof(tcprec, wrtsiz) == 20, "wrtsiz");
static_assert(__builtin_offsetof(tcprec, outbas) == 24, "outbas");
static_assert(__builtin_offsetof(tcprec, outcnt) == 32, "outcnt");
static_assert(__builtin_offsetof(tcprec, outbuf) == 36, "outbuf");
static_assert(__builtin_offsetof(tcprec, inbuf) == 164, "inbuf");
static_assert(__builtin_offsetof(tcprec, server) == 168, "server");
static_assert(__builtin_offsetof(tcprec, ipaddr) == 172, "ipaddr");
static_assert(__builtin_offsetof(tcprec, socket) == 180, "socket");
static_assert(__builtin_offsetof(tcprec, chan) == 184, "chan");
static_assert(__builtin_offsetof(tcprec, tflags) == 188, "tflags");
static_assert(__builtin_offsetof(tcprec, ovhcnt) == 192, "ovhcnt");
static_assert(__builtin_offsetof(tcprec, mark) == 196, "mark");
static_assert(__builtin_offsetof(inbufobj, inroom) == 0, "inroom");
static_assert(__builtin_offsetof(inbufobj, incmit) == 12, "incmit");
static_assert(__builtin_offsetof(inbufobj, inwptr) == 16, "inwptr");
static_assert(__builtin_offsetof(srvrec, srvnam) == 0, "srvnam");
static_assert(__builtin_offsetof(srvrec, srvarg) == 8, "srvarg");
#endif

#ifdef __cplusplus
extern "C" {
#endif

extern tcprec *tcpipinf;   // one record per host channel
extern wsksock clskt;  // socket of the call being admitted or refused
extern int ijreas;         // why the service turned the call away

// Readies the service; called before any other routine of it.
void init__tcpip(void);
// Registers server name on TCP port with the admission routine; non-zero on success.
int regtcpsvr(const char *name, int port, int kind, void (*routine)(int accepted));
// Records a refused incoming call of server name.
void rejinc(const char *name, const char *reason);
// From now on calls routine(rec) with usrnum = chan: kind 0 readable, kind 1 writable.
void sktnfy(int kind, wsksock s, tcprou routine, tcprec *rec, int chan);
// Ends the notification of that kind.
void sktcnc(int kind, wsksock s);
// Sends what the socket takes of outbuf now, keeps the rest and sends it later.
void tcpsnd(tcprec *rec);
// Takes count bytes unchanged as waiting output; 0 when it did not take them.
int sndop(tcprec *rec, const void *bytes, int count);
// Reports a socket failure of channel chan in what ("RECEIVE" or "SEND").
void svrfail(int chan, const char *what, int32_t srvarg);
// Bracket of every use of an input-buffer object.
int iskopen(void);
void iskclose(int token);
// Bracket of the whole work of each output routine.
int __allow_cdi_interrupts(void);
void __restore_cdi_interrupts(int token);
// Audit entry of a session's traffic.
void audtcptfc(const char *text, int32_t bytes);

#ifdef __cplusplus
}
#endif

#endif
