// The TCP/IP service on libevent: listeners, accepting and binding calls to
// free host channels, readable and writable notifications, sending of the
// records' waiting output, the end of calls, and the module's Windows
// Sockets calls mapped onto POSIX sockets.
//
// Reasons of a refusal by the service, in ijreas when the admission routine
// gets 0:
//   1  every host channel is busy;
//   2  the service is stopping (and any other refusal of the service's own);
//   3  the caller's address already holds max_calls_per_addr channels.
// Counted for the sysop (kx::service_refused) but never given to the module,
// whose admission never sees such calls:
//   4  a call to a PROXY listener from elsewhere than proxy_from;
//   5  no good PROXY header (malformed, late, unexpected, an IPv6 caller).
//
// Error codes of wsk::WSAGetLastError():
//   10035 (WSAEWOULDBLOCK)  EAGAIN, EWOULDBLOCK or EINTR: nothing can be done now;
//   10054 (WSAECONNRESET)   ECONNRESET or EPIPE: the peer has reset the connection;
//   11000 + errno           any other failure (11009 a bad socket, 11022 a bad argument).
// The base 11000 keeps every other code apart from the two above.
//
// Turns of the event loop: output written for a channel during a turn is
// gathered (the channel library's queue, the record's outbuf) and leaves at
// the turn's end, or at once when a socket's worth is queued, in as few sends
// as the socket takes; a flush that needs more than one send corks the socket
// until it is done, so the kernel sends full segments.  TCP_NODELAY stays on.
// What a channel's own work writes to it (its input taken: echo, answers,
// prompt) leaves when that work is done; what it writes to other channels (a
// teleconference line) leaves as written, one send each, so that a line
// reaches its first receiver without waiting for the others.
// Input is shared fairly: each channel reads at most TURNREADS input buffers
// (inbuf_size raw bytes each) a turn, the next only once the server has taken
// the last, so a flooder costs the others a few buffers' work a turn.  An optional receive budget (input_rate above 0) limits each
// call to input_rate bytes a second beyond a burst of input_burst.
//
// A peer's close or reset ends the call within a second: the readable event
// also asks for EV_CLOSED, and while reading is paused a timer looks at the
// socket four times a second.  Once the peer is seen gone, the call reads on
// for CLOSEGRACE milliseconds and then ends, dropping what it has not read.
//
// Behind a balancer: on a listener named in proxy_protocol every call must
// come from a proxy_from address and begin with a PROXY header.  The header
// is read before the call is bound to a channel, without blocking and without
// taking a byte past its end (the socket is peeked, and only the header's own
// bytes are read), so the caller's first Telnet bytes stay in the socket for
// the module.  From then on the caller's real address is the call's address:
// the per-address limit, the record's ipaddr, the logs.  A call from anyone
// else, a malformed header or one not complete within proxy_timeout seconds
// ends the call unseen by the module.  On any listener, a call whose first
// bytes are a PROXY header (a balancer sending one where none is expected)
// ends before they reach the module.
//
// Telnet inside TLS: the Telnet server gets a second listener on tls_port,
// whose calls are offered to the module once their handshake is done (tls.cpp),
// with the same server record, so that the module cannot tell them apart.
// Their reads and sends go through the TLS session; urgent data has no TLS
// form, and MSG_OOB bytes go in-band.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include <poll.h>

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/core/core.h"
#include "host/core/ipv4text.h"
#include "host/core/proxyhdr.h"
#include "host/core/tls.h"

tcprec *tcpipinf;
wsksock clskt = ~static_cast<wsksock>(0);
int ijreas;

namespace core {
Wire wire;
void (*onecho)(int64_t ns);
event_base *base;
int serving = -1;
int inmod;
int iskdepth;
bool checkonly;
bool stopping;

void sendfailed(int ch) {
    // Made with plain copies: a caller who hangs up with output unread makes
    // this line, and the console's rate limit drops most of them.
    const char *why = oserror(errno);
    char detail[128];
    char *w = detail, *end = detail + sizeof detail - 1;
    auto put = [&](std::string_view t) {
        size_t n = std::min(t.size(), static_cast<size_t>(end - w));
        memcpy(w, t.data(), n);
        w += n;
    };
    put("channel ");
    w = std::to_chars(w, end, ch).ptr;
    put(": SEND failed: ");
    put(why);
    *w = '\0';
    conline("TCP/IP FAILURE", detail);
    chans[static_cast<size_t>(ch)].gone = true;
    schedule(ch);
}
} // namespace core

