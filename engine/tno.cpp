// Option control block, byte parser and negotiation replies of the Telnet
// engine. The engine holds no policy: every command, negotiation and
// sub-negotiation goes to the block's handler, which decides.
#include "engine/tno.h"

extern "C" {

tnoctl *tnoscb;

// A block without handler still parses, but its events have nobody to decide
// them: they yield nothing rather than pass a command on as data.
static int tell(const tnoctl *c, int ev, int arg) {
    return c->handler ? c->handler(ev, arg) : -1;
}

// The data-state row, shared with the row for states the engine never sets.
static int datbyte(tnoctl *c, int b) {
    if (b == TNIAC) {
        c->state = TNSIAC;
        return -1;
    }
    c->state = TNSDAT;
    return b;
}

static bool isverb(int s) {
    return s >= TNWILL && s <= TNDONT;
}

void tnoini(int sbsize, int (*handler)(int ev, int arg)) {
    tnoctl *c = tnoscb;
    if (!c) return;
    c->sbsize = static_cast<uint8_t>(sbsize);
    c->handler = handler;
    c->state = TNSDAT;
    c->optflags = 0;
}

// Without a current block there is no parser state to tell data from
// commands, so every byte is dropped rather than guessed at.
int tnohose(int b) {
    tnoctl *c = tnoscb;
    if (!c) return -1;
    b &= 0xFF;
    // The caller's record gives sbsize bytes of room from sbbuf on.
    int cap = c->sbsize;
    unsigned char *sb = tnosbp(c);
    switch (c->state) {
    case TNSDAT: return datbyte(c, b);
    case TNSIAC:
        if (b >= TNSB && b <= TNDONT) {
            c->state = static_cast<uint8_t>(b);
            return -1;
        }
        c->state = TNSDAT;
        if (b == TNIAC) return TNIAC;
        return tell(c, TNECMD, b);
    case TNSB:
        c->option = static_cast<uint8_t>(b);
        c->sbcount = 0;
        c->state = TNSSBD;
        return -1;
    case TNWILL:
    case TNWONT:
    case TNDO:
    case TNDONT: {
        // The verb stays in state during the call: tnoyes and tnono read it.
        int s = c->state;
        c->option = static_cast<uint8_t>(b);
        int r = tell(c, s <= TNWONT ? TNEWIL : TNEDO, s & 1);
        c->state = TNSDAT;
        return r;
    }
    case TNSSBD:
        if (b == TNIAC) {
            c->state = TNSSBI;
        } else if (c->sbcount < cap - 1) {
            sb[c->sbcount++] = static_cast<unsigned char>(b);
        }
        return -1;
    case TNSSBI:
        if (b == TNSE) {
            c->state = TNSDAT;
            if (c->sbcount < cap) sb[c->sbcount] = 0;
            return tell(c, TNESUB, 0);
        }
        // IAC and anything but SE inside a sub-negotiation: one 255, b is lost.
        if (c->sbcount < cap - 1) sb[c->sbcount++] = TNIAC;
        c->state = TNSSBD;
        return -1;
    default: return datbyte(c, b);
    }
}

// tnoyes and tnono answer only the negotiation that the parser is handling
// (state 251 to 254). Called at any other time, or on a block without
// handler, they send nothing and leave the option bits alone: the bits
// record what the peer was told, and a reply cannot be made up from no verb.
int tnoyes(uint32_t bit) {
    tnoctl *c = tnoscb;
    if (!c || !isverb(c->state)) return 0;
    int s = c->state;
    int requested = s & 1;
    int current = (c->optflags & bit) != 0;
    if (requested != current && c->handler) {
        c->handler(TNERPY, ((s + 1) ^ 2) - 1);
        c->optflags ^= bit;
    }
    return requested;
}

void tnono(uint32_t bit) {
    tnoctl *c = tnoscb;
    if (!c || !isverb(c->state) || !c->handler) return;
    int s = c->state;
    int reply = ((s + 1) ^ 2) & ~1;
    if ((s & 1) || (bit != 0 && (c->optflags & bit) == 0)) {
        c->handler(TNERPY, reply);
        c->optflags |= bit;
    }
}
}
