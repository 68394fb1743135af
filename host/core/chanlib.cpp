// The channel library: each channel's input buffer (the input-buffer object the
// module reads into), its bounded output queue pumped through the output slots
// of the channel's TCP/IP record, its traffic count and the btu routines.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "host/core/core.h"

namespace {

using core::Chan;
using core::chans;

int objchan(const inbufobj *obj) {
    if (!core::inobjs || obj < core::inobjs || obj >= core::inobjs + chans.size()) return -1;
    return static_cast<int>(obj - core::inobjs);
}

bool valid(int ch) {
    return ch >= 0 && static_cast<size_t>(ch) < chans.size();
}

// The input buffer is linear: committed input at [rpos, wpos), free room
// from wpos to the end.  Taken input is compacted away, but only outside the
// module's iskopen bracket: inside it the module holds inwptr and may have
// written uncommitted bytes there.
void compact(int ch) {
    Chan &c = chans[static_cast<size_t>(ch)];
    if (core::iskdepth > 0 || c.pinned > 0 || c.rpos == 0) return;
    size_t keep = c.wpos - c.rpos;
    if (keep) memmove(c.in.data(), c.in.data() + c.rpos, keep);
    c.rpos = 0;
    c.wpos = keep;
    core::inobjs[ch].inwptr = c.in.data() + c.wpos;
}

// Room at inwptr, at most 65535 since the module takes it as 16 bits.
uint16_t inroom(inbufobj *obj) {
    int ch = objchan(obj);
    if (ch < 0) return 0;
    const Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == core::FREE) return 0;
    return static_cast<uint16_t>(std::min<size_t>(c.in.size() - c.wpos, 65535));
}

void incmit(inbufobj *obj, int count) {
    int ch = objchan(obj);
    if (ch < 0 || count <= 0) return;
    Chan &c = chans[static_cast<size_t>(ch)];
    size_t room = c.in.size() - c.wpos;
    assert(static_cast<size_t>(count) <= room);
    size_t n = std::min(static_cast<size_t>(count), room);
    c.wpos += n;
    c.inhigh = std::max(c.inhigh, c.wpos);
    c.tin += static_cast<uint32_t>(n);
    obj->inwptr = c.in.data() + c.wpos;
    // The server hears of it after the module's call has returned.
    c.inpending = true;
    core::schedule(ch);
}

// One buffer kept for the next queue that fills from empty: a channel that
// streams gets back the room its last turn had instead of growing a queue
// from nothing every turn, while no idle session keeps memory of its own.
std::string spare;
constexpr size_t sparemax = 256 * 1024;

// An emptied queue gives its memory back: a turn's output gathers in it, and
// an idle session should not keep the largest turn it ever had.  The larger
// of its buffer and the spare becomes the spare.
void compactq(Chan &c) {
    if (c.qhead == c.q.size()) {
        c.q.clear();
        if (c.q.capacity() > 256) {
            if (c.q.capacity() <= sparemax && c.q.capacity() > spare.capacity()) spare.swap(c.q);
            std::string().swap(c.q);
        }
        c.qhead = 0;
    } else if (c.qhead > c.q.size() / 2) {
        c.q.erase(0, c.qhead);
        c.qhead = 0;
    }
}

// An empty queue without room for n bytes takes the spare when it has room.
void takespare(Chan &c, size_t n) {
    if (!c.q.empty() || c.q.capacity() >= n || spare.capacity() < n) return;
    c.q.swap(spare);
    std::string().swap(spare); // the queue's own small buffer
    c.qhead = 0;
}

// A channel without output slots (no module took it over) gets its output
// written as it is.
int rawsend(int ch, const char *p, size_t n) {
    Chan &c = chans[static_cast<size_t>(ch)];
    core::beforesend(c.fd);
    ssize_t s = core::callsend(c.fd, p, n);
    if (s >= 0) core::wire.out += static_cast<uint64_t>(s);
    if (s >= 0) return static_cast<int>(s);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) core::sendfailed(ch);
    return 0;
}

} // namespace