namespace {

using core::Chan;
using core::chans;

const wsksock NOSOCK = ~static_cast<wsksock>(0);
const int ACCEPTS = 32;  // calls accepted per wake-up of a listener
const int CLOSERS = 64;  // sockets at most left draining after our close
const int LINGER = 2;    // seconds a closed socket may drain the peer's last bytes
const int STUCK = 64;    // writable wake-ups without progress before a call is ended
const int REFUSALS = 10; // refusals shown per second; the rest are counted
const int CLOSEGRACE = 250; // milliseconds a call reads on after its peer has gone
const int WATCHMS = 250;    // milliseconds between looks at a paused socket
const int REQUEUES = 4;     // times the turn's end lets other ready work go first
const size_t WAITERS = 256; // calls at most waiting for their PROXY header
const int64_t NS = 1000000000;

thread_local int lasterr;
int cdidepth;

// The turn of the event loop: its number, the event that ends it, the
// channels with output gathered during it, and the flush under way.
uint64_t turn = 1;
event *turnev;
int requeued;
std::vector<int> dirtylist;
int flushing = -1;   // the channel being flushed, -1 when none
int flushsends;      // sends of that flush so far
bool corked;         // TCP_CORK set for it
// The channel being admitted: its reading is armed in the loop only once the
// opening negotiation has left, so that the caller waits for no epoll_ctl.
int admitting = -1;

// A server registered with regtcpsvr.  srvarg is its number, 1 for the first.
struct Server {
    srvrec rec{};
    std::string name;
    void (*routine)(int) = nullptr;
    int fd = -1;
    int port = 0;
    event *ev = nullptr;
    event *pause = nullptr;
    bool proxied = false; // its calls begin with a PROXY header
    Server *of = nullptr; // a TLS listener: the server whose calls it takes
    // TCP_NODELAY and SO_KEEPALIVE, set on the listener, come with each
    // accepted socket where the system copies them (Linux does): looked at
    // on the first call; 0 not yet known, 1 inherited, -1 set on each call.
    int inherits = 0;
};
std::vector<std::unique_ptr<Server>> servers;
std::vector<core::Listener> listeners; // every server that asked to listen

// A socket we have closed our side of, read until the peer closes too, so
// that our last output is not lost to a reset caused by unread input.
struct Closer {
    int fd;
    time_t until;
    event *ev;
};
std::vector<Closer *> closers;

// A call on a balancer's listener whose PROXY header has not all come yet.
struct Waiter {
    Server *srv;
    int fd;
    uint32_t peer;   // the balancer's address
    std::string got; // the header's bytes so far
    int64_t until;   // nowns() by which it must be complete
    event *ev;
};
std::vector<Waiter *> waiters;

bool valid(int ch) {
    return ch >= 0 && static_cast<size_t>(ch) < chans.size();
}

// ip in network byte order.
std::string dotted(uint32_t ip) {
    return core::ipv4text(ntohl(ip));
}

void say(const char *title, const std::string &detail) {
    core::conline(title, detail.c_str());
}

// recv and send on a call's socket, through its TLS session when it has one.
ssize_t sockread(int fd, char *buf, size_t len, int flags) {
    if (!core::tls::on(fd)) return ::recv(fd, buf, len, flags);
    if (flags) {
        errno = EINVAL; // no urgent data inside TLS
        return -1;
    }
    return core::tls::read(fd, buf, len);
}

ssize_t sockwrite(int fd, const char *buf, size_t len, int flags) {
    if (!core::tls::on(fd)) return ::send(fd, buf, len, MSG_NOSIGNAL | flags);
    return core::tls::write(fd, buf, len); // urgent bytes go in-band
}

// Output sent during a channel's flush is combined: the module's sends (in
// text mode a block of at most 512 bytes each) gather in one buffer and leave
// in one write when the flush ends, or sooner when this much is gathered.
// One channel flushes at a time, so one buffer serves them all; what a
// channel's socket does not take moves to the channel's own send buffer and
// waits there ahead of anything sent later, as it would in the socket's own
// buffer.
constexpr size_t SENDCAP = 65536;
// The largest block senddirect hands to an idle channel's slot outside a
// flush: the slot's text conversion takes 512 bytes a call.
constexpr size_t DIRECTMAX = 512;
std::string combined;
// The send buffer an emptied channel keeps.
constexpr size_t SENDKEEP = 1024;
// A batch (batchbegin): the channels whose sends it keeps, each once.
bool batching;
std::vector<int> batched;

size_t sendwaiting(const Chan &c) {
    return c.sendbuf.size() - c.sendhead;
}

// Writes what the socket takes of n bytes at p; the count, or -1 when the
// socket failed (errno set).
ssize_t writeall(Chan &c, const char *p, size_t n) {
    size_t off = 0;
    while (off < n) {
        core::beforesend(c.fd);
        ssize_t w = sockwrite(c.fd, p + off, n - off, 0);
        if (w > 0)
            off += static_cast<size_t>(w);
        else if (w < 0 && errno == EINTR)
            continue;
        else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else {
            if (w == 0) errno = EPIPE;
            return -1;
        }
    }
    return static_cast<ssize_t>(off);
}

// Writes what the socket takes of the channel's waiting output; false when
// the socket failed (errno set).
bool sendwaitingout(Chan &c) {
    if (sendwaiting(c) == 0) return true;
    ssize_t w = writeall(c, c.sendbuf.data() + c.sendhead, sendwaiting(c));
    if (w < 0) return false;
    c.sendhead += static_cast<size_t>(w);
    if (c.sendhead == c.sendbuf.size()) {
        // An idle call keeps no flush's worth of memory; a line's worth stays
        // for the next batch (batchbegin), which passes every notice through.
        if (c.sendbuf.capacity() > SENDKEEP)
            std::string().swap(c.sendbuf);
        else
            c.sendbuf.clear();
        c.sendhead = 0;
    } else if (c.sendhead > c.sendbuf.size() / 2) {
        c.sendbuf.erase(0, c.sendhead);
        c.sendhead = 0;
    }
    return true;
}

// The flush's combined output goes out behind what already waits; what the
// socket does not take of it is kept for the channel.
bool spill(Chan &c) {
    bool ok = true;
    if (sendwaiting(c) > 0) {
        c.sendbuf.append(combined);
        ok = sendwaitingout(c);
    } else if (!combined.empty()) {
        ssize_t w = writeall(c, combined.data(), combined.size());
        if (w < 0)
            ok = false;
        else if (static_cast<size_t>(w) < combined.size())
            c.sendbuf.assign(combined, static_cast<size_t>(w), std::string::npos);
    }
    combined.clear();
    return ok;
}

// A send on the channel's socket.  Inside the channel's flush it joins the
// combined output, and a send while output still waits joins that, which it
// must not overtake; urgent data goes only once nothing waits ahead of it
// (else it fails as a full socket would).
ssize_t chanwrite(int ch, const char *buf, size_t len, int flags) {
    Chan &c = chans[static_cast<size_t>(ch)];
    bool mine = flushing == ch;
    if (flags & MSG_OOB) {
        if (mine && !spill(c)) return -1;
        if (!sendwaitingout(c)) return -1;
        if (sendwaiting(c) > 0) {
            errno = EAGAIN;
            return -1;
        }
        core::beforesend(c.fd);
        return sockwrite(c.fd, buf, len, flags);
    }
    if (!mine && sendwaiting(c) == 0) {
        if (batching && len > 0 && len <= SENDCAP && !core::tls::on(c.fd)) {
            c.sendbuf.assign(buf, len);
            c.sendhead = 0;
            batched.push_back(ch);
            return static_cast<ssize_t>(len);
        }
        core::beforesend(c.fd);
        return sockwrite(c.fd, buf, len, 0);
    }
    if (len == 0) return 0;
    size_t held = sendwaiting(c) + (mine ? combined.size() : 0);
    if (SENDCAP - std::min(SENDCAP, held) < len) {
        if (!(mine ? spill(c) : sendwaitingout(c))) return -1;
        held = sendwaiting(c);
    }
    size_t room = SENDCAP - std::min(SENDCAP, held);
    if (room == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t take = std::min(len, room);
    if (mine && sendwaiting(c) == 0)
        combined.append(buf, take);
    else
        c.sendbuf.append(buf, take);
    return static_cast<ssize_t>(take);
}

void closerdone(Closer *k) {
    event_free(k->ev);
    close(k->fd);
    closers.erase(std::find(closers.begin(), closers.end(), k));
    delete k;
}

void closercb(evutil_socket_t, short what, void *arg) {
    Closer *k = static_cast<Closer *>(arg);
    char scrap[4096];
    if (what & EV_READ) {
        for (int i = 0; i < 4; i++) {
            ssize_t n = ::recv(k->fd, scrap, sizeof scrap, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                closerdone(k);
                return;
            }
            if (n < 0) break;
        }
    }
    time_t now = time(nullptr);
    if (now >= k->until) {
        closerdone(k);
        return;
    }
    timeval tv{k->until - now, 0};
    event_add(k->ev, &tv);
}

// Our side is done: no more output, and the socket goes once the peer has
// closed or LINGER seconds have passed.
void lingerclose(int fd) {
    shutdown(fd, SHUT_WR);
    if (!core::base || closers.size() >= CLOSERS) {
        close(fd);
        return;
    }
    Closer *k = new Closer{fd, time(nullptr) + LINGER, nullptr};
    k->ev = event_new(core::base, fd, EV_READ, closercb, k);
    if (!k->ev) {
        close(fd);
        delete k;
        return;
    }
    closers.push_back(k);
    timeval tv{LINGER, 0};
    event_add(k->ev, &tv);
}

// Refusals are shown at most REFUSALS a second, so that a flood of calls
// cannot flood the console; the ones not shown are counted, and the count is
// written once its second is over (at the latest by tcptick) or at the stop.
time_t refsecond;
int shown, hidden;

void refusalcount(time_t now, bool stop) {
    if (now == refsecond && !stop) return;
    if (hidden > 0)
        say("TCP/IP SERVICE", std::to_string(hidden) + " more refused calls not shown");
    refsecond = now;
    shown = hidden = 0;
}

void refusalline(const std::string &detail) {
    refusalcount(time(nullptr), false);
    if (shown < REFUSALS) {
        shown++;
        say("TCP/IP SERVICE", detail);
    } else {
        hidden++;
    }
}

int64_t nowns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * NS + ts.tv_nsec;
}

bool rateon() {
    return core::limits().input_rate > 0;
}

int64_t inrate() {
    return std::max(core::limits().input_rate, 1);
}

int64_t burstns() {
    return int64_t(std::max(core::limits().input_burst, 1)) * NS;
}

void fillbudget(Chan &c) {
    c.budget = burstns();
    c.budgetat = nowns();
    c.rdspent = false;
}

// Adds what input_rate has earned since the budget was last brought up to
// date, up to the burst.  The room left is compared first, so the product
// cannot grow past it.
void refill(Chan &c) {
    int64_t full = burstns(), now = nowns();
    int64_t dt = now - c.budgetat;
    c.budgetat = now;
    if (c.budget >= full) {
        c.budget = full;
        return;
    }
    if (dt <= 0) return;
    if (dt > (full - c.budget) / inrate())
        c.budget = full;
    else
        c.budget += dt * inrate();
}

// After a readable call whose recv the budget cut short: no read interest
// until the budget holds the smaller of one input buffer and an eighth of a
// second's worth, so a flooder is read in a few large reads a second.
void throttle(int ch) {
    Chan &c = chans[static_cast<size_t>(ch)];
    c.rdspent = false;
    refill(c);
    int64_t level =
        std::min<int64_t>({int64_t(kx::settings().inbuf_size), inrate() / 8, burstns() / NS});
    level = std::max<int64_t>(level, 1) * NS;
    if (c.budget >= level) return;
    int64_t wait = (level - c.budget + inrate() - 1) / inrate(); // nanoseconds
    if (c.rdarmed) event_del(c.rd);
    c.rdarmed = false;
    c.rdthrottled = true;
    timeval tv{static_cast<time_t>(wait / NS), static_cast<suseconds_t>(wait % NS / 1000 + 1)};
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec++;
        tv.tv_usec -= 1000000;
    }
    event_add(c.refill, &tv);
}

