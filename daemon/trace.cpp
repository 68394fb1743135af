// Protocol trace of the monitored channel, the count of protocol overhead
// bytes per channel, and the sender of the daemon's three-byte commands.
#include <string.h>

#include "daemon/state.h"

extern "C" {

const char *const tntcmdlist[17] = {"EOR", "SE", "NOP", "DMARK", "BRK",  "IP", "AO",   "AYT", "EC",
                                    "EL",  "GA", "SB",  "WILL",  "WONT", "DO", "DONT", "IAC"};

const char *const tntoptlist[26] = {"BINARY",
                                    "ECHO",
                                    "RCP",
                                    "SUPPRESS GO AHEAD",
                                    "NAME",
                                    "STATUS",
                                    "TIMING MARK",
                                    "RCTE",
                                    "NAOL",
                                    "NAOP",
                                    "NAOCRD",
                                    "NAOHTS",
                                    "NAOHTD",
                                    "NAOFFD",
                                    "NAOVTS",
                                    "NAOVTD",
                                    "NAOLFD",
                                    "EXTEND ASCII",
                                    "LOGOUT",
                                    "BYTE MACRO",
                                    "DATA ENTRY TERMINAL",
                                    "SUPDUP",
                                    "SUPDUP OUTPUT",
                                    "SEND LOCATION",
                                    "TERMINAL TYPE",
                                    "END OF RECORD"};

} // extern "C"

enum { CMDFIRST = 239, OPTLAST = 25 };

// Names of codes without an entry come from spr, whose three rotating results
// stay intact long enough for two names and the line that takes them.
static const char *cmdname(int code) {
    unsigned c = static_cast<unsigned>(code) & 0xFFu;
    if (c >= CMDFIRST) return tntcmdlist[c - CMDFIRST];
    return spr("IAC %u", c);
}

static const char *optname(int code) {
    unsigned c = static_cast<unsigned>(code) & 0xFFu;
    if (c <= OPTLAST) return tntoptlist[c];
    return spr("%u", c);
}

static void negline(const char *verb) {
    const char *opt = optname(tnoscb->option);
    ftscope(FTSTXT, spr("RTNO  %s %s", verb, opt));
}

extern "C" int ftsops(int type, int arg) {
    int32_t n = 0;
    bool mon = whomon == tntunm;
    switch (type) {
    case TNEWIL:
        if (mon) negline(arg ? "WILL" : "WONT");
        n = 3;
        break;
    case TNEDO:
        if (mon) negline(arg ? "DO  " : "DONT");
        n = 3;
        break;
    case TNESUB: {
        int cnt = tnoscb->sbcount;
        if (mon) {
            const char *opt = optname(tnoscb->option);
            ftscope(FTSTXT, spr("RTNO  SB %s (%d bytes follow) SE", opt, cnt));
            // The engine stores at most sbsize - 1 bytes; the record shows no
            // more than the block's room even if the count says otherwise.
            int room = tnoscb->sbsize;
            ftscope(FTSDAT, tnosbp(tnoscb), cnt < room ? cnt : room);
        }
        n = cnt + 5;
        break;
    }
    case TNECMD:
        if (mon) {
            const char *cmd = cmdname(arg);
            ftscope(FTSTXT, spr("RTNO  %s", cmd));
        }
        n = 2;
        break;
    default: break;
    }
    // A current channel outside the table has no record to count on.
    if (n != 0 && tntunm >= 0 && tntunm < nterms) {
        // Wraps instead of overflowing on a session that never ends.
        tcprec *rec = &tcpipinf[tntunm];
        rec->ovhcnt =
            static_cast<int32_t>(static_cast<uint32_t>(rec->ovhcnt) + static_cast<uint32_t>(n));
    }
    return -1;
}

// The three bytes are stored as one word: sndop's copy reads them back in
// wider loads, which would stall on three separate byte stores.
extern "C" void tntsop(int iac, int cmd, int opt) {
    uint32_t b0 = static_cast<uint8_t>(iac), b1 = static_cast<uint8_t>(cmd),
             b2 = static_cast<uint8_t>(opt);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint32_t w = b0 << 24 | b1 << 16 | b2 << 8;
#else
    uint32_t w = b0 | b1 << 8 | b2 << 16;
#endif
    uint8_t b[4];
    memcpy(b, &w, sizeof b);
    if (sndop(tiptr, b, 3) == 0) nsndfl++;
    if (whomon == tiptr->chan) {
        const char *o = optname(opt);
        const char *c = cmdname(cmd);
        ftscope(FTSTXT, spr("XTNO  %s %s", c, o));
    }
}
