// The Telnet engine: option control block, command parser, option replies and
// the in-place codecs of the Telnet data stream.
#ifndef ENGINE_TNO_H
#define ENGINE_TNO_H

#include <stddef.h>
#include <stdint.h>

// Room of sbbuf inside the block itself. A record that carries the block as
// its head may give more room after it; sbsize (0 to 255) says how much of it
// the engine may use.
enum { TNOSBROOM = 13 };

// Parser states; while an option byte is awaited the state holds the verb.
enum { TNSDAT = 0, TNSIAC = 1, TNSSBD = 7, TNSSBI = 8 };

// Engine events, the first argument of the handler.
enum { TNESUB = 2, TNECMD = 3, TNERPY = 4, TNEWIL = 252, TNEDO = 254 };

// Telnet bytes.
enum {
    TNSE = 240, TNNOP = 241, TNDM = 242, TNBRK = 243, TNIP = 244, TNAO = 245,
    TNAYT = 246, TNEC = 247, TNEL = 248, TNGA = 249, TNSB = 250, TNWILL = 251,
    TNWONT = 252, TNDO = 253, TNDONT = 254, TNIAC = 255
};

typedef struct tnoctl tnoctl;
struct tnoctl {
    uint8_t state;               // parser state
    uint8_t option;              // option of the last negotiation or sub-negotiation
    int (*handler)(int ev, int arg);
    uint8_t sbsize;              // capacity of sbbuf, set by tnoini
    uint8_t sbcount;             // sub-negotiation bytes stored
    uint32_t optflags;           // option bits, the handler's to assign
    uint8_t sbbuf[TNOSBROOM];    // sub-negotiation buffer; the record may continue it
};

// The sub-negotiation bytes of block c: sbsize bytes from sbbuf on, in the
// room that the caller's record gives, which may reach past the head. They are
// addressed as bytes of the record, never through the head's array, whose
// bounds a larger sbsize would exceed.
static inline unsigned char *tnosbp(tnoctl *c) {
    return (unsigned char *)c + offsetof(tnoctl, sbbuf);
}

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(__builtin_offsetof(tnoctl, sbbuf) == 16, "sbbuf");
static_assert(sizeof(tnoctl) == 32, "tnoctl size");
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The block every engine routine works on; the caller sets it.
extern tnoctl *tnoscb;

// Initialises the current block: capacity, handler, state 0, no option bits.
void tnoini(int sbsize, int (*handler)(int ev, int arg));
// Feeds one received byte; returns a data byte 0..255 or -1 for nothing.
int tnohose(int b);
// Accepts the negotiation being handled; returns 1 for WILL/DO, 0 for WONT/DONT.
int tnoyes(uint32_t bit);
// Refuses the negotiation being handled.
void tnono(uint32_t bit);

// Decodes n received bytes in place through the parser; returns the data length.
int iacdec(char *buf, int n);
// Doubles each 255 while the data stays within cap; returns the new length.
int iacenc(char *buf, int n, int cap);
// Puts a NUL after each CR not followed by LF, within cap; returns the new length.
unsigned crnadd(char *buf, unsigned n, unsigned cap);
// Removes the NUL after each CR, across calls through *crpend; returns the new length.
unsigned crnstp(int16_t *crpend, char *buf, unsigned n);

#ifdef __cplusplus
}
#endif

#endif
