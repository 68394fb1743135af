// The host server interface: the variables, routines and record words of the
// host server and of its channel library that the module uses.
#ifndef PLATFORM_HOST_H
#define PLATFORM_HOST_H

#include <stdint.h>

typedef struct mcvblk mcvblk; // a message block, opaque to the module
typedef mcvblk *mcvhdl;        // handle of a message block, as opnmsg returns it

typedef struct usrrec usrrec;
typedef struct accrec accrec;
typedef struct modrec modrec;

// The host's user record; the module uses only the named words.
struct usrrec {
    int32_t rsv1[2];
    uint32_t usrmrk;           // compared with the TCP/IP record's mark at settlement
    int32_t rsv2[3];
    int32_t usrstt;            // -3: the module refused the caller
    int32_t rsv3[3];
    int32_t deccnt;            // advances by one with each credit deduction
    int32_t rsv4[5];
};

// The host's account record; it begins with the User-ID.
struct accrec {
    char userid[32];
};

typedef int (*hookrou)(void);  // a host vector: a routine without arguments

// A record of the host's module table; the routine at offset 48 runs when a
// channel's caller hangs up.
struct modrec {
    char modnam[24];
    void *rsv[6];
    hookrou huprou;
};

// The monitor's trace routine: (5, text) writes a line, (1, bytes, count) a data record.
typedef void (*ftsrou)(int kind, ...);

enum { FTSTXT = 5, FTSDAT = 1 };
enum { PRFSIZ = 4096 };        // capacity of prfbuf, terminating NUL included

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(__builtin_offsetof(usrrec, usrmrk) == 8, "usrmrk");
static_assert(__builtin_offsetof(usrrec, usrstt) == 24, "usrstt");
static_assert(__builtin_offsetof(usrrec, deccnt) == 40, "deccnt");
static_assert(__builtin_offsetof(modrec, huprou) == 48, "module routine");
#endif

#ifdef __cplusplus
extern "C" {
#endif

extern int nterms;             // number of host channels
extern int usrnum;             // channel of the host event or call in progress
extern usrrec *usrptr;         // user record of channel usrnum
extern accrec *usaptr;         // account record of the current user
extern int whomon;             // the channel the monitor watches
extern ftsrou ftscope;
extern int actdet;
extern char *prfbuf;           // prepared output, PRFSIZ bytes
extern int mxmssz;
extern int decusn;             // during a credit deduction: its channel
extern usrrec *decusp;         // ... the record of the user being charged
extern int deccst;             // ... the amount, which hooks may raise
extern modrec **module;        // the host's module table
extern hookrou hdlrst, hdlrlg, loncdi, decusr, vallon;

// Opens a compiled configuration file as a message block and makes it current.
mcvhdl opnmsg(const char *name);
// Yes/no setting; non-zero is yes.
int ynopt(int entry);
// Numeric setting within min to max.
int numopt(int entry, int min, int max);
int32_t lngopt(int entry, int32_t min, int32_t max);
// Zero-filled and plain memory; they return only with the memory.
void *alczer(unsigned size);
void *alcmem(unsigned size);
// Non-zero when the file exists.
int16_t isfile(const char *name);
void clsmsg(mcvhdl blk);
// One console entry: title and a detail line formatted from fmt.
void shocst(const char *title, const char *fmt, ...);
// Selects a block for the entry routines; rstmbk selects the one before again.
void setmbk(mcvhdl blk);
void rstmbk(void);
// Empties the prepared output.
void clrprf(void);
// The text of an entry of the current block.
char *getasc(int entry);
char *stpans(char *text);
char *xlttxv(char *text, int mxmssz);
int numcdi(const char *name);
// Gives the caller on usrnum the entry, formatted, as parting text.
void byendl(int entry, ...);
void bbscon(int chan);
void bbsdsc(int chan);
// Formats the entry into the prepared output.
void prfmsg(int entry, ...);
// Sends the prepared output to channel chan.
void outprf(int chan);
// Non-zero when the current user holds the key that the entry names.
int hasmkey(int entry);
int16_t sameas(const char *a, const char *b);
void tfcchg(int32_t amount, int32_t rate);
// Formatted text in host storage; three consecutive results stay distinct.
char *spr(const char *fmt, ...);
// How many of the n bytes at p come before the first equal to byte; n when none is.
int scanch(const void *p, int byte, int n);

// Channel library.
int32_t bturep(int chan, int kind);
void btuopl(int chan);
void btuclo(int chan);
void btucli(int chan);
void btuolk(int chan, int kind);

#ifdef __cplusplus
}
#endif

#endif