void refillcb(evutil_socket_t, short, void *arg) {
    int ch = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    chans[static_cast<size_t>(ch)].rdthrottled = false;
    core::readagain(ch);
}

void arm(event *ev, int ms) {
    timeval tv{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
    event_add(ev, &tv);
}

// The peer has closed or reset: what arrives within CLOSEGRACE is still
// read, then the call ends.
void peergone(int ch) {
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.peerclosed || c.state == core::FREE || c.gone || !c.watch) return;
    c.peerclosed = true;
    event_del(c.watch);
    arm(c.watch, CLOSEGRACE);
}

// While the readable event is not armed, nothing tells of the peer's close:
// the watch looks at the socket now and then instead.
void watchpaused(int ch) {
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == core::FREE || c.gone || c.rdarmed || c.peerclosed || !c.watch) return;
    if (!event_pending(c.watch, EV_TIMEOUT, nullptr)) arm(c.watch, WATCHMS);
}

void watchcb(evutil_socket_t, short, void *arg) {
    int ch = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == core::FREE || c.gone) return;
    if (c.peerclosed) {
        c.gone = true; // what was not read by now is dropped
        core::schedule(ch);
        return;
    }
    if (c.rdarmed) return;
    pollfd p{c.fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) == 1) {
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            c.gone = true; // reset: nothing more can be read
            core::schedule(ch);
            return;
        }
        if (p.revents & POLLRDHUP) {
            peergone(ch);
            return;
        }
    }
    arm(c.watch, WATCHMS);
}

void sendout(int ch);

// Reading stops while the input buffer is full; readagain resumes it.
void stallread(int ch) {
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.rdarmed) event_del(c.rd);
    c.rdarmed = false;
    c.rdstalled = true;
}

// The end of the turn, run once the other ready callbacks have run (a few
// times it lets newly ready ones go first): the next turn's fair shares
// begin, and every channel with output gathered is flushed.
void turncb(evutil_socket_t, short, void *) {
    if (requeued < REQUEUES && event_base_get_num_events(core::base, EVENT_BASE_COUNT_ACTIVE) > 0) {
        requeued++;
        event_active(turnev, EV_TIMEOUT, 0);
        return;
    }
    requeued = 0;
    turn++;
    for (size_t i = 0; i < dirtylist.size(); i++) {
        int ch = dirtylist[i];
        core::flushchan(ch);
        chans[static_cast<size_t>(ch)].dirty = false;
    }
    dirtylist.clear();
}

void endturn() {
    if (turnev) event_active(turnev, EV_TIMEOUT, 0);
}

// The channel whose socket fd is, -1 when none: the current channel first,
// since the module reads on it.
// The channel of each call's socket, by descriptor (-1 none).
std::vector<int> fdchans;

void setfdchan(int fd, int ch) {
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= fdchans.size()) fdchans.resize(static_cast<size_t>(fd) + 1, -1);
    fdchans[static_cast<size_t>(fd)] = ch;
}

int fdchan(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= fdchans.size()) return -1;
    int ch = fdchans[static_cast<size_t>(fd)];
    if (!valid(ch) || chans[static_cast<size_t>(ch)].state == core::FREE ||
        chans[static_cast<size_t>(ch)].fd != fd)
        return -1;
    return ch;
}

// A send on a caller's socket answers the input read in this turn or the one
// before: that span is the echo latency.  Input left unanswered longer is no
// echo (a password, a line still being typed).
void sent(int ch, ssize_t n) {
    if (!core::onecho || n <= 0 || ch < 0) return;
    Chan &c = chans[static_cast<size_t>(ch)];
    if (!c.echoat) return;
    if (turn - c.echoturn <= 1) core::onecho(nowns() - c.echoat);
    c.echoat = 0;
}

void endcall(int ch);

// Records a TLS session has decrypted ahead leave the socket quiet: while
// reading is armed, the readable event is made active for them.
void tlsnudge(int ch) {
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.rdarmed && c.rd && core::tls::pending(c.fd)) event_active(c.rd, EV_READ, 0);
}

// One readable call of the module on the channel: it reads into the input
// buffer as far as there is room.
void readinput(int ch, short what) {
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == core::FREE || c.gone || !c.rdrou) return;
    if (what & EV_CLOSED) peergone(ch);
    core::compactin(ch);
    c.rdfull = false;
    if (core::inroomof(ch) == 0) {
        stallread(ch);
        watchpaused(ch);
        return;
    }
    kx::current(ch);
    c.rdspent = false;
    core::inmod++;
    c.rdrou(c.rdrec);
    core::inmod--;
    if (c.state == core::FREE || c.gone || !c.rdarmed) return;
    // A full input buffer is not read again until the server takes from it:
    // a readable socket that nobody reads would wake the loop forever.  When
    // the server takes input in this turn's work anyway, reading stays armed
    // (that work stops it if the server took nothing), so a caller who keeps
    // sending costs no re-arming per read.
    core::compactin(ch);
    c.rdfull = core::inroomof(ch) == 0;
    if (c.rdfull && !c.inpending) stallread(ch);
    if (c.rdspent) throttle(ch);
    watchpaused(ch);
    tlsnudge(ch);
}

void workcb(evutil_socket_t, short, void *arg) {
    int ch = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == core::FREE) return;
    if (c.gone) {
        endcall(ch);
        return;
    }
    core::serving = ch;
    if (c.connectnow) {
        c.connectnow = false;
        kx::current(ch);
        kx::server_connect(ch);
    }
    for (int reads = 1;; reads++) {
        if (c.inpending && !c.gone) {
            c.inpending = false;
            if (c.hanging || c.state != core::CONNECTED) {
                core::dropinput(ch);
            } else if (core::committed(ch) > 0) {
                kx::current(ch);
                kx::server_input(ch);
            }
        }
        // A read that filled the buffer likely left more waiting: once the
        // server has taken it, the caller is read again in the same turn, up
        // to TURNREADS buffers, so that a caller who keeps sending is served
        // in larger turns (one echo, one wake-up for several buffers).
        if (reads >= core::TURNREADS || !c.rdfull || c.gone || c.hanging || c.state != core::CONNECTED ||
            !c.rdarmed || c.rdthrottled)
            break;
        core::compactin(ch);
        if (core::inroomof(ch) == 0) break; // the server took nothing
        readinput(ch, 0);
        if (!c.inpending) break;
    }
    core::serving = -1;
    // What the channel's own work wrote (echo, answers, prompt) leaves
    // together now, with the replies its read queued.
    if (!c.gone && (core::queued(ch) > 0 || tcpipinf[ch].outcnt > 0)) core::flushchan(ch);
    core::compactin(ch);
    if (c.gone || (c.hanging && core::drained(ch) && core::tls::backlog(c.fd) == 0)) {
        endcall(ch);
        return;
    }
    if (c.rdarmed && core::inroomof(ch) == 0) {
        stallread(ch);
        watchpaused(ch);
    }
    core::readagain(ch);
    tlsnudge(ch);
}