namespace core {

std::vector<Chan> chans;
inbufobj *inobjs;

void chanopen(int ch) {
    Chan &c = chans[static_cast<size_t>(ch)];
    std::string().swap(c.sendbuf);
    c.sendhead = 0;
    // The buffer is wiped as far as the last call used it (chanclose): only a
    // new size (kxctl reload) makes it anew.
    if (c.in.size() != kx::settings().inbuf_size) c.in.assign(kx::settings().inbuf_size, '\0');
    c.rpos = c.wpos = c.inhigh = 0;
    c.pinned = 0;
    c.inpending = false;
    c.q.clear();
    c.qhead = 0;
    c.locked = false;
    c.pumping = false;
    c.tin = c.tout = 0;
    inobjs[ch].inroom = inroom;
    inobjs[ch].incmit = incmit;
    inobjs[ch].inwptr = c.in.data();
}

void chanclose(int ch) {
    Chan &c = chans[static_cast<size_t>(ch)];
    std::string().swap(c.sendbuf);
    c.sendhead = 0;
    c.q.clear();
    c.q.shrink_to_fit();
    c.qhead = 0;
    // The caller's input (passwords among it) does not outlive the call.
    explicit_bzero(c.in.data(), std::min(c.inhigh, c.in.size()));
    c.rpos = c.wpos = c.inhigh = 0;
    c.inpending = false;
    inobjs[ch].inwptr = c.in.data();
}

size_t queued(int ch) {
    const Chan &c = chans[static_cast<size_t>(ch)];
    return c.q.size() - c.qhead;
}

size_t committed(int ch) {
    const Chan &c = chans[static_cast<size_t>(ch)];
    return c.wpos - c.rpos;
}

void dropinput(int ch) {
    Chan &c = chans[static_cast<size_t>(ch)];
    c.rpos = c.wpos;
    c.inpending = false;
    compact(ch);
}

void compactin(int ch) {
    if (valid(ch)) compact(ch);
}

size_t inroomof(int ch) {
    const Chan &c = chans[static_cast<size_t>(ch)];
    return c.in.size() - c.wpos;
}

bool drained(int ch) {
    const Chan &c = chans[static_cast<size_t>(ch)];
    return queued(ch) == 0 && tcpipinf[ch].outcnt <= 0 && c.sendhead == c.sendbuf.size();
}

// One offer of n bytes to the record's block transmit routine (or, without
// one, to the socket): the bytes it took.
size_t offer(int ch, const char *p, size_t n) {
    tcprec &r = tcpipinf[ch];
    int took;
    if (r.mitrou) {
        inmod++;
        took = r.mitrou(&r, p, static_cast<uint16_t>(n));
        inmod--;
    } else {
        took = rawsend(ch, p, n);
    }
    return took <= 0 ? 0 : std::min(static_cast<size_t>(took), n);
}

// Offers the queue to the record's block transmit routine in blocks as large
// as the queue holds (at most 65535, the slot's 16-bit length), so that a
// line or a screen leaves in one send; stops when the slot takes nothing,
// and the writable event brings it back.  A block p of n bytes that belongs
// behind the queue is offered straight from where it is while nothing waits
// ahead of it, and what the slot does not take of it is queued.
void pump(int ch, const char *p, size_t n) {
    if (!valid(ch)) return;
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.pumping || c.state == FREE || c.gone) return;
    c.pumping = true;
    while (!c.locked && !c.gone && queued(ch) > 0) {
        size_t t = offer(ch, c.q.data() + c.qhead, std::min<size_t>(queued(ch), 65535));
        if (t == 0) break;
        c.qhead += t;
    }
    while (n > 0 && queued(ch) == 0 && !c.locked && !c.gone) {
        size_t t = offer(ch, p, std::min<size_t>(n, 65535));
        if (t == 0) break;
        p += t;
        n -= t;
    }
    compactq(c);
    if (n > 0 && !c.gone) queueblock(ch, p, n);
    c.pumping = false;
    updwrite(ch);
}

void queueblock(int ch, const char *p, size_t n) {
    Chan &c = chans[static_cast<size_t>(ch)];
    takespare(c, n);
    c.q.append(p, n);
}

} // namespace core

