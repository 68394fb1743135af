// Start-up: reads the settings, allocates the channel table and the transmit
// scratch, and when Telnet is to be served hooks the host and registers the
// listener, last.
#include "daemon/state.h"

extern "C" {

void init__keltntd(void) {
    if (inidon) return;
    inidon = 1;
    init__tcpip();
    tntmbk = opnmsg("keltntd.mcv");
    tntonl = static_cast<uint8_t>(ynopt(TNTONL));
    tntprt = numopt(TNTPRT, 1, 32767);
    tntrej = static_cast<uint8_t>(ynopt(TNTREJ));
    tntmax = numopt(TNTMAX, 0, 250);
    tntsur = numopt(TNTSUR, -32767, 32767);
    tnttfc = lngopt(TNTTFC, -2000000000, 2000000000);
    tntaud = static_cast<uint8_t>(ynopt(TNTAUD));
    unsigned chans = nterms > 0 ? static_cast<unsigned>(nterms) : 0;
    tntinf = static_cast<tntchn *>(alczer(chans * static_cast<unsigned>(sizeof(tntchn))));
    tntxbf = static_cast<char *>(alcmem(TNTXBSZ));

    if ((!tntonl && !tntrej) || !isfile("keltntd.mdf")) {
        clsmsg(tntmbk);
        return;
    }

    // Hooks before the listener: no caller can arrive before they are in place.
    oldrst = hdlrst;
    hdlrst = tntrst;
    if (module && module[0]) {
        oldmdh = module[0]->huprou;
        module[0]->huprou = tntmdh;
    }
    oldlon = loncdi;
    loncdi = tntlon;
    olddec = decusr;
    decusr = tntdec;
    oldvln = vallon;
    vallon = tntvln;
    oldhlg = hdlrlg;
    hdlrlg = tnthlg;

    if (regtcpsvr("Telnet", tntprt, 5, tntincall))
        shocst("KELPAX3: Telnet Daemon", "Listening On Port %d", tntprt);
}

void initwc__keltntd(void) {
    init__keltntd();
}
}