// The server takes what a read brought at once, as the next thing the loop
// does: a caller's echo then waits for no other caller's read.
void rdcb(evutil_socket_t fd, short what, void *arg) {
    int ch = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    readinput(ch, what);
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state != core::FREE && (c.inpending || c.gone)) workcb(fd, 0, arg);
}

void wrcb(evutil_socket_t, short, void *arg) {
    int ch = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == core::FREE || c.gone) return;
    tcprec &r = tcpipinf[ch];
    int32_t before = r.outcnt;
    size_t qbefore = core::queued(ch);
    size_t tbefore = core::tls::backlog(c.fd), sbefore = sendwaiting(c);
    if (!core::tls::flush(c.fd)) {
        core::sendfailed(ch);
        return;
    }
    kx::current(ch);
    core::flushchan(ch, true);
    if (c.gone) {
        core::schedule(ch);
        return;
    }
    // Writable, yet nothing moved: a slot that never takes would keep this
    // event firing, so after STUCK such wake-ups the call is ended.
    if (r.outcnt == before && core::queued(ch) == qbefore &&
        core::tls::backlog(c.fd) == tbefore && sendwaiting(c) == sbefore) {
        if (++c.noprogress >= STUCK) {
            say("TCP/IP FAILURE",
                "channel " + std::to_string(ch) + ": output does not move; call ended");
            c.gone = true;
            core::schedule(ch);
        }
    } else {
        c.noprogress = 0;
    }
}

void resetrec(int ch) {
    tcprec &r = tcpipinf[ch];
    r.skwrou = nullptr;
    r.mitrou = nullptr;
    r.dmvrou = nullptr;
    r.wrtptr = r.outbuf;
    r.wrtsiz = 0;
    r.outbas = r.outbuf;
    r.outcnt = 0;
    r.inbuf = &core::inobjs[ch];
    r.server = nullptr;
    r.ipaddr = 0;
    r.socket = NOSOCK;
    r.chan = ch;
    r.tflags = 0;
    core::wire.overhead += static_cast<uint32_t>(r.ovhcnt);
    r.ovhcnt = 0;
    r.mark = 0;
}

void dropevents(Chan &c) {
    if (c.rd) event_del(c.rd);
    if (c.wr) event_del(c.wr);
    if (c.refill) event_del(c.refill);
    if (c.watch) event_del(c.watch);
    c.peerclosed = false;
    c.rd = c.wr = nullptr;
    c.rdarmed = c.wrarmed = c.rdstalled = false;
    c.rdspent = c.rdthrottled = false;
    c.rdrou = c.wrrou = nullptr;
    c.rdrec = c.wrrec = nullptr;
}

// The end of a call: the server hears of it while the record still holds the
// call (its settlement reads the counts), then the socket closes and the
// channel is free again.
void endcall(int ch) {
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == core::FREE) return;
    if (c.rd) event_del(c.rd);
    if (c.wr) event_del(c.wr);
    c.rdarmed = c.wrarmed = false;
    bool peergone = c.gone;
    c.gone = true; // nothing more is queued or sent from here on
    if (!core::stopping) {
        kx::current(ch);
        kx::server_gone(ch);
    }
    dropevents(c);
    core::tls::end(c.fd, !peergone);
    if (peergone)
        close(c.fd);
    else
        lingerclose(c.fd);
    resetrec(ch);
    core::chanclose(ch);
    setfdchan(c.fd, -1);
    c.fd = -1;
    c.state = core::FREE;
    c.gone = c.hanging = c.connectnow = false;
    c.deadline = 0;
    c.noprogress = 0;
}

int freechan() {
    for (size_t i = 0; i < chans.size(); i++)
        if (chans[i].state == core::FREE) return static_cast<int>(i);
    return -1;
}

int callsfrom(uint32_t ip) {
    int n = 0;
    for (size_t i = 0; i < chans.size(); i++)
        if (chans[i].state != core::FREE && tcpipinf[i].ipaddr == ip) n++;
    return n;
}

void refuse(Server *srv, int fd, uint32_t ip, int reason) {
    ijreas = reason;
    clskt = static_cast<wsksock>(fd);
    core::inmod++;
    srv->routine(0);
    core::inmod--;
    static const char *why[] = {"", "every channel is busy", "the service is stopping",
                                "too many calls from this address"};
    refusalline(srv->name + ": call from " + dotted(ip) + " refused: " + why[reason]);
    kx::service_refused(reason);
    core::tls::end(fd, true);
    lingerclose(fd);
}

// ip: the caller's address, from the PROXY header on a balancer's listener.
void take(Server *srv, int fd, uint32_t ip) {
    // A plain call's socket number carries no TLS session of a call closed
    // without ending its own.
    if (!srv->of) core::tls::end(fd, false);
    // Bans, blocks and the bound on callers not yet logged on: the module
    // never sees a call the gate turns away.
    if (!core::stopping && kx::server_gate(ip) != 0) {
        core::tls::end(fd, true);
        close(fd);
        return;
    }
    int ch = -1, reason = 0;
    int most = core::limits().max_calls_per_addr;
    if (core::stopping)
        reason = 2;
    else if ((ch = freechan()) < 0)
        reason = 1;
    else if (most > 0 && callsfrom(ip) >= most)
        reason = 3;
    if (reason) {
        refuse(srv, fd, ip, reason);
        return;
    }
    Chan &c = chans[static_cast<size_t>(ch)];
    void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(ch));
    if (c.rdev && c.wrev &&
        event_assign(c.rdev, core::base, fd, EV_READ | EV_CLOSED | EV_PERSIST, rdcb, arg) == 0 &&
        event_assign(c.wrev, core::base, fd, EV_WRITE | EV_PERSIST, wrcb, arg) == 0) {
        c.rd = c.rdev;
        c.wr = c.wrev;
    }
    if (!c.rd || !c.wr) {
        dropevents(c);
        refuse(srv, fd, ip, 2);
        return;
    }
    c.state = core::BOUND;
    c.fd = fd;
    setfdchan(fd, ch);
    c.gone = c.hanging = c.connectnow = false;
    c.deadline = 0;
    c.noprogress = 0;
    c.peerclosed = false;
    // Inside TLS a PROXY header could only come before the handshake.
    c.sniff = !core::tls::on(fd);
    c.shareused = 0;
    fillbudget(c);
    core::chanopen(ch);
    resetrec(ch);
    tcprec &r = tcpipinf[ch];
    r.server = &(srv->of ? srv->of : srv)->rec;
    r.ipaddr = ip;
    r.socket = static_cast<wsksock>(fd);
    r.mark = kx::nextmark();

    kx::current(ch);
    clskt = r.socket;
    admitting = ch;
    core::inmod++;
    srv->routine(1);
    core::inmod--;
    if (c.state == core::FREE) {
        admitting = -1;
        return;
    }
    // The opening negotiation leaves at once: the caller's client waits for
    // it, and the session's greeting and logging must not delay it.
    core::flushchan(ch);
    admitting = -1;
    if (c.state != core::FREE && !c.gone && c.rdarmed && !event_pending(c.rd, EV_READ, nullptr)) {
        event_add(c.rd, nullptr);
        tlsnudge(ch);
    }
    if (!c.gone && c.connectnow) {
        // The session begins now that admission has sent its opening.
        c.connectnow = false;
        kx::current(ch);
        core::serving = ch;
        kx::server_connect(ch);
        core::serving = -1;
    } else if (!c.gone && !c.hanging && c.state != core::CONNECTED) {
        say("TCP/IP SERVICE", "channel " + std::to_string(ch) +
                                  ": admission neither connected nor refused the call; ended");
        kx::hangup(ch);
    }
    watchpaused(ch);
    core::schedule(ch);
}

// A TLS call whose handshake is done is offered like any other.
void tlsdone(int fd, uint32_t ip, void *arg) {
    take(static_cast<Server *>(arg), fd, ip);
}