namespace kx {

// The channel whose queue takes output, nullptr when none does.
static Chan *outchan(int chan) {
    if (!valid(chan)) return nullptr;
    Chan &c = chans[static_cast<size_t>(chan)];
    return c.state == core::FREE || c.gone ? nullptr : &c;
}

std::string *output_queue(int chan) {
    Chan *c = outchan(chan);
    if (!c) return nullptr;
    // Text built in place grows the queue a line at a time: an empty queue
    // starts from the spare, the room the last streaming turn had.
    takespare(*c, 256);
    return &c->q;
}

size_t queued_more(int chan, size_t before) {
    if (!valid(chan)) return 0;
    Chan &c = chans[static_cast<size_t>(chan)];
    if (before < c.qhead || before > c.q.size()) return 0; // cannot happen: the caller's size
    size_t limit = settings().outq_limit;
    size_t have = before - c.qhead, added = c.q.size() - before;
    size_t take = have >= limit ? 0 : std::min(added, limit - have);
    if (take < added) c.q.resize(before + take);
    if (take == 0) return 0;
    c.tout += static_cast<uint32_t>(take);
    // Output gathers until the channel's own work is done or the turn ends,
    // and leaves in as few sends as the socket takes; a socket's worth, and
    // output that another channel's work writes, leave at once, but never
    // from inside a call into the module (the slots are not re-entered).
    // While the socket is full the writable event sends.
    if (core::flushnow(chan, have + take))
        core::flushchan(chan);
    else if (c.wrarmed)
        return take;
    else if (!c.dirty)
        core::gather(chan);
    return take;
}

size_t output(int chan, const char *p, size_t n) {
    Chan *cp = outchan(chan);
    if (!cp || !p || n == 0) return 0;
    Chan &c = *cp;
    size_t limit = settings().outq_limit;
    size_t have = core::queued(chan);
    size_t take = have >= limit ? 0 : std::min(n, limit - have);
    if (take == 0) return 0;
    // Output that leaves at once (queued_more) to an empty queue is offered
    // to the slots straight from the caller's block: a line said reaches
    // every member this way.
    if (have == 0 && core::senddirect(chan, p, take)) {
        c.tout += static_cast<uint32_t>(take);
        return take;
    }
    if (have == 0 && core::flushnow(chan, take)) {
        c.tout += static_cast<uint32_t>(take);
        core::flushchan(chan, false, p, take);
        return take;
    }
    // A large block into an empty queue: room for what a turn gathers before
    // it is flushed, so that the blocks after it are not copied again as
    // the queue grows.
    takespare(c, take);
    if (have == 0 && take >= 1024 && c.q.capacity() < take)
        c.q.reserve(std::min(limit, take + core::flushat()));
    size_t before = c.q.size();
    c.q.append(p, take);
    return queued_more(chan, before);
}

size_t input(int chan, char *buf, size_t cap) {
    const char *p;
    size_t n = buf ? input_pinned(chan, &p, cap) : 0;
    if (n == 0) return 0;
    memcpy(buf, p, n);
    input_done(chan);
    return n;
}

size_t input_pinned(int chan, const char **p, size_t cap) {
    if (!valid(chan) || !p) return 0;
    Chan &c = chans[static_cast<size_t>(chan)];
    size_t n = std::min(cap, c.wpos - c.rpos);
    if (n == 0) return 0;
    *p = c.in.data() + c.rpos;
    c.rpos += n;
    c.pinned++;
    return n;
}

void input_done(int chan) {
    if (!valid(chan)) return;
    Chan &c = chans[static_cast<size_t>(chan)];
    if (c.pinned > 0) c.pinned--;
    // What is left moves down only once all is taken (then nothing moves) or
    // before the next read, not after every piece taken.
    if (c.rpos == c.wpos) compact(chan);
    core::readagain(chan);
}

} // namespace kx

// The channel's traffic since its call began: input bytes committed plus
// output bytes the queue took for the caller (less what Abort Output threw
// away); output leaves at the end of the turn, so a settlement within the
// turn counts what was written before it.  The kind selects nothing:
// 0, the only kind in use, and any other kind give the same total.  It wraps
// at 32 bits; differences of two counts stay right.
int32_t bturep(int chan, int kind) {
    (void)kind;
    if (!valid(chan)) return 0;
    const Chan &c = chans[static_cast<size_t>(chan)];
    return static_cast<int32_t>(c.tin + c.tout);
}

// The module calls it after a short read, when an echo or a prompt is likely
// waiting: the channel's output leaves at the end of this turn, with the rest.
void btuopl(int chan) {
    core::gather(chan);
}

// Abort Output: throws away the output still queued, all that the slots have
// not taken; what the module already holds in outbuf is its own.
void btuclo(int chan) {
    if (!valid(chan)) return;
    Chan &c = chans[static_cast<size_t>(chan)];
    c.tout -= static_cast<uint32_t>(core::queued(chan));
    c.q.clear();
    c.qhead = 0;
    core::updwrite(chan);
}

// Throws away the committed input that the server has not taken.  Only the
// read position moves, so the module's inwptr and any bytes it has written
// there but not committed stay as they are.
void btucli(int chan) {
    if (!valid(chan)) return;
    Chan &c = chans[static_cast<size_t>(chan)];
    c.rpos = c.wpos;
    c.inpending = false;
}

// Output lock: while the kind is non-zero the queue is held (still bounded)
// and nothing is pumped; 0 unlocks and pumps what waits.
void btuolk(int chan, int kind) {
    if (!valid(chan)) return;
    Chan &c = chans[static_cast<size_t>(chan)];
    c.locked = kind != 0;
    if (!c.locked) core::schedule(chan);
}
