// The receive path: reads a Telnet channel's socket straight into the host's
// input buffer, decodes it there in place, and after each pass puts in the
// interrupt keystrokes and tells the user of failed command sends.
#include <string.h>

#include "daemon/state.h"

enum { MAXREADS = 10, FEWBYTES = 5, IPMIN = 4, IPTAIL = 3 };

// Ends a connection that the peer reset or closed.
static void hangup(tcprec *rec) {
    sktcnc(0, rec->socket);
    sktcnc(1, rec->socket);
    bbsdsc(tntunm);
}

extern "C" void tnordt(tcprec *rec) {
    // A channel the table does not hold has no record to decode on: nothing
    // is read and nothing made current, in every build.
    if (tntinf == nullptr || usrnum < 0 || usrnum >= nterms) {
        rdtact = 0;
        return;
    }
    tiptr = rec;
    tntunm = usrnum;
    tntcur = &tntinf[tntunm];
    tnoscb = &tntcur->ctl;
    inbufobj *obj = rec->inbuf;

    for (int rd = 0; rd < MAXREADS; rd++) {
        int tok = iskopen();
        uint16_t room = obj->inroom(obj);
        if (room == 0) {
            // Nothing was read: no count of an earlier read or pass may stand.
            rdtact = 0;
            if (rd == 0) actdet = 0;
            iskclose(tok);
            return;
        }
        char *wp = obj->inwptr;
        rdtact = wsk::recv(rec->socket, wp, room, 0);
        if (rdtact < 0) {
            int err = wsk::WSAGetLastError();
            if (err == wsk::WSAECONNRESET)
                hangup(rec);
            else if (err != wsk::WSAEWOULDBLOCK)
                svrfail(tntunm, "RECEIVE", rec->server ? rec->server->srvarg : 0);
            rdtact = 0;
            iskclose(tok);
            return;
        }
        if (rdtact == 0) {
            // A later read's end of data is seen again by the next call's first read.
            if (rd == 0) hangup(rec);
            iskclose(tok);
            return;
        }
        // A count above the room asked for is a platform fault: only the room
        // can hold input, so only the room is taken.
        if (rdtact > room) rdtact = room;
        // A short send may have left the output waiting now inside a token;
        // what this read queues after it starts on one (Abort Output).
        tntopn = rec->outcnt < 0 ? 0 : rec->outcnt > TCPOUTSZ ? TCPOUTSZ : rec->outcnt;
        int m = iacdec(wp, rdtact);
        if (!(tnoscb->optflags & TNFRBIN))
            m = static_cast<int>(crnstp(&tntcur->crpend, wp, static_cast<unsigned>(m)));
        obj->incmit(obj, m);
        iskclose(tok);
        if (rec->outcnt != 0) tcpsnd(rec);
        if (rdtact < room) return;
    }
}

// Keystrokes for an Interrupt Process: CAN cancels the line being typed, BS
// erases a character where CAN is not taken, and X CR enters X, which leaves
// to the menu.  With room for less than the whole sequence the BS are dropped
// first and then CAN, down to one CAN before the tail X CR BS, so the line is
// still cancelled and X still entered; with less room nothing goes in.
static void putip(tcprec *rec) {
    inbufobj *obj = rec->inbuf;
    int tok = iskopen();
    unsigned room = obj->inroom(obj);
    if (room >= IPMIN) {
        unsigned n = room < IPSEQLEN ? room : static_cast<unsigned>(IPSEQLEN);
        unsigned head = n - IPTAIL;
        memcpy(obj->inwptr, ipseq, head);
        memcpy(obj->inwptr + head, ipseq + IPSEQLEN - IPTAIL, IPTAIL);
        obj->incmit(obj, static_cast<int>(n));
    }
    iskclose(tok);
}

extern "C" void tntrdy(tcprec *rec) {
    actdet = 0;
    gotip = 0;
    nsndfl = 0;
    tnordt(rec);
    if (rdtact >= 1 && rdtact <= FEWBYTES) btuopl(usrnum);
    if (gotip) putip(rec);
    if (nsndfl != 0) {
        setmbk(tntmbk);
        prfmsg(TNTSFL, nsndfl);
        outprf(tntunm);
        rstmbk();
    }
}