// A call whose caller is known (accepted, or its PROXY header read): on a
// TLS listener its handshake comes first.
void offer(Server *srv, int fd, uint32_t ip) {
    if (srv->of)
        core::tls::accept(fd, ip, tlsdone, srv);
    else
        take(srv, fd, ip);
}

void unwait(Waiter *w) {
    event_free(w->ev);
    waiters.erase(std::find(waiters.begin(), waiters.end(), w));
    delete w;
}

// The call ends unseen by the module; why goes to the console (nothing when
// the balancer only probed the port: it closed before sending a byte).
void dropwaiter(Waiter *w, const std::string &why) {
    if (!why.empty()) {
        refusalline(w->srv->name + ": call from " + dotted(w->peer) + " ended: " + why);
        kx::service_refused(5);
    }
    close(w->fd);
    unwait(w);
}

void waitcb(evutil_socket_t, short what, void *arg) {
    Waiter *w = static_cast<Waiter *>(arg);
    if (what & EV_TIMEOUT) {
        dropwaiter(w, "no complete PROXY header within " +
                          std::to_string(core::limits().proxy_timeout) + " s");
        return;
    }
    unsigned char buf[proxyhdr::V2MAX];
    size_t have = w->got.size();
    memcpy(buf, w->got.data(), have);
    ssize_t n = ::recv(w->fd, buf + have, sizeof buf - have, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        n = 0;
    } else if (n <= 0) {
        dropwaiter(w, have == 0 && (n == 0 || errno == ECONNRESET) ? ""
                      : n == 0 ? "closed within its PROXY header"
                               : std::string("cannot read its PROXY header: ") + strerror(errno));
        return;
    }
    proxyhdr::Header h;
    std::string why;
    proxyhdr::Status st = proxyhdr::parse(buf, have + size_t(n), h, why);
    if (st == proxyhdr::Status::bad) {
        dropwaiter(w, "bad PROXY header: " + why);
        return;
    }
    // Only the header's own bytes are read; what follows stays for the module.
    size_t mine = st == proxyhdr::Status::done ? h.length - have : size_t(n);
    if (mine > 0 && ::recv(w->fd, buf + have, mine, 0) != ssize_t(mine)) {
        dropwaiter(w, std::string("cannot read its PROXY header: ") + strerror(errno));
        return;
    }
    if (st == proxyhdr::Status::need) {
        w->got.assign(reinterpret_cast<char *>(buf), have + mine);
        int64_t left = w->until - nowns();
        if (left <= 0) {
            dropwaiter(w, "no complete PROXY header within " +
                              std::to_string(core::limits().proxy_timeout) + " s");
            return;
        }
        timeval tv{static_cast<time_t>(left / NS), static_cast<suseconds_t>(left % NS / 1000)};
        event_add(w->ev, &tv);
        return;
    }
    uint32_t ip = w->peer;
    if (h.source == proxyhdr::Source::inet4) {
        ip = h.addr4;
    } else if (h.source == proxyhdr::Source::inet6) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, h.addr6, text, sizeof text);
        dropwaiter(w, std::string("the caller's address ") + text +
                          " is IPv6, which a channel cannot hold");
        return;
    } else if (h.source == proxyhdr::Source::unixsock) {
        dropwaiter(w, "the caller is on a Unix socket of the balancer, "
                      "which a channel cannot hold");
        return;
    }
    Server *srv = w->srv;
    int fd = w->fd;
    unwait(w);
    offer(srv, fd, ip);
}

// A call on a balancer's listener: its PROXY header is awaited.
void await(Server *srv, int fd, uint32_t ip) {
    std::string why;
    if (!core::balancer(ip))
        why = "not a balancer in proxy_from";
    else if (waiters.size() >= WAITERS)
        why = "too many calls waiting for their PROXY header";
    Waiter *w = nullptr;
    if (why.empty()) {
        w = new Waiter{srv, fd, ip, "", nowns() + int64_t(core::limits().proxy_timeout) * NS,
                       nullptr};
        w->ev = event_new(core::base, fd, EV_READ, waitcb, w);
        if (!w->ev) {
            delete w;
            why = "no event";
        }
    }
    if (!why.empty()) {
        refusalline(srv->name + ": call from " + dotted(ip) + " refused: " + why);
        kx::service_refused(core::balancer(ip) ? 2 : 4);
        lingerclose(fd);
        return;
    }
    waiters.push_back(w);
    timeval tv{core::limits().proxy_timeout, 0};
    event_add(w->ev, &tv);
}

void acceptcb(evutil_socket_t lfd, short, void *arg) {
    Server *srv = static_cast<Server *>(arg);
    for (int i = 0; i < ACCEPTS; i++) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int fd = accept4(static_cast<int>(lfd), reinterpret_cast<sockaddr *>(&sa), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Out of descriptors or memory: the pending call would make the
            // listener readable at once again, so it rests for a second.
            say("TCP/IP SERVICE", srv->name + ": cannot accept: " + strerror(errno));
            event_del(srv->ev);
            timeval tv{1, 0};
            event_add(srv->pause, &tv);
            return;
        }
        int one = 1;
        if (srv->inherits == 0) {
            int nodelay = 0, keep = 0;
            socklen_t n1 = sizeof nodelay, n2 = sizeof keep;
            bool got = getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &n1) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, &n2) == 0;
            srv->inherits = got && nodelay && keep ? 1 : -1;
        }
        if (srv->inherits < 0) {
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        }
        if (srv->proxied)
            await(srv, fd, sa.sin_addr.s_addr);
        else
            offer(srv, fd, sa.sin_addr.s_addr);
    }
}

void resumecb(evutil_socket_t, short, void *arg) {
    Server *srv = static_cast<Server *>(arg);
    event_add(srv->ev, nullptr);
}

int chanofsock(wsksock s) {
    for (size_t i = 0; i < chans.size(); i++)
        if (chans[i].state != core::FREE && static_cast<wsksock>(chans[i].fd) == s)
            return static_cast<int>(i);
    return -1;
}

} // namespace

namespace core {

int wsaerr(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return wsk::WSAEWOULDBLOCK;
    if (err == ECONNRESET || err == EPIPE) return wsk::WSAECONNRESET;
    return 11000 + err;
}

int sockchan(int fd) {
    return fdchan(fd);
}

ssize_t callsend(int fd, const char *p, size_t n) {
    return sockwrite(fd, p, n, 0);
}

void sockgone(int fd) {
    int ch = fdchan(fd);
    if (ch < 0 || chans[static_cast<size_t>(ch)].gone) return;
    chans[static_cast<size_t>(ch)].gone = true;
    schedule(ch);
}

int boundport(const char *name) {
    for (auto &s : servers)
        if (name && s->name == name) return s->port;
    return 0;
}

const Listener *listener(const char *name) {
    for (const Listener &l : listeners)
        if (name && l.name == name) return &l;
    return nullptr;
}

int recchan(const tcprec *rec) {
    if (!tcpipinf || rec < tcpipinf || rec >= tcpipinf + chans.size()) return -1;
    return static_cast<int>(rec - tcpipinf);
}

bool tcpsetup(event_base *b, int n) {
    if (n <= 0 || tcpipinf) return false;
    base = b;
    chans.clear();
    chans.resize(static_cast<size_t>(n));
    tcpipinf = new tcprec[static_cast<size_t>(n)]();
    inobjs = new inbufobj[static_cast<size_t>(n)]();
    for (int i = 0; i < n; i++) {
        resetrec(i);
        chanopen(i);
        chanclose(i);
        Chan &c = chans[static_cast<size_t>(i)];
        void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(i));
        c.work = event_new(base, -1, 0, workcb, arg);
        c.refill = evtimer_new(base, refillcb, arg);
        c.watch = evtimer_new(base, watchcb, arg);
        c.rdev = event_new(base, -1, 0, rdcb, arg);
        c.wrev = event_new(base, -1, 0, wrcb, arg);
        if (!c.work || !c.refill || !c.watch || !c.rdev || !c.wrev) return false;
    }
    turnev = event_new(base, -1, 0, turncb, nullptr);
    dirtylist.reserve(static_cast<size_t>(n));
    return turnev != nullptr;
}

void tcpshutdown() {
    refusalcount(time(nullptr), true);
    // The calls end before the servers go: a last flush that fails reports
    // to svrfail through the record's server.
    for (size_t i = 0; i < chans.size(); i++) {
        Chan &c = chans[i];
        int ch = static_cast<int>(i);
        if (c.state != FREE) {
            // What the server said last leaves if the socket takes it now.
            flushchan(ch);
            dropevents(c);
            tls::end(c.fd, true);
            shutdown(c.fd, SHUT_WR);
            close(c.fd);
            c.state = FREE;
            setfdchan(c.fd, -1);
            c.fd = -1;
        }
        if (c.work) event_free(c.work);
        if (c.refill) event_free(c.refill);
        if (c.watch) event_free(c.watch);
        if (c.rdev) event_free(c.rdev);
        if (c.wrev) event_free(c.wrev);
        c.work = c.refill = c.watch = c.rdev = c.wrev = nullptr;
    }
    while (!waiters.empty()) {
        close(waiters.back()->fd);
        unwait(waiters.back());
    }
    for (auto &s : servers) {
        if (s->ev) event_free(s->ev);
        if (s->pause) event_free(s->pause);
        if (s->fd >= 0) close(s->fd);
    }
    servers.clear();
    listeners.clear();
    if (turnev) event_free(turnev);
    turnev = nullptr;
    dirtylist.clear();
    auditdetach();
    while (!closers.empty())
        closerdone(closers.back());
    chans.clear();
    delete[] tcpipinf;
    delete[] inobjs;
    tcpipinf = nullptr;
    inobjs = nullptr;
    base = nullptr;
}

void schedule(int ch) {
    if (valid(ch) && chans[static_cast<size_t>(ch)].work)
        event_active(chans[static_cast<size_t>(ch)].work, EV_TIMEOUT, 0);
}

void gather(int ch) {
    if (!valid(ch)) return;
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == FREE || c.gone) return;
    // A dirty channel has had the turn's end asked for already: the turn's
    // end clears the mark when it flushes.
    if (!c.dirty) {
        c.dirty = true;
        dirtylist.push_back(ch);
        endturn();
    }
}

// A socket's worth: the largest block the transmit slot takes, and at most
// half the queue, so that output written during one turn is not dropped.
size_t flushat() {
    return std::min<size_t>(65535, kx::settings().outq_limit / 2);
}

uint64_t socketwrites;

void beforesend(int fd) {
    socketwrites++;
    if (flushing < 0 || chans[static_cast<size_t>(flushing)].fd != fd) return;
    if (flushsends++ == 0 || corked) return;
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0) corked = true;
}

bool flushnow(int ch, size_t n) {
    const Chan &c = chans[static_cast<size_t>(ch)];
    if (c.wrarmed || core::inmod != 0 || flushing >= 0 || c.pumping || c.state == FREE || c.gone)
        return false;
    return batching || (serving >= 0 && serving != ch) || n >= flushat();
}

void batchbegin() {
    batching = flushing < 0 && inmod == 0;
}

void batchend() {
    if (!batching) return;
    batching = false;
    for (int ch : batched) {
        Chan &c = chans[static_cast<size_t>(ch)];
        if (c.state == FREE || c.gone) continue;
        if (!sendwaitingout(c)) core::sendfailed(ch);
        updwrite(ch);
    }
    batched.clear();
}

bool senddirect(int ch, const char *p, size_t n) {
    Chan &c = chans[static_cast<size_t>(ch)];
    const tcprec &r = tcpipinf[ch];
    if (n > DIRECTMAX || ((serving < 0 || serving == ch) && !batching) || inmod != 0 ||
        flushing >= 0 ||
        c.state == FREE || c.gone || c.hanging || c.wrarmed || c.pumping || c.locked ||
        r.outcnt > 0 || queued(ch) > 0 || (sendwaiting(c) > 0 && !batching) || tls::on(c.fd))
        return false;
    c.pumping = true;
    while (n > 0 && !c.gone && !c.locked) {
        size_t t = offer(ch, p, n);
        if (t == 0) break;
        p += t;
        n -= t;
    }
    if (n > 0 && !c.gone) queueblock(ch, p, n);
    c.pumping = false;
    if (n > 0 || r.outcnt > 0 || c.gone) updwrite(ch);
    return true;
}

void flushchan(int ch, bool writable, const char *p, size_t n) {
    if (!valid(ch) || flushing >= 0) return;
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == FREE || c.gone) return;
    tcprec &r = tcpipinf[ch];
    flushing = ch;
    flushsends = 0;
    corked = false;
    if (writable && c.wrrou) {
        inmod++;
        c.wrrou(c.wrrec);
        inmod--;
    } else if (r.outcnt > 0) {
        sendout(ch);
    }
    pump(ch, p, n);
    if (c.gone)
        combined.clear();
    else if (!spill(c)) {
        core::sendfailed(ch);
    }
    if (corked) {
        int zero = 0;
        setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
    }
    corked = false;
    flushing = -1;
    updwrite(ch);
    if (c.hanging) schedule(ch);
}

// Write interest is armed only while output waits: in the record's outbuf, in
// the queue when it is not locked, or combined and not yet taken.
void updwrite(int ch) {
    if (!valid(ch)) return;
    // Inside the channel's own flush the combined output has not been written
    // yet: the flush's end looks once it has.
    if (flushing == ch) return;
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == FREE || !c.wr) return;
    bool want = !c.gone && (tcpipinf[ch].outcnt > 0 || (queued(ch) > 0 && !c.locked) ||
                            sendwaiting(c) > 0 || tls::backlog(c.fd) > 0);
    if (want && !c.wrarmed)
        event_add(c.wr, nullptr);
    else if (!want && c.wrarmed)
        event_del(c.wr);
    c.wrarmed = want;
}

void readagain(int ch) {
    if (!valid(ch)) return;
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == FREE || c.gone || c.rdarmed || !c.rdrou) return;
    if (c.rdstalled) {
        compactin(ch);
        if (inroomof(ch) == 0) return;
        c.rdstalled = false;
    }
    if (c.rdthrottled) return; // the refill event reads again
    c.rdarmed = true;
    if (ch == admitting) return; // take() adds the event
    event_add(c.rd, nullptr);
    tlsnudge(ch);
}

void tcptick() {
    time_t now = time(nullptr);
    refusalcount(now, false);
    for (size_t i = 0; i < chans.size(); i++) {
        Chan &c = chans[i];
        if (c.state != FREE && c.hanging && !c.gone && now >= c.deadline)
            endcall(static_cast<int>(i));
    }
}

} // namespace core

namespace kx {

void hangup(int chan) {
    if (!valid(chan)) return;
    Chan &c = chans[static_cast<size_t>(chan)];
    if (c.state == core::FREE || c.gone) return;
    if (!c.hanging) {
        c.hanging = true;
        c.deadline = time(nullptr) + core::limits().hangup_drain;
    }
    core::schedule(chan);
}

bool connected(int chan) {
    return valid(chan) && chans[static_cast<size_t>(chan)].state == core::CONNECTED &&
           !chans[static_cast<size_t>(chan)].gone;
}

std::string peer(int chan) {
    if (!valid(chan) || chans[static_cast<size_t>(chan)].state == core::FREE) return "";
    return dotted(tcpipinf[chan].ipaddr);
}

uint32_t nextmark() {
    static uint32_t mark;
    if (++mark == 0) ++mark;
    return mark;
}

} // namespace kx

void init__tcpip(void) {
    if (!tcpipinf) say("TCP/IP SERVICE", "not set up: no channels");
}

namespace {

// Opens a listener of server nm on port: a plain one, or with of the TLS
// listener of server of.  Each attempt is recorded for core::listener; in
// --check the port is bound and let go, and 0 is returned.
Server *listenon(const std::string &nm, int port, void (*routine)(int), Server *of) {
    const std::string &bind = kx::settings().bind;
    std::string where = bind + ":" + std::to_string(port);
    core::Listener *at = nullptr;
    for (core::Listener &l : listeners)
        if (l.name == nm) at = &l;
    if (!at) at = &listeners.emplace_back();
    *at = core::Listener{nm, where, "", false};
    auto failed = [&](const std::string &why) -> Server * {
        at->error = why;
        say("TCP/IP SERVICE", nm + ": cannot listen on " + where + ": " + why);
        return nullptr;
    };
    auto srv = std::make_unique<Server>();
    srv->name = nm;
    srv->rec.srvnam = nullptr;
    srv->rec.srvarg = static_cast<int32_t>(servers.size() + 1);
    srv->routine = routine;
    srv->port = port;
    srv->proxied = core::proxied(nm);
    srv->of = of;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, bind.c_str(), &sa.sin_addr) != 1) return failed("not an IPv4 address");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
        (!core::checkonly && listen(fd, SOMAXCONN) < 0)) {
        std::string why = strerror(errno);
        if (fd >= 0) close(fd);
        return failed(why);
    }
    if (core::checkonly) {
        close(fd);
        at->ok = true;
        return nullptr;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    srv->fd = fd;
    srv->port = ntohs(sa.sin_port);
    Server *s = srv.get();
    s->ev = event_new(core::base, fd, EV_READ | EV_PERSIST, acceptcb, s);
    s->pause = evtimer_new(core::base, resumecb, s);
    if (!s->ev || !s->pause || event_add(s->ev, nullptr) < 0) {
        if (s->ev) event_free(s->ev);
        if (s->pause) event_free(s->pause);
        close(fd);
        return failed("no event");
    }
    servers.push_back(std::move(srv));
    s->rec.srvnam = s->name.c_str();
    at->ok = true;
    say("TCP/IP SERVICE", nm + ": listening on " + bind + ":" + std::to_string(s->port) +
                              (s->proxied ? ", calls with a PROXY header from a balancer" : ""));
    return s;
}

} // namespace

// kind 5 is a stream server whose calls are bound to host channels, the one
// kind this service offers; any other kind is not registered.  The Telnet
// server also listens on tls_port (unless it is -1) for Telnet inside TLS,
// as "Telnet/TLS".  In --check the ports are bound and let go, and 0 is
// returned: nothing listens.
int regtcpsvr(const char *name, int port, int kind, void (*routine)(int accepted)) {
    std::string nm = name ? name : "";
    if (kind != 5 || !routine || nm.empty() || port < 0 || port > 65535) {
        say("TCP/IP SERVICE", nm + ": cannot register kind " + std::to_string(kind) + " on port " +
                                  std::to_string(port));
        core::Listener *at = nullptr;
        for (core::Listener &l : listeners)
            if (l.name == nm) at = &l;
        if (!at) at = &listeners.emplace_back();
        *at = core::Listener{nm, kx::settings().bind + ":" + std::to_string(port),
                             "cannot register kind " + std::to_string(kind), false};
        return 0;
    }
    Server *s = listenon(nm, port, routine, nullptr);
    bool ok = s || (core::checkonly && core::listener(nm.c_str())->ok);
    int tlsport = core::limits().tls_port;
    if (ok && nm == "Telnet" && tlsport >= 0) listenon(nm + "/TLS", tlsport, routine, s);
    return s ? 1 : 0;
}

void rejinc(const char *name, const char *reason) {
    std::string from =
        valid(usrnum) && chans[static_cast<size_t>(usrnum)].state != core::FREE
            ? " (channel " + std::to_string(usrnum) + ", from " + kx::peer(usrnum) + ")"
            : "";
    std::string line =
        std::string(name ? name : "") + ": call refused: " + (reason ? reason : "") + from;
    say("INCOMING CALL REFUSED", line);
    core::auditline(line.c_str());
}

void sktnfy(int kind, wsksock s, tcprou routine, tcprec *rec, int chan) {
    if (!valid(chan) || chans[static_cast<size_t>(chan)].state == core::FREE ||
        static_cast<wsksock>(chans[static_cast<size_t>(chan)].fd) != s ||
        (kind != 0 && kind != 1)) {
        say("TCP/IP SERVICE", "notification " + std::to_string(kind) +
                                  " for a socket that channel " + std::to_string(chan) +
                                  " does not hold; ignored");
        return;
    }
    Chan &c = chans[static_cast<size_t>(chan)];
    if (kind == 0) {
        c.rdrou = routine;
        c.rdrec = rec;
        if (routine && !c.rdarmed && !c.gone) {
            c.rdstalled = false;
            core::readagain(chan);
        }
    } else {
        c.wrrou = routine;
        c.wrrec = rec;
        core::updwrite(chan);
    }
}

void sktcnc(int kind, wsksock s) {
    int ch = chanofsock(s);
    if (ch < 0) return;
    Chan &c = chans[static_cast<size_t>(ch)];
    if (kind == 0) {
        if (c.rdarmed) event_del(c.rd);
        c.rdarmed = c.rdstalled = false;
        c.rdrou = nullptr;
        c.rdrec = nullptr;
        watchpaused(ch);
    } else if (kind == 1) {
        c.wrrou = nullptr;
        c.wrrec = nullptr;
        core::updwrite(ch);
    }
}

namespace {

// Sends what the socket takes of the record's outbuf now.
void sendout(int ch) {
    tcprec *rec = &tcpipinf[ch];
    if (rec->outcnt > TCPOUTSZ) rec->outcnt = TCPOUTSZ;
    if (rec->outcnt <= 0) return;
    ssize_t s = chanwrite(ch, rec->outbuf, static_cast<size_t>(rec->outcnt), 0);
    if (s > 0) {
        core::wire.out += static_cast<uint64_t>(s);
        sent(ch, s);
        memmove(rec->outbuf, rec->outbuf + s, static_cast<size_t>(rec->outcnt - s));
        rec->outcnt -= static_cast<int32_t>(s);
    } else if (s < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        core::sendfailed(ch);
    }
}

} // namespace

// Inside a flush of the channel (the end of a turn, a writable socket) the
// waiting output is sent at once; otherwise it leaves at the end of the turn
// with everything else written for the channel meanwhile.
void tcpsnd(tcprec *rec) {
    int ch = core::recchan(rec);
    if (ch < 0) return;
    Chan &c = chans[static_cast<size_t>(ch)];
    if (c.state == core::FREE || c.gone) return;
    if (flushing != ch) {
        core::gather(ch);
        return;
    }
    sendout(ch);
    core::updwrite(ch);
}

int sndop(tcprec *rec, const void *bytes, int count) {
    int ch = core::recchan(rec);
    if (ch < 0 || count < 0 || (count > 0 && !bytes)) return 0;
    if (chans[static_cast<size_t>(ch)].state == core::FREE || rec->outcnt < 0 ||
        count > TCPOUTSZ - rec->outcnt)
        return 0;
    memcpy(rec->outbuf + rec->outcnt, bytes, static_cast<size_t>(count));
    rec->outcnt += count;
    core::gather(ch);
    return 1;
}

// A socket failure ends the call, as if the caller had gone, once the call
// into the module that saw it has returned.
void svrfail(int chan, const char *what, int32_t srvarg) {
    std::string srv = srvarg >= 1 && static_cast<size_t>(srvarg) <= servers.size()
                          ? servers[static_cast<size_t>(srvarg - 1)]->name + " "
                          : "";
    say("TCP/IP FAILURE", srv + "channel " + std::to_string(chan) + ": " + (what ? what : "?") +
                              " failed (error " + std::to_string(lasterr) + "); call ended");
    if (!valid(chan) || chans[static_cast<size_t>(chan)].state == core::FREE) return;
    chans[static_cast<size_t>(chan)].gone = true;
    core::schedule(chan);
}

void audtcptfc(const char *text, int32_t bytes) {
    std::string who;
    if (valid(usrnum)) {
        who = "channel " + std::to_string(usrnum);
        if (usaptr)
            who +=
                ", " + std::string(usaptr->userid, strnlen(usaptr->userid, sizeof usaptr->userid));
        if (chans[static_cast<size_t>(usrnum)].state != core::FREE)
            who += ", from " + kx::peer(usrnum);
        who += ": ";
    }
    kx::audit_settlement((who + (text ? text : "") + ": " + std::to_string(bytes) + " bytes").c_str());
}

void bbscon(int chan) {
    if (!valid(chan)) return;
    Chan &c = chans[static_cast<size_t>(chan)];
    if (c.state != core::BOUND || c.gone) return;
    c.state = core::CONNECTED;
    c.connectnow = true;
    // Admission calls it; the session begins when admission has returned.
    if (core::inmod == 0) core::schedule(chan);
}

void bbsdsc(int chan) {
    if (!valid(chan)) return;
    Chan &c = chans[static_cast<size_t>(chan)];
    if (c.state == core::FREE) return;
    c.gone = true;
    core::schedule(chan);
}

// The brackets guard the channels' buffers against the host moving them: the
// input buffer is compacted only while no iskopen bracket is open.  Tokens
// are the nesting depth; a close out of order is a fault of the caller.
int iskopen(void) {
    return ++core::iskdepth;
}

void iskclose(int token) {
    assert(token == core::iskdepth);
    if (token != core::iskdepth) say("TCP/IP SERVICE", "iskclose out of order");
    if (core::iskdepth > 0) core::iskdepth--;
}

int __allow_cdi_interrupts(void) {
    return ++cdidepth;
}

void __restore_cdi_interrupts(int token) {
    assert(token == cdidepth);
    if (token != cdidepth) say("TCP/IP SERVICE", "__restore_cdi_interrupts out of order");
    if (cdidepth > 0) cdidepth--;
}

namespace {

// The first bytes of a bound call, looked at before the module takes them:
// a PROXY header there (a balancer sending one to a listener not marked for
// it, or a second one) ends the call.  True when it has.  b and n: what the
// first read brought (n below 0: nothing yet).
bool proxyseen(int ch, const unsigned char *b, ssize_t n) {
    Chan &c = chans[static_cast<size_t>(ch)];
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    c.sniff = false;
    if (n <= 0 || !proxyhdr::looks(b, size_t(n))) return false;
    const srvrec *rec = tcpipinf[ch].server;
    const Server *srv = rec && rec->srvarg >= 1 && size_t(rec->srvarg) <= servers.size()
                            ? servers[size_t(rec->srvarg - 1)].get()
                            : nullptr;
    refusalline((srv ? srv->name : std::string("?")) + ": call from " + kx::peer(ch) +
                " on channel " + std::to_string(ch) + " ended: " +
                (srv && srv->proxied ? "a second PROXY header"
                                     : "a PROXY header on a listener not in proxy_protocol"));
    kx::service_refused(5);
    c.gone = true;
    core::schedule(ch);
    return true;
}

// The same for a read too small to hold a header's signature, or of urgent
// data: the first bytes are peeked at.
bool proxyfirst(int ch) {
    unsigned char b[12];
    ssize_t n = ::recv(chans[static_cast<size_t>(ch)].fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
    return proxyseen(ch, b, n);
}

} // namespace

namespace wsk {

static int sockfd(SOCKET s) {
    return s > static_cast<SOCKET>(INT_MAX) ? -1 : static_cast<int>(s);
}

// On a channel's socket it reads no more than the channel's fair share of
// the turn (TURNREADS input buffers, and its receive budget when one is set)
// leaves, and with nothing
// left it fails as WSAEWOULDBLOCK without reading: the socket stays readable,
// and the channel reads on in the next turn.
int recv(SOCKET s, char *buf, int len, int flags) {
    int fd = sockfd(s);
    if (fd < 0 || len < 0 || (flags & ~MSG_OOB) || (len > 0 && !buf)) {
        lasterr = core::wsaerr(fd < 0 ? EBADF : EINVAL);
        return SOCKET_ERROR;
    }
    int ch = fdchan(fd);
    Chan *c = ch >= 0 ? &chans[static_cast<size_t>(ch)] : nullptr;
    int want = len;
    size_t share = kx::settings().inbuf_size * core::TURNREADS;
    if (c && len > 0) {
        if (c->shareturn != turn) {
            c->shareturn = turn;
            c->shareused = 0;
        }
        if (c->shareused >= share) {
            endturn();
            lasterr = wsk::WSAEWOULDBLOCK;
            return SOCKET_ERROR;
        }
        if (share - c->shareused < static_cast<size_t>(want))
            want = static_cast<int>(share - c->shareused);
        if (rateon()) {
            refill(*c);
            int64_t have = c->budget / NS;
            if (have <= 0) {
                c->rdspent = true;
                lasterr = wsk::WSAEWOULDBLOCK;
                return SOCKET_ERROR;
            }
            if (have < want) want = static_cast<int>(have);
        }
    }
    // The first read looks at what it brought, one system call less on every
    // call; a read too small to hold a header's signature, or of urgent data,
    // peeks first.
    if (c && c->sniff && want > 0 && (want < 12 || (flags & MSG_OOB)) && proxyfirst(ch)) {
        lasterr = wsk::WSAEWOULDBLOCK;
        return SOCKET_ERROR;
    }
    ssize_t n = sockread(fd, buf, static_cast<size_t>(want), (flags & MSG_OOB) ? ::MSG_OOB : 0);
    if (c && c->sniff && want > 0 && !(flags & MSG_OOB) &&
        proxyseen(ch, reinterpret_cast<const unsigned char *>(buf), n)) {
        // The header's bytes never reach the module.
        explicit_bzero(buf, static_cast<size_t>(n));
        lasterr = wsk::WSAEWOULDBLOCK;
        return SOCKET_ERROR;
    }
    if (n < 0) {
        lasterr = core::wsaerr(errno);
        return SOCKET_ERROR;
    }
    if (n > 0) core::wire.in += static_cast<uint64_t>(n);
    if (c && n > 0 && core::onecho && (!c->echoat || turn - c->echoturn > 1)) {
        c->echoat = nowns();
        c->echoturn = turn;
    }
    if (c && n > 0) {
        c->shareused += static_cast<size_t>(n);
        if (c->shareused >= share) endturn();
        if (rateon()) {
            c->budget -= int64_t(n) * NS;
            if (want < len && n == want && c->budget < NS) c->rdspent = true;
        }
    }
    return static_cast<int>(n);
}

int send(SOCKET s, const char *buf, int len, int flags) {
    int fd = sockfd(s);
    if (fd < 0 || len < 0 || (flags & ~MSG_OOB) || (len > 0 && !buf)) {
        lasterr = core::wsaerr(fd < 0 ? EBADF : EINVAL);
        return SOCKET_ERROR;
    }
    int ch = flushing >= 0 && chans[static_cast<size_t>(flushing)].fd == fd ? flushing : fdchan(fd);
    int oob = (flags & MSG_OOB) ? ::MSG_OOB : 0;
    ssize_t n;
    if (ch >= 0) {
        n = chanwrite(ch, buf, static_cast<size_t>(len), oob);
    } else {
        core::beforesend(fd);
        n = sockwrite(fd, buf, static_cast<size_t>(len), oob);
    }
    if (n < 0) {
        lasterr = core::wsaerr(errno);
        return SOCKET_ERROR;
    }
    core::wire.out += static_cast<uint64_t>(n);
    sent(ch, n);
    return static_cast<int>(n);
}

int WSAGetLastError() {
    return lasterr;
}

char *inet_ntoa(uint32_t addr) {
    static char text[INET_ADDRSTRLEN];
    *core::ipv4text(ntohl(addr), text) = '\0';
    return text;
}

} // namespace wsk
