// The status page over HTTP, on the server's event loop (libevent's evhttp):
// GET and HEAD of "/", "/status.json" and "/metrics", with bounded headers,
// no body, a cap on connections and time-outs of its own.  Callers' addresses
// are shown only to a sysop who logs on with HTTP Basic as an account holding
// http_key; off loopback every request must log on.  The account is read by
// the accounts thread and the password checked by the hashing pool: the loop
// waits for neither.
#include "host/server/status.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <unordered_map>

#include "daemon/keltntd.h"
#include "host/core/core.h"
#include "host/server/control.h"
#include "host/server/metrics.h"
#include "host/server/session.h"

#ifndef KX_VERSION
// Stands in when the build gives no version. It must be a string literal, since label(), json()
// and html() take it as text.
#define KX_VERSION "0"
#endif

namespace kx {
namespace {

constexpr int conncap = 64;            // HTTP connections at once
constexpr int authcap = 4;             // log-ons to the page being checked at once
constexpr int header_s = 10;           // a request's headers must be in within this
constexpr int idle_s = 15;             // a kept-alive connection may idle this long
constexpr int authwait_s = 10;         // a log-on's check may take this long
constexpr ev_ssize_t headercap = 8192; // bytes of a request's line and headers
constexpr size_t idcap = 64;           // bytes of a User-ID given to log on
constexpr int refresh_s = 5;           // the page fetches itself again this often
constexpr size_t writecap = 16384;     // bytes of an answer written in one turn of the loop

using Steady = std::chrono::steady_clock;

event_base *evb;
// http, sweepev and buildev are set together in status_start and are null while the page does not
// run. status_stop and the failed-bind path put them back to null, so a test of the pointer tells
// whether there is something to free.
evhttp *http;
event *sweepev;
int port;
bool remote; // bound beyond loopback: every request logs on
std::string hostname;

// A user on line, as the who list shows it: on this host, or (with several
// hosts on one database) on another, as last heard.
// A row is a copy: /status.json is written over several turns of the loop,
// and a session may end meanwhile.
struct WhoRow {
    std::string host;
    bool here = true; // channel, address, idle and traffic are known only here
    int channel = -1;
    std::string userid;
    const char *where = ""; // "menu", "teleconference"
    std::string address;
    int64_t since = 0; // seconds since the epoch
    int64_t idle = 0;  // seconds
    uint64_t in = 0, out = 0;
};

// ---- Connections: counted, capped and timed.  Each socket evhttp takes is
// made here (its bufferevent callback) and held by one more reference, so
// that it stays valid after evhttp frees it; evhttp's free clears its
// callbacks, which the sweep sees, and the last reference goes then. ----

struct Conn {
    bufferevent *bev = nullptr;
    Steady::time_point deadline;
    bool over = false;    // beyond the cap: turned away
    bool shut = false;    // shut down: evhttp frees it on its next read
    bool nodelay = false; // TCP_NODELAY is set
    // While this is above 0 the sweep leaves the connection alone even past its deadline, because
    // a log-on or a queued /status.json still holds its request. request() raises it and
    // answered_on() lowers it, so each request let in must end in exactly one answer.
    int busy = 0;         // requests being answered (a log-on being checked)
};
// Keyed by the bufferevent, which is what evhttp gives back for a request's connection. Adding an
// entry does not move the others, so a pointer from connof() stays good until release() erases
// that very entry.
std::unordered_map<bufferevent *, Conn> conns;
// Counts the entries whose over is false: newconn() raises it and release() lowers it. conns
// itself may be larger, as connections turned away stay in it until evhttp frees them.
size_t held; // connections within the cap

// True once evhttp has freed its side. All three callbacks must be clear; one of them unset is not
// enough. The call is valid after evhttp's free because the entry in conns still holds a
// reference.
bool freed(bufferevent *bev) {
    bufferevent_data_cb r = nullptr, w = nullptr;
    bufferevent_event_cb e = nullptr;
    void *arg = nullptr;
    bufferevent_getcb(bev, &r, &w, &e, &arg);
    return !r && !w && !e;
}

void release(std::unordered_map<bufferevent *, Conn>::iterator it);

// Lets go of the connections evhttp has freed since the last sweep.
void reap() {
    for (auto it = conns.begin(); it != conns.end();) {
        // Taken before release(), which erases the entry and so makes its iterator useless.
        // Erasing from an unordered_map leaves the other iterators valid.
        auto next = std::next(it);
        if (freed(it->second.bev)) release(it);
        it = next;
    }
}

// Called by evhttp for each connection it accepts, before the socket is attached: the bufferevent
// is made with descriptor -1. That is why a connection beyond the cap cannot be answered here and
// is left to the sweep.
bufferevent *newconn(event_base *b, void *) {
    // At the cap, connections that evhttp freed since the last sweep may still be counted. Letting
    // them go first keeps a new client from being turned away for places that are in fact empty.
    if (held >= static_cast<size_t>(conncap)) reap();
    bufferevent *bev = bufferevent_socket_new(b, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!bev) return nullptr;
    // A long answer leaves in pieces, one a turn of the loop, so that the
    // callers' input between them is not held up by the whole copy.
    bufferevent_set_max_single_write(bev, writecap);
    // The second reference, dropped in release(). Without it evhttp's free would destroy the
    // bufferevent while conns still points to it, and freed() would read memory that is gone.
    bufferevent_incref(bev);
    Conn &c = conns[bev];
    c.bev = bev;
    c.deadline = Steady::now() + std::chrono::seconds(header_s);
    // Decided before held is raised: with 63 held the new one becomes the 64th and is let in, with
    // 64 held it is over and does not count.
    c.over = held >= static_cast<size_t>(conncap);
    if (!c.over) held++;
    // Runs the sweep on the loop's next pass instead of up to a second later. By then evhttp has
    // attached the socket, so the sweep can write its 503 and shut it down.
    if (c.over) event_active(sweepev, EV_TIMEOUT, 0);
    return bev;
}

void release(std::unordered_map<bufferevent *, Conn>::iterator it) {
    // A connection beyond the cap was not added to held, so it must not be taken off either.
    if (!it->second.over && held > 0) held--;
    bufferevent *bev = it->first;
    conns.erase(it);
    bufferevent_decref(bev);
}

// The entry of the request's connection, or null when the request has no connection any more or
// its bufferevent is not in conns. Callers must allow for null; limits and time-outs are then
// simply not applied.
Conn *connof(evhttp_request *req) {
    evhttp_connection *evcon = evhttp_request_get_connection(req);
    if (!evcon) return nullptr;
    auto it = conns.find(evhttp_connection_get_bufferevent(evcon));
    return it == conns.end() ? nullptr : &it->second;
}

// Ends a connection without freeing it under evhttp: once its socket is shut
// down, evhttp's next read fails and evhttp frees it.
void shut(Conn &c) {
    int fd = bufferevent_getfd(c.bev);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    // Keeps the sweep from shutting the same connection twice while evhttp has yet to notice, and
    // makes request() refuse anything that still arrives on it.
    c.shut = true;
}

// ---- Log-ons to the page ----

struct Pending {
    // Goes out with the database question and the hashing job and comes back with their answers.
    // The answers are matched by this number, not by a pointer, since the entry may have timed out
    // or moved in the meantime.
    uint64_t id = 0;
    evhttp_request *req = nullptr;
    Route route = Route::page;
    bool head = false;
    std::string userid, password;
    std::string peer;
    Account account;
    // Has two meanings. While the check runs it is the time after which the sweep gives up with a
    // 503; once refused is set it is the time at which the 401 is due.
    Steady::time_point until;
    bool refused = false; // the log-on failed: its 401 waits until then
};
// Holds at most authcap entries, those waiting to be told of a refusal included. Nothing here
// takes a lock, so status_answered() and status_checked() have to be called on the loop's own
// thread.
std::vector<Pending> pending;
uint64_t lastid;

// Overwrites the characters before clearing, because clear() by itself sets the length to 0 and
// leaves them in the buffer. It reaches only this string; copies made from it need their own wipe.
void wipe(std::string &s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

// ---- Text helpers ----

std::string html(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&#39;"; break;
        default: o += c;
        }
    }
    return o;
}

// Appends s as a JSON string, everything outside printable ASCII escaped.
void json(std::string &o, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    o += '"';
    size_t run = 0; // the start of the bytes that go as they are
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes that need no escape are just passed over; they are appended as one run when an
        // escape or the end is reached. The bounds leave out the control characters below 0x20 as
        // well as 0x7F and above.
        if (c != '"' && c != '\\' && c >= 0x20 && c < 0x7F) continue;
        o.append(s.data() + run, i - run);
        run = i + 1;
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else {
            char b[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            o.append(b, sizeof b);
        }
    }
    o.append(s.data() + run, s.size() - run);
    o += '"';
}

// Appends an integer in decimal (what std::to_string writes, without a string
// of its own).
template <class T> void num(std::string &o, T v) {
    // The longest 64-bit values, signed or unsigned, take 20 characters, so 24 are enough and the
    // result of to_chars needs no check. No terminating null is written; append goes by r.ptr.
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    o.append(b, r.ptr);
}

// A label value of the text format: backslash, quote and line end escaped.
std::string label(std::string_view s) {
    std::string o;
    for (char c : s) {
        // Backslash and quote get a backslash and then fall through to be appended themselves; a
        // line end is replaced by the two characters backslash and n, since a real one would end
        // the sample's line.
        if (c == '\\' || c == '"') o += '\\';
        if (c == '\n') {
            o += "\\n";
            continue;
        }
        o += c;
    }
    return o;
}

// Decodes into out and returns false at the first character outside the alphabet, with out then
// holding what was decoded so far. Padding is dropped first and not required. Spaces and line ends
// are not skipped: they count as invalid.
bool base64(std::string_view in, std::string &out) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out.clear();
    while (!in.empty() && in.back() == '=')
        in.remove_suffix(1);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = val(c);
        if (v < 0) return false;
        // Each character adds 6 bits and each full 8 give a byte. For QTpi the values are 16, 19,
        // 41 and 34: after T there are 12 bits and 0x41 goes out with 4 left, after p 10 bits give
        // 0x3A, after i 8 bits give 0x62, so the text is A:b. Older bits shifted out of acc have
        // been written already.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return true;
}

// Shows the two largest units that matter: 75 gives 1 min 15 s, 3725 gives 1 h 02 min and 90061
// gives 1 d 1 h. Negative times, as from a clock set back, are shown as 0 s.
std::string span(int64_t s) {
    if (s < 0) s = 0;
    char b[48];
    if (s < 60)
        snprintf(b, sizeof b, "%lld s", static_cast<long long>(s));
    else if (s < 3600)
        snprintf(b, sizeof b, "%lld min %lld s", static_cast<long long>(s / 60),
                 static_cast<long long>(s % 60));
    else if (s < 86400)
        snprintf(b, sizeof b, "%lld h %02lld min", static_cast<long long>(s / 3600),
                 static_cast<long long>(s / 60 % 60));
    else
        snprintf(b, sizeof b, "%lld d %lld h", static_cast<long long>(s / 86400),
                 static_cast<long long>(s / 3600 % 24));
    return b;
}

// Steps are of 1000, not 1024: 999 gives 999 B and 1536 gives 1.5 KB. The loop stops at TB, the
// last entry of units, so larger amounts just get more digits.
std::string bytes(double n) {
    const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (n >= 1000 && u < 4) {
        n /= 1000;
        u++;
    }
    char b[32];
    snprintf(b, sizeof b, u ? "%.1f %s" : "%.0f %s", n, units[u]);
    return b;
}

std::string utc(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    tm g{};
    gmtime_r(&tt, &g);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &g);
    return b;
}

// ---- The figures of the moment ----

struct Refused {
    Refusal why;
    const char *name; // the label of /metrics and the key of /status.json
};
// The one table for the page, /status.json and /metrics, in the order in which they list the
// reasons. The names are read by other programs: changing one breaks their queries, and a reason
// missing here is shown nowhere.
const Refused refusedby[] = {
    {Refusal::busy, "busy"},
    {Refusal::stopping, "stopping"},
    {Refusal::peerlimit, "peer_limit"},
    {Refusal::telnet, "telnet"},
    {Refusal::blocked, "blocked"},
    {Refusal::failures, "failed_logons"},
    {Refusal::denied, "not_allowed"},
    {Refusal::locked, "locked"},
    {Refusal::nocredits, "no_credits"},
};

// One consistent set of figures, filled by snapshot() and then only read by the writers of the
// three answers. A shutdown below 0 means that none is set.
struct Snap {
    int64_t now = 0, started = 0, shutdown = -1;
    int callsnow = 0;
    uint64_t calls = 0, today = 0;
    int logon = 0, menu = 0, tele = 0, ending = 0, online = 0;
    int telnet = 0, tntmax = 0, channels = 0;
    uint64_t in = 0, out = 0, overhead = 0;
    size_t waiting = 0;
    bool dbfailing = false;
    std::vector<WhoRow> who;
};

// The figures of the moment into s (its who list keeps its room); rows: the
// who list too (/metrics shows only counts).
void snapshot(Snap &s, bool addresses, bool rows) {
    metrics_sample(); // the rings as of now, not of the last second
    // The vector is carried over the reset below, so that its memory is kept from one use to the
    // next. Assigning a fresh Snap directly would give that memory up and allocate the rows anew.
    std::vector<WhoRow> who = std::move(s.who);
    who.clear();
    s = Snap{};
    s.who = std::move(who);
    s.now = time(nullptr);
    s.started = started_at();
    s.shutdown = shutdown_left();
    s.calls = calls_since_start();
    s.today = calls_today();
    s.telnet = tntdcnt();
    s.tntmax = static_cast<int>(core::mcvnumber("keltntd.mcv", 8, 0));
    s.channels = nterms;
    s.in = core::wire.in;
    s.out = core::wire.out;
    s.overhead = core::wire.overhead;
    s.waiting = charges_waiting();
    s.dbfailing = database_failing();
    Clock::time_point now = Clock::now();
    if (rows) s.who.reserve(static_cast<size_t>(nterms) + remoteusers().size());
    // Ends at the first index that valid() turns down or that lies past core::chans, so sessions,
    // tcpipinf and chans are not read beyond the channels in use.
    for (int c = 0; valid(c) && static_cast<size_t>(c) < core::chans.size(); c++) {
        const core::Chan &ch = core::chans[static_cast<size_t>(c)];
        const Session &ss = sessions[c];
        if (ch.state != core::FREE) {
            s.callsnow++;
            // The live calls' own counters are added to the total kept in core::wire. The cast to
            // 32 bits unsigned keeps a signed counter that went past 2147483647 from being widened
            // as a negative number.
            s.overhead += static_cast<uint32_t>(tcpipinf[c].ovhcnt);
        }
        switch (ss.stage) {
        case Stage::idle: break;
        case Stage::menu: s.menu++; break;
        case Stage::tele: s.tele++; break;
        case Stage::ending: s.ending++; break;
        // Every stage not named above counts as logging on. A stage added to the enum therefore
        // lands here unless it gets a case of its own.
        default: s.logon++; break;
        }
        // Both conditions are needed for a row: the user has logged on and the channel is still
        // held. The counts by stage above do not look at the channel's state.
        if (!ss.online || ch.state == core::FREE) continue;
        s.online++;
        if (!rows) continue;
        WhoRow r;
        r.host = hostname;
        r.channel = c;
        r.userid = ss.account.userid;
        // Anyone logged on who is not in the teleconference is listed under menu, a session that
        // is ending included.
        r.where = ss.stage == Stage::tele ? "teleconference" : "menu";
        // Left empty when addresses were not asked for, so they do not even enter the copy that
        // the writers get.
        if (addresses) r.address = ss.peer;
        r.since = static_cast<int64_t>(ss.since);
        r.idle = std::chrono::duration_cast<std::chrono::seconds>(now - ss.lastin).count();
        r.in = ch.tin;
        r.out = ch.tout;
        s.who.push_back(std::move(r));
    }
    if (!rows) return;
    // Users of other hosts get rows but do not add to online, callsnow or the stage counts, which
    // stay figures of this host. Channel, address, idle and traffic keep their defaults and here
    // is false, so that the writers leave them out.
    for (const RemoteUser &u : remoteusers()) {
        WhoRow r;
        r.host = u.host;
        r.here = false;
        r.userid = u.userid;
        r.where = u.tele ? "teleconference" : "menu";
        r.since = u.since;
        s.who.push_back(std::move(r));
    }
}

// ---- /metrics ----

void metric(std::string &o, const char *name, const char *type, const char *help) {
    o += "# HELP ";
    o += name;
    o += ' ';
    o += help;
    o += "\n# TYPE ";
    o += name;
    o += ' ';
    o += type;
    o += '\n';
}

// Writes one sample line. labels is the text between the braces, already escaped by the caller;
// when it is empty the braces are left out too.
void value(std::string &o, std::string_view name, std::string_view labels, double v) {
    o += name;
    if (!labels.empty()) {
        o += '{';
        o += labels;
        o += '}';
    }
    // Whole numbers are written in full, since nine significant digits would turn 1234567891 into
    // 1.23456789e+09 and a counter would seem to stand still. Below 1e15 a double holds whole
    // numbers exactly and the cast to long long cannot overflow.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        o += ' ';
        num(o, static_cast<long long>(v));
        o += '\n';
        return;
    }
    char b[40];
    snprintf(b, sizeof b, " %.9g\n", v);
    o += b;
}

void histogram(std::string &o, const char *name, const char *help, const Histogram &h) {
    metric(o, name, "histogram", help);
    std::array<uint64_t, Histogram::nbounds + 1> counts;
    uint64_t sum, n;
    // The bucket counts, the sum and the number of observations are copied out in one call;
    // everything below is written from these copies.
    h.read(counts, sum, n);
    // The bounds' labels are the same for every histogram and every scrape.
    static const std::array<std::string, Histogram::nbounds> les = [] {
        std::array<std::string, Histogram::nbounds> l;
        for (size_t i = 0; i < Histogram::nbounds; i++) {
            char le[32];
            snprintf(le, sizeof le, "le=\"%g\"", Histogram::bounds[i]);
            l[i] = le;
        }
        return l;
    }();
    uint64_t acc = 0;
    std::string bucket = std::string(name) + "_bucket";
    for (size_t i = 0; i < Histogram::nbounds; i++) {
        // Buckets of this format are cumulative, whereas the stored counts are each bucket's own:
        // 2, 3 and 1 are written as 2, 5 and 6. What lies above the last bound shows up only in
        // the +Inf bucket, which takes the total.
        acc += counts[i];
        value(o, bucket, les[i], static_cast<double>(acc));
    }
    value(o, bucket, "le=\"+Inf\"", static_cast<double>(n));
    // The sum is kept in nanoseconds and written in seconds, the unit in the metric's name.
    value(o, std::string(name) + "_sum", "", static_cast<double>(sum) / 1e9);
    value(o, std::string(name) + "_count", "", static_cast<double>(n));
}

const char *routename(int r) {
    switch (static_cast<Route>(r)) {
    case Route::page: return "/";
    case Route::json: return "/status.json";
    case Route::metrics: return "/metrics";
    case Route::other: return "other";
    }
    return "other";
}

void metrics_text(std::string &o) {
    // Drops connections already freed by evhttp, so that the gauge of connections written further
    // down does not count them until the next sweep.
    reap();
    Snap s;
    snapshot(s, false, false);
    const Figures &f = figures();
    metric(o, "kxserver_build_info", "gauge", "The version of kxserver that runs (always 1).");
    value(o, "kxserver_build_info", "version=\"" + label(KX_VERSION) + "\"", 1);
    metric(o, "kxserver_start_time_seconds", "gauge",
           "When the server started, in seconds since the epoch.");
    value(o, "kxserver_start_time_seconds", "", static_cast<double>(s.started));
    metric(o, "kxserver_calls_total", "counter", "Calls that began a session since start.");
    value(o, "kxserver_calls_total", "", static_cast<double>(s.calls));
    metric(o, "kxserver_calls", "gauge", "Calls holding a channel now.");
    value(o, "kxserver_calls", "", s.callsnow);
    metric(o, "kxserver_refusals_total", "counter",
           "Calls and log-ons refused since start, by reason.");
    for (const Refused &r : refusedby)
        value(o, "kxserver_refusals_total", std::string("reason=\"") + r.name + "\"",
              static_cast<double>(refusal_count(r.why)));
    metric(o, "kxserver_sessions", "gauge", "Calls with a session now, by stage.");
    value(o, "kxserver_sessions", "stage=\"logon\"", s.logon);
    value(o, "kxserver_sessions", "stage=\"menu\"", s.menu);
    value(o, "kxserver_sessions", "stage=\"teleconference\"", s.tele);
    value(o, "kxserver_sessions", "stage=\"ending\"", s.ending);
    metric(o, "kxserver_users_online", "gauge", "Users logged on now.");
    value(o, "kxserver_users_online", "", s.online);
    metric(o, "kxserver_channels", "gauge", "Host channels.");
    value(o, "kxserver_channels", "", s.channels);
    metric(o, "kxserver_telnet_sessions", "gauge", "Telnet sessions now.");
    value(o, "kxserver_telnet_sessions", "", s.telnet);
    metric(o, "kxserver_telnet_sessions_max", "gauge",
           "The most Telnet sessions the module allows (TNTMAX).");
    value(o, "kxserver_telnet_sessions_max", "", s.tntmax);
    metric(o, "kxserver_logons_failed_total", "counter", "Log-ons failed since start.");
    value(o, "kxserver_logons_failed_total", "", static_cast<double>(f.logons_failed));
    metric(o, "kxserver_addresses_blocked_total", "counter",
           "Addresses blocked after too many failed log-ons, since start.");
    value(o, "kxserver_addresses_blocked_total", "", static_cast<double>(f.addresses_blocked));
    metric(o, "kxserver_received_bytes_total", "counter", "Bytes read from callers' sockets.");
    value(o, "kxserver_received_bytes_total", "", static_cast<double>(s.in));
    metric(o, "kxserver_sent_bytes_total", "counter", "Bytes written to callers' sockets.");
    value(o, "kxserver_sent_bytes_total", "", static_cast<double>(s.out));
    metric(o, "kxserver_telnet_overhead_bytes_total", "counter",
           "Telnet protocol bytes (commands, negotiations, doubled IACs) of the calls.");
    value(o, "kxserver_telnet_overhead_bytes_total", "", static_cast<double>(s.overhead));
    metric(o, "kxserver_credits_charged_total", "counter", "Credits charged since start, by kind.");
    value(o, "kxserver_credits_charged_total", "kind=\"time\"",
          static_cast<double>(f.credits_time));
    value(o, "kxserver_credits_charged_total", "kind=\"traffic\"",
          static_cast<double>(f.credits_traffic));
    metric(o, "kxserver_charges_deferred_total", "counter",
           "Charges whose first write to the database failed, since start.");
    value(o, "kxserver_charges_deferred_total", "", static_cast<double>(f.charges_deferred));
    metric(o, "kxserver_charges_waiting", "gauge", "Charges made and not yet stored.");
    value(o, "kxserver_charges_waiting", "", static_cast<double>(s.waiting));
    metric(o, "kxserver_database_up", "gauge", "1 while the database takes writes, else 0.");
    value(o, "kxserver_database_up", "", s.dbfailing ? 0 : 1);
    // The whole family is left out while no shutdown is set, rather than shown with a number that
    // could be taken for a time.
    if (s.shutdown >= 0) {
        metric(o, "kxserver_shutdown_pending_seconds", "gauge",
               "Seconds to the shutdown the sysop has set.");
        value(o, "kxserver_shutdown_pending_seconds", "", static_cast<double>(s.shutdown));
    }
    histogram(o, "kxserver_database_call_duration_seconds",
              "Time of the accounts thread's database calls.", f.db);
    histogram(o, "kxserver_event_loop_lag_seconds",
              "How late a 250 ms timer of the event loop fires.", f.lag);
    histogram(o, "kxserver_echo_latency_seconds",
              "From a read of a caller's input to the send that answers it.", f.echo);
    metric(o, "kxserver_http_connections", "gauge", "Connections to the status page now.");
    value(o, "kxserver_http_connections", "", static_cast<double>(held));
    metric(o, "kxserver_http_requests_total", "counter",
           "Requests to the status page answered, by path and status code.");
    // This request is among them, answered with 200.
    auto all = f.http;
    // Done on the copy, because count() is not called until send(), after this text is built. The
    // real counter catches up there; raising it here as well would count the scrape twice. On the
    // first scrape the entry is created by this line.
    all[{static_cast<int>(Route::metrics), 200}]++;
    for (auto &[k, n] : all)
        value(o, "kxserver_http_requests_total",
              std::string("path=\"") + routename(k.first) + "\",code=\"" +
                  std::to_string(k.second) + "\"",
              static_cast<double>(n));
}

// ---- /status.json ----

void series(std::string &o, const Ring &r, int64_t now) {
    // Works on a copy of the ring's slots. All five lists below are written from it, so they have
    // the same length and the same index means the same step. The slots' times are not written one
    // by one: only the step and the time of the first slot, or now if there is none.
    std::vector<Slot> v = r.read(now);
    o += "{\"step_s\":";
    num(o, r.step());
    o += ",\"start\":";
    num(o, v.empty() ? now : v.front().at);
    auto list = [&](const char *name, auto put) {
        o += ",\"";
        o += name;
        o += "\":[";
        for (size_t i = 0; i < v.size(); i++) {
            if (i) o += ',';
            put(v[i]);
        }
        o += ']';
    };
    list("calls", [&](const Slot &s) { num(o, s.calls); });
    list("users", [&](const Slot &s) { num(o, s.users); });
    list("in", [&](const Slot &s) { num(o, s.in); });
    list("out", [&](const Slot &s) { num(o, s.out); });
    list("echo_ms", [&](const Slot &s) {
        // Milliseconds with three decimals, in whole microseconds.
        uint64_t us = s.echoes ? (s.echo_ns / s.echoes + 500) / 1000 : 0;
        // Example: 3 echoes of 3703500 ns in all have a mean of 1234500 ns, which rounds to 1235
        // microseconds and is written 1.235. A mean of 7 microseconds gives 0.007, as each digit
        // is taken separately. A step without echoes is written 0.000 and does not divide by zero.
        num(o, us / 1000);
        char frac[4] = {'.', static_cast<char>('0' + us / 100 % 10),
                        static_cast<char>('0' + us / 10 % 10), static_cast<char>('0' + us % 10)};
        o.append(frac, sizeof frac);
    });
    o += '}';
}

// /status.json in pieces: the figures up to the who list, rows of it, and
// the two series.
void json_head(std::string &o, const Snap &s, bool addresses) {
    // Leaves the who array open. The text is valid JSON only when json_rows(), json_hour() and
    // json_day() follow in that order: json_hour() closes the array, and json_day() closes the
    // series and the whole object.
    const Figures &f = figures();
    o += "{\"host\":";
    json(o, hostname);
    o += ",\"version\":";
    json(o, KX_VERSION);
    o += ",\"now\":";
    num(o, s.now);
    o += ",\"started\":";
    num(o, s.started);
    o += ",\"uptime_s\":";
    num(o, s.now - s.started);
    o += ",\"calls\":{\"now\":";
    num(o, s.callsnow);
    o += ",\"today\":";
    num(o, s.today);
    o += ",\"total\":";
    num(o, s.calls);
    o += "},\"refusals\":{";
    bool first = true;
    for (const Refused &r : refusedby) {
        if (!first) o += ',';
        first = false;
        json(o, r.name);
        o += ':';
        num(o, refusal_count(r.why));
    }
    o += "},\"sessions\":{\"logon\":";
    num(o, s.logon);
    o += ",\"menu\":";
    num(o, s.menu);
    o += ",\"teleconference\":";
    num(o, s.tele);
    o += ",\"ending\":";
    num(o, s.ending);
    o += "},\"users_online\":";
    num(o, s.online);
    o += ",\"telnet\":{\"sessions\":";
    num(o, s.telnet);
    o += ",\"max\":";
    num(o, s.tntmax);
    o += "},\"channels\":";
    num(o, s.channels);
    o += ",\"logons_failed\":";
    num(o, f.logons_failed);
    o += ",\"addresses_blocked\":";
    num(o, f.addresses_blocked);
    o += ",\"traffic\":{\"in\":";
    num(o, s.in);
    o += ",\"out\":";
    num(o, s.out);
    o += ",\"overhead\":";
    num(o, s.overhead);
    o += "},\"credits_charged\":{\"time\":";
    num(o, f.credits_time);
    o += ",\"traffic\":";
    num(o, f.credits_traffic);
    o += "},\"charges\":{\"waiting\":";
    num(o, s.waiting);
    o += ",\"deferred_total\":";
    num(o, f.charges_deferred);
    o += "},\"database\":";
    json(o, s.dbfailing ? "failing" : "ok");
    o += ",\"shutdown_in_s\":";
    if (s.shutdown >= 0)
        num(o, s.shutdown);
    else
        o += "null";
    o += ",\"addresses\":";
    o += addresses ? "true" : "false";
    o += ",\"who\":[";
}

void json_rows(std::string &o, const Snap &s, bool addresses, size_t from, size_t to) {
    for (size_t i = from; i < to && i < s.who.size(); i++) {
        const WhoRow &r = s.who[i];
        // The comma depends on the row's place in the whole list, not in this piece. Row 64, the
        // first of the second piece, therefore gets one and the pieces join without further care.
        if (i) o += ',';
        // Figures known only at this host are null for another host's users.
        auto known = [&](auto v) {
            if (r.here)
                num(o, v);
            else
                o += "null";
        };
        o += "{\"host\":";
        json(o, r.host);
        o += ",\"userid\":";
        json(o, r.userid);
        o += ",\"where\":";
        json(o, r.where);
        o += ",\"since\":";
        num(o, r.since);
        o += ",\"channel\":";
        known(r.channel);
        o += ",\"address\":";
        if (addresses && r.here)
            json(o, r.address);
        else
            o += "null";
        o += ",\"idle_s\":";
        known(r.idle);
        o += ",\"in\":";
        known(r.in);
        o += ",\"out\":";
        known(r.out);
        o += '}';
    }
}

void json_hour(std::string &o, const Snap &s) {
    o += "],\"series\":{\"hour\":";
    series(o, figures().hour, s.now);
}

void json_day(std::string &o, const Snap &s) {
    o += ",\"day\":";
    series(o, figures().day, s.now);
    o += "}}\n";
}

// The whole text in one go, from the same parts that piece() writes one a turn. reply() comes here
// for a HEAD, which needs the length of the text, or when there is no build timer.
void json_text(std::string &o, bool addresses) {
    Snap s;
    snapshot(s, addresses, true);
    json_head(o, s, addresses);
    json_rows(o, s, addresses, 0, s.who.size());
    json_hour(o, s);
    json_day(o, s);
}

// ---- The page ----

// A plot of one or two series of a ring, drawn as SVG polylines.
struct Line {
    const char *name;
    const char *cls;
    // A plain function pointer, so the getters given in page_text() must be lambdas that capture
    // nothing.
    double (*get)(const Slot &);
};

std::string plot(const char *id, const char *title, const char *unit, const Ring &r, int64_t now,
                 std::initializer_list<Line> lines) {
    constexpr double W = 360, H = 100;
    std::vector<Slot> v = r.read(now);
    // The peak over all the lines of the plot. They share one scale, so that in and out can be
    // compared by height.
    double top = 0;
    for (const Line &l : lines)
        for (const Slot &s : v)
            top = std::max(top, l.get(s));
    // A tenth of headroom keeps the peak off the upper edge: a peak of 10 gives a scale of 11 and
    // a y of about 9.1. With nothing but zeros the scale is 1, which avoids a division by zero and
    // draws a flat line at the bottom.
    double scale = top > 0 ? top * 1.1 : 1;
    std::string o = "<figure><svg class=\"plot\" id=\"" + std::string(id) +
                    "\" viewBox=\"0 0 360 100\" preserveAspectRatio=\"none\" role=\"img\" "
                    "aria-label=\"" +
                    html(title) + "\"><title>" + html(title) + "</title>";
    o += "<rect class=\"bg\" x=\"0\" y=\"0\" width=\"360\" height=\"100\"/>";
    for (int g = 1; g < 4; g++)
        o += "<line class=\"grid\" x1=\"0\" x2=\"360\" y1=\"" + std::to_string(g * 25) +
             "\" y2=\"" + std::to_string(g * 25) + "\"/>";
    for (const Line &l : lines) {
        // Class names, ids and units go in as they are, without html(), so they must come from
        // literals in the code. The title is escaped.
        o += "<polyline class=\"" + std::string(l.cls) + "\" points=\"";
        for (size_t i = 0; i < v.size(); i++) {
            char b[48];
            double x =
                v.size() > 1 ? W * static_cast<double>(i) / static_cast<double>(v.size() - 1) : 0;
            // SVG's y grows downwards, so the value is taken from the height: 0 lies at 100 and
            // larger values nearer to 0. Along x, five slots lie at 0, 90, 180, 270 and 360; a
            // single slot lies at 0.
            double y = H - H * l.get(v[i]) / scale;
            snprintf(b, sizeof b, "%s%.1f,%.1f", i ? " " : "", x, y);
            o += b;
        }
        o += "\"/>";
    }
    o += "</svg><figcaption>" + html(title);
    char peak[64];
    snprintf(peak, sizeof peak, "%.4g", top);
    o += " <span class=\"peak\">(peak " + std::string(peak) + " " + unit + ")</span>";
    if (lines.size() > 1) {
        for (const Line &l : lines)
            o += " <span class=\"key " + std::string(l.cls) + "\">" + l.name + "</span>";
    }
    o += "</figcaption></figure>";
    return o;
}

// Added to the page as it stands, not through a format, so its percent signs are literal. The
// classes a and b colour both the lines of a plot and their names in the caption.
const char *style = R"(
body{font:15px/1.4 system-ui,sans-serif;margin:0;background:#f6f6f3;color:#222}
main{max-width:1100px;margin:0 auto;padding:1em}
h1{font-size:1.5em;margin:.2em 0}h2{font-size:1.15em;margin:1.2em 0 .4em}
.meta{color:#555}.warn{background:#fbe3c0;padding:.4em .8em;border-radius:4px}
table{border-collapse:collapse;background:#fff}td,th{padding:.25em .7em;border:1px solid #ddd;text-align:left}
td.n{text-align:right;font-variant-numeric:tabular-nums}
.cols{display:flex;flex-wrap:wrap;gap:1.5em}
.plots{display:grid;grid-template-columns:repeat(auto-fill,minmax(320px,1fr));gap:1em}
figure{margin:0}svg.plot{width:100%;height:110px;display:block}
.bg{fill:#fff;stroke:#ccc}.grid{stroke:#eee;stroke-width:1}
polyline{fill:none;stroke-width:1.5;vector-effect:non-scaling-stroke}
.a{stroke:#1f6fb4}.b{stroke:#c2571a}figcaption{font-size:.9em;color:#444}
.key.a{color:#1f6fb4}.key.b{color:#c2571a}
)";

// Fetches the page's own address, so the query with addr stays, and swaps in the new element with
// the id live; busy keeps a slow fetch from overlapping the next. A failed fetch leaves the old
// figures in place. The text is a printf format with one %d: any other percent sign put in must be
// doubled.
const char *script = R"(
(function(){var busy=false;
function up(){if(busy)return;busy=true;
fetch(location.href,{cache:"no-store",credentials:"same-origin"})
.then(function(r){if(!r.ok)throw new Error(r.status);return r.text();})
.then(function(t){var d=new DOMParser().parseFromString(t,"text/html");
var m=d.getElementById("live"),o=document.getElementById("live");if(m&&o)o.replaceWith(m);})
.catch(function(){}).then(function(){busy=false;});}
setInterval(up,%d000);})();
)";

void page_text(std::string &o, bool addresses) {
    Snap s;
    snapshot(s, addresses, true);
    const Figures &f = figures();
    o += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<link rel=\"icon\" href=\"data:,\">"
         "<title>kxserver on " +
         html(hostname) + "</title><style>" + style + "</style></head><body>\n";
    // Everything that should refresh has to be inside this element. The script stands after it, so
    // the swap neither removes the timer nor starts a second one.
    o += "<main id=\"live\"><h1>kxserver on " + html(hostname) + "</h1>";
    o += "<p class=\"meta\">Version " + html(KX_VERSION) + ", up " + span(s.now - s.started) +
         ". <span id=\"stamp\">Figures of " + utc(s.now) + ".</span></p>";
    if (s.shutdown >= 0)
        o += "<p class=\"warn\" id=\"shutdown\">Shutdown in " + span(s.shutdown) + ".</p>";

    o += "<h2>Who is on</h2><table id=\"who\"><thead><tr><th>User-ID</th><th>Host</th>"
         "<th>Where</th>";
    if (addresses) o += "<th>Address</th>";
    o += "<th>Since</th><th>Idle</th><th>In</th><th>Out</th></tr></thead><tbody>";
    for (const WhoRow &r : s.who) {
        o += "<tr><td class=\"uid\">" + html(r.userid) + "</td><td>" + html(r.host) + "</td><td>" +
             html(r.where) + "</td>";
        // The cell must come and go with its heading above, and the colspan of the empty table
        // with both: seven columns, or eight with addresses. Users of other hosts get an empty
        // cell, since their address is not known here.
        if (addresses) o += "<td>" + html(r.here ? r.address : "") + "</td>";
        o += "<td>" + utc(r.since) + "</td>";
        if (r.here)
            o += "<td class=\"n\">" + span(r.idle) + "</td><td class=\"n\">" +
                 bytes(static_cast<double>(r.in)) + "</td><td class=\"n\">" +
                 bytes(static_cast<double>(r.out)) + "</td></tr>";
        else
            o += "<td></td><td></td><td></td></tr>";
    }
    if (s.who.empty())
        o += "<tr><td colspan=\"" + std::to_string(addresses ? 8 : 7) + "\">Nobody.</td></tr>";
    o += "</tbody></table>";
    if (!addresses)
        o += "<p class=\"meta\"><a href=\"?addr=1\">Show addresses</a> (sysop log-on).</p>";

    // Escapes the key and the value but not the id, which must be a literal. Only rows that
    // something needs to find in the page are given one.
    auto row = [&](const std::string &k, const std::string &v, const char *id = nullptr) {
        o += "<tr><th>" + html(k) + "</th><td class=\"n\"" +
             (id ? std::string(" id=\"") + id + "\"" : std::string()) + ">" + html(v) +
             "</td></tr>";
    };
    o += "<div class=\"cols\"><div><h2>Calls</h2><table id=\"calls\">";
    row("Calls now", std::to_string(s.callsnow), "calls-now");
    row("Calls today", std::to_string(s.today));
    row("Calls since start", std::to_string(s.calls), "calls-total");
    row("Users on line", std::to_string(s.online), "users-online");
    row("Logging on", std::to_string(s.logon));
    row("Telnet sessions",
        std::to_string(s.telnet) + " of " + std::to_string(s.tntmax) + " (TNTMAX)", "telnet");
    row("Channels", std::to_string(s.channels));
    row("Failed log-ons", std::to_string(f.logons_failed));
    row("Addresses blocked", std::to_string(f.addresses_blocked));
    o += "</table></div><div><h2>Refusals</h2><table id=\"refusals\">";
    for (const Refused &r : refusedby)
        row(refusalname(r.why), std::to_string(refusal_count(r.why)));
    o += "</table></div><div><h2>Charges and traffic</h2><table id=\"charges\">";
    row("Charges waiting", std::to_string(s.waiting), "charges-waiting");
    row("Charges deferred", std::to_string(f.charges_deferred));
    row("Database", s.dbfailing ? "writes failing, retried" : "ok", "database");
    row("Credits charged, time", std::to_string(f.credits_time));
    row("Credits charged, traffic", std::to_string(f.credits_traffic));
    row("Bytes in", bytes(static_cast<double>(s.in)));
    row("Bytes out", bytes(static_cast<double>(s.out)));
    row("Telnet overhead", bytes(static_cast<double>(s.overhead)));
    o += "</table></div></div>";

    auto calls = [](const Slot &x) { return static_cast<double>(x.calls); };
    auto users = [](const Slot &x) { return static_cast<double>(x.users); };
    auto in = [](const Slot &x) { return static_cast<double>(x.in); };
    auto out = [](const Slot &x) { return static_cast<double>(x.out); };
    auto echo = [](const Slot &x) {
        // Mean echo time of the step in milliseconds: the sum is in nanoseconds, hence the 1e6.
        // Steps without echoes are drawn at 0.
        return x.echoes ? static_cast<double>(x.echo_ns) / static_cast<double>(x.echoes) / 1e6
                        : 0.0;
    };
    struct Span {
        const char *key, *title;
        const Ring &ring;
    };
    // The key is the last part of each plot's id, so the same four plots appear twice on the page
    // under different ids, as in plot-calls-hour and plot-calls-day.
    for (const Span &sp : {Span{"hour", "The last hour (10 s steps)", f.hour},
                           Span{"day", "The last day (5 min steps)", f.day}}) {
        std::string k = sp.key;
        o += "<h2>" + std::string(sp.title) + "</h2><div class=\"plots\">";
        o += plot(("plot-calls-" + k).c_str(), "Calls", "a step", sp.ring, s.now,
                  {{"calls", "a", calls}});
        o += plot(("plot-users-" + k).c_str(), "Users on line", "", sp.ring, s.now,
                  {{"users", "a", users}});
        o += plot(("plot-traffic-" + k).c_str(), "Traffic", "bytes a step", sp.ring, s.now,
                  {{"in", "a", in}, {"out", "b", out}});
        o += plot(("plot-echo-" + k).c_str(), "Echo latency", "ms", sp.ring, s.now,
                  {{"echo", "a", echo}});
        o += "</div>";
    }
    o += "</main>\n<script>";
    // Must hold the whole script after formatting. snprintf cuts what does not fit, which would
    // leave a broken script on the page, so enlarge this when the script grows. With refresh_s at
    // 5 the interval becomes 5000 ms.
    char js[1024];
    snprintf(js, sizeof js, script, refresh_s);
    o += js;
    o += "</script></body></html>\n";
}

// ---- Requests ----

void count(Route r, int code) {
    figures().http[{static_cast<int>(r), code}]++;
}

void headers(evhttp_request *req, const char *type) {
    evkeyvalq *h = evhttp_request_get_output_headers(req);
    evhttp_add_header(h, "Content-Type", type);
    evhttp_add_header(h, "Cache-Control", "no-store");
    evhttp_add_header(h, "X-Content-Type-Options", "nosniff");
    evhttp_add_header(h, "Referrer-Policy", "no-referrer");
}

// Any request answered: a kept-alive connection may then idle a while.
void answered_on(evhttp_request *req) {
    if (Conn *c = connof(req)) {
        // A request turned away because its connection is over the cap or shut was not counted as
        // busy, so the count may already be 0 here and must not go below it.
        if (c->busy > 0) c->busy--;
        // Runs from the moment the answer is handed to evhttp, so the time taken to send it, the
        // pause and the headers of a next request all fall within these seconds. The next request
        // sets a new deadline.
        c->deadline = Steady::now() + std::chrono::seconds(idle_s);
    }
}

void error(evhttp_request *req, Route r, int code, const char *reason, const char *extra = nullptr,
           const char *extraval = nullptr) {
    count(r, code);
    headers(req, "text/plain; charset=utf-8");
    evkeyvalq *h = evhttp_request_get_output_headers(req);
    if (extra) evhttp_add_header(h, extra, extraval);
    if (code == 503 || code == 400) evhttp_add_header(h, "Connection", "close");
    evbuffer *b = evbuffer_new();
    // A HEAD gets no body. If no buffer could be had, the reply goes out without one rather than
    // not at all.
    if (b && evhttp_request_get_command(req) != EVHTTP_REQ_HEAD)
        evbuffer_add_printf(b, "%d %s\n", code, reason);
    // Before the reply, here and in send(): once evhttp_send_reply() has been called the request
    // belongs to evhttp and may be freed, so its connection can no longer be looked up through it.
    answered_on(req);
    evhttp_send_reply(req, code, reason, b);
    if (b) evbuffer_free(b);
}

// The WWW-Authenticate header is what makes a browser ask for a User-ID and password and repeat
// the request with them.
void unauthorized(evhttp_request *req, Route r) {
    error(req, r, 401, "Unauthorized", "WWW-Authenticate",
          "Basic realm=\"kxserver status\", charset=\"UTF-8\"");
}

const char *mimetype(Route r) {
    switch (r) {
    case Route::page: return "text/html; charset=utf-8";
    case Route::json: return "application/json";
    case Route::metrics: return "text/plain; version=0.0.4; charset=utf-8";
    case Route::other: break;
    }
    return "text/plain; charset=utf-8";
}

// Sends a built answer whole, with its length.
void send(evhttp_request *req, Route r, bool head, const std::string &body) {
    count(r, 200);
    headers(req, mimetype(r));
    // The policy allows what the page uses and no more: its inline style and script, the script's
    // fetch from the same server and the empty data: icon. Anything new on the page, such as an
    // image or a separate script, needs its source added here or the browser drops it.
    if (r == Route::page)
        evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Security-Policy",
                          "default-src 'none'; style-src 'unsafe-inline'; "
                          "script-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
                          "frame-ancestors 'none'");
    evbuffer *b = evbuffer_new();
    if (!b) {
        error(req, r, 503, "Service Unavailable");
        return;
    }
    // A HEAD gets the headers of the GET, its length included.
    if (head)
        evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Length",
                          std::to_string(body.size()).c_str());
    else
        evbuffer_add(b, body.data(), body.size());
    answered_on(req);
    evhttp_send_reply(req, 200, "OK", b);
    evbuffer_free(b);
}

// ---- /status.json a piece a turn ----
// With hundreds of users on line, writing /status.json takes longer than a
// keystroke's echo should wait.  Its figures are taken at once; the text is
// then written a piece per turn of the loop (the loop sees its sockets
// between pieces), and sent whole once written.

struct Build {
    // Must stay unanswered until the text is whole. Its connection counts as busy until then,
    // which keeps the sweep from shutting it down.
    evhttp_request *req = nullptr;
    bool addresses = false;
    int step = 0;   // the piece to write next
    size_t row = 0; // the next who row
    Snap snap;
    std::string body;
};
std::deque<Build> builds; // oldest first; one piece of the oldest a turn
Build spare;              // the last one done: its buffers keep their room
event *buildev;
constexpr size_t rowspiece = 64; // who rows written in one piece

// Writes the next piece of b: true once its text is whole.
bool piece(Build &b) {
    switch (b.step) {
    case 0:
        // Taken when the build's first turn comes, not when the request arrived, so a build that
        // waited in the queue still shows fresh figures. Later pieces use this same Snap, whatever
        // sessions do meanwhile.
        snapshot(b.snap, b.addresses, true);
        b.body.clear();
        json_head(b.body, b.snap, b.addresses);
        b.step = 1;
        return false;
    case 1:
        json_rows(b.body, b.snap, b.addresses, b.row, b.row + rowspiece);
        b.row += rowspiece;
        // With 130 users the rows take three turns, 0 to 63, 64 to 127 and 128 to 129, and six
        // turns in all with the head and the two series. With nobody on line one turn writes no
        // row and the build moves on.
        if (b.row >= b.snap.who.size()) b.step = 2;
        return false;
    case 2:
        json_hour(b.body, b.snap);
        b.step = 3;
        return false;
    default: json_day(b.body, b.snap); return true;
    }
}

void nextturn() {
    // A timer due at once: it runs after the loop has polled its sockets.
    timeval now{0, 0};
    event_add(buildev, &now);
}

void buildcb(evutil_socket_t, short, void *) {
    if (builds.empty()) return;
    Build &b = builds.front();
    // The finished build is moved to spare and taken off the queue before it is sent. Its body
    // stays valid for send(), and the next /status.json takes over the room of its strings and
    // rows.
    if (piece(b)) {
        spare = std::move(builds.front());
        builds.pop_front();
        send(spare.req, Route::json, false, spare.body);
    }
    if (!builds.empty()) nextturn();
}

// The common end of every request that may be answered. addresses must be true only for a sysop
// who has logged on, as nothing below checks it again.
void reply(evhttp_request *req, Route r, bool head, bool addresses) {
    if (r == Route::other) {
        error(req, r, 404, "Not Found");
        return;
    }
    if (r == Route::json && !head && buildev) {
        // Takes over the buffers of the last finished build; spare is then set to a fresh one,
        // since a moved-from object has no defined contents. The fields that steer piece() still
        // hold the old build's values and are set anew below.
        builds.push_back(std::move(spare));
        spare = Build{};
        Build &b = builds.back();
        b.req = req;
        b.addresses = addresses;
        b.step = 0;
        b.row = 0;
        // With more than one in the queue the timer is already set, as buildcb() sets it again
        // while any build is left.
        if (builds.size() == 1) nextturn();
        return;
    }
    // One buffer for the answers written at once: it keeps the room the
    // largest one took.
    static std::string body;
    body.clear();
    switch (r) {
    case Route::page: page_text(body, addresses); break;
    case Route::json: json_text(body, addresses); break;
    case Route::metrics: metrics_text(body); break;
    case Route::other: break;
    }
    // The body may be reused right after this, because evbuffer_add() in send() copies it.
    send(req, r, head, body);
}

// The client's address without its port, copied because the text belongs to the connection. Failed
// log-ons are counted under this string; where no address can be had it is a question mark.
std::string peerof(evhttp_request *req) {
    evhttp_connection *evcon = evhttp_request_get_connection(req);
    char *addr = nullptr;
    uint16_t p = 0;
    if (evcon) evhttp_connection_get_peer(evcon, &addr, &p);
    return addr ? addr : "?";
}

// The pointer is into a vector: adding or removing an entry makes it invalid. Do not use it after
// finish() or fail503(), which may erase the entry.
Pending *findpending(uint64_t id) {
    for (Pending &p : pending)
        if (p.id == id) return &p;
    return nullptr;
}

// Ends a log-on's check. A refusal passes here twice: the first call notes it and sets the wait,
// the second, from sweep(), finds refused set and sends the 401. An id no longer in the list is
// ignored.
void finish(uint64_t id, bool ok) {
    for (size_t i = 0; i < pending.size(); i++) {
        if (pending[i].id != id) continue;
        if (!ok && !pending[i].refused) {
            // Counted with the callers' failed log-ons from the address, and
            // answered after the same wait (the sweep answers it then).
            Pending &p = pending[i];
            wipe(p.password);
            console("STATUS PAGE", ("log-on as " + p.userid + " refused, from " + p.peer).c_str());
            int ms = guess_failed(p.peer);
            // The entry stays in the list during the wait and so keeps one of the authcap places.
            // As the sweep runs once a second, the 401 may come up to about a second after until.
            p.refused = true;
            p.until = Steady::now() + std::chrono::milliseconds(std::max(ms, 0));
            return;
        }
        // Moved out and erased before the answer is sent, so that no entry is left pointing to a
        // request that evhttp may have freed.
        Pending p = std::move(pending[i]);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        wipe(p.password);
        // Whoever passes the check gets the addresses, also when the log-on was needed only
        // because the page is bound beyond loopback and addr was not asked for.
        if (ok)
            reply(p.req, p.route, p.head, true);
        else
            unauthorized(p.req, p.route);
        return;
    }
}

// Gives up a log-on that could not be decided: the database or the hashing pool did not take it or
// failed, its time ran out, or the server stops. Unlike finish() it does not count as a failed
// guess against the address.
void fail503(uint64_t id) {
    for (size_t i = 0; i < pending.size(); i++) {
        if (pending[i].id != id) continue;
        Pending p = std::move(pending[i]);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        wipe(p.password);
        error(p.req, p.route, 503, "Service Unavailable", "Retry-After", "2");
        return;
    }
}

// Called by evhttp once a request is in. It either answers here, through error() or reply(), or
// leaves a Pending whose request is answered later by finish() or fail503().
void request(evhttp_request *req, void *) {
    Conn *c = connof(req);
    // The sweep usually deals with such a connection first, but its request may be read before
    // that. It is answered before busy is raised and counted under the path other.
    if (c && (c->over || c->shut)) {
        error(req, Route::other, 503, "Service Unavailable", "Retry-After", "2");
        return;
    }
    if (c && !c->nodelay) {
        // The last segment of a reply must not wait for the client's
        // delayed ACK (Nagle): a page would take 40 ms more.
        int one = 1, fd = bufferevent_getfd(c->bev);
        if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c->nodelay = true;
    }
    if (c) {
        c->busy++;
        // Covers the longest check and some time for the answer; answered_on() replaces it when
        // the reply goes out.
        c->deadline = Steady::now() + std::chrono::seconds(authwait_s + header_s);
    }
    evhttp_cmd_type cmd = evhttp_request_get_command(req);
    const evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
    const char *path = uri ? evhttp_uri_get_path(uri) : nullptr;
    // A missing URI or an empty path is treated as the page itself. The query is not part of the
    // path, so /?addr=1 is the page too.
    std::string_view p = path ? path : "";
    Route r = p == "/" || p.empty() ? Route::page
              : p == "/status.json" ? Route::json
              : p == "/metrics"     ? Route::metrics
                                    : Route::other;
    if (cmd != EVHTTP_REQ_GET && cmd != EVHTTP_REQ_HEAD) {
        error(req, r, 405, "Method Not Allowed", "Allow", "GET, HEAD");
        return;
    }
    if (r == Route::other) {
        error(req, r, 404, "Not Found");
        return;
    }
    bool head = cmd == EVHTTP_REQ_HEAD;
    bool addresses = false;
    if (const char *q = uri ? evhttp_uri_get_query(uri) : nullptr) {
        evkeyvalq args{}; // evhttp_parse_query_str sets it up
        if (evhttp_parse_query_str(q, &args) == 0) {
            const char *a = evhttp_find_header(&args, "addr");
            // Any value but 0 asks for addresses, so addr=0 is the same as leaving it out.
            addresses = a && strcmp(a, "0") != 0;
        }
        evhttp_clear_headers(&args);
    }
    // Bound to loopback and without addresses, the figures need no log-on and are answered at
    // once.
    if (!remote && !addresses) {
        reply(req, r, head, false);
        return;
    }
    // Addresses, or any figure off loopback: the sysop logs on.
    const char *auth = evhttp_find_header(evhttp_request_get_input_headers(req), "Authorization");
    std::string_view a = auth ? auth : "";
    std::string creds;
    // The length is checked before decoding. A User-ID of idcap bytes, the colon and a password of
    // at most pwcap - 1 come to idcap + pwcap bytes, and base64 takes 4 characters for each 3
    // bytes begun. The 6 is for the word Basic and its space.
    if (a.size() < 6 || strncasecmp(a.data(), "Basic ", 6) != 0 ||
        a.size() > 6 + 4 * ((idcap + HashJob::pwcap) / 3 + 1) || !base64(a.substr(6), creds)) {
        unauthorized(req, r);
        return;
    }
    // The first colon ends the User-ID, so a password may itself contain colons.
    size_t colon = creds.find(':');
    // Settles what needs no database: the User-ID must be 1 to idcap bytes and well formed, and
    // the password shorter than HashJob::pwcap. With no http_key set nobody can log on, whatever
    // the password.
    if (colon == std::string::npos || colon == 0 || colon > idcap ||
        !valid_userid(std::string_view(creds).substr(0, colon)) ||
        creds.size() - colon - 1 >= HashJob::pwcap || settings().http_key.empty()) {
        wipe(creds);
        unauthorized(req, r);
        return;
    }
    std::string peer = peerof(req);
    // An address blocked for failed guesses is turned away before it takes a place in pending or
    // causes any work for the accounts thread.
    if (guess_blocked(peer) > 0) {
        wipe(creds);
        error(req, r, 403, "Forbidden");
        return;
    }
    if (pending.size() >= static_cast<size_t>(authcap)) {
        wipe(creds);
        error(req, r, 503, "Service Unavailable", "Retry-After", "1");
        return;
    }
    Pending pd;
    pd.id = ++lastid;
    pd.req = req;
    pd.route = r;
    pd.head = head;
    pd.userid = creds.substr(0, colon);
    pd.password = creds.substr(colon + 1);
    pd.peer = peer;
    pd.until = Steady::now() + std::chrono::seconds(authwait_s);
    wipe(creds);
    DbAsk ask;
    ask.op = DbAsk::lookup;
    // The id goes out as the token; status_answered() finds it again in the note's charge.seq.
    ask.token = static_cast<int64_t>(pd.id);
    ask.chan = http_chan;
    ask.userid = pd.userid;
    // Listed before the question is asked, so that fail503() can find the entry if dbask() does
    // not take it. pd has been moved from by then, which is why lastid is used for the id.
    pending.push_back(std::move(pd));
    if (!dbask(std::move(ask))) fail503(lastid);
}

// Once a second, and at once for a connection beyond the cap: connections
// evhttp is done with are let go, those beyond the cap turned away, and
// those past their time shut down.
void sweep(evutil_socket_t, short, void *) {
    Steady::time_point now = Steady::now();
    for (auto it = conns.begin(); it != conns.end();) {
        Conn &c = it->second;
        // Checked first: a connection that evhttp has freed must not be written to or shut down
        // any more, only let go.
        if (freed(c.bev)) {
            auto next = std::next(it);
            release(it);
            it = next;
            continue;
        }
        if (!c.shut && c.over) {
            // A 503 of its own: evhttp has written nothing on it yet.
            static const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: "
                                       "text/plain\r\nContent-Length: 21\r\nConnection: "
                                       "close\r\nRetry-After: 2\r\n\r\n503 too many clients\n";
            int fd = bufferevent_getfd(c.bev);
            if (fd >= 0) {
                // Does not block and raises no SIGPIPE, as the client may be gone already; the
                // result does not matter because the connection is shut down next. The
                // Content-Length of 21 counts the text with its line end and must be changed
                // together with it.
                ssize_t w = ::send(fd, busy, sizeof busy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                (void)w;
            }
            shut(c);
        } else if (!c.shut && now >= c.deadline && c.busy == 0) {
            shut(c);
        }
        ++it;
    }
    // Collected first and answered afterwards, because finish() and fail503() erase from pending,
    // which would upset a loop running over it.
    std::vector<std::pair<uint64_t, bool>> due;
    for (const Pending &p : pending)
        if (now >= p.until) due.emplace_back(p.id, p.refused);
    for (auto [id, refused] : due)
        if (refused)
            finish(id, false);
        else
            fail503(id);
}

} // namespace

// Returns false only when the listener's objects cannot be made. With the page switched off or its
// port not to be had it returns true and the server runs on without it. metrics_start() comes
// first, so the figures are gathered in those cases too.
bool status_start(event_base *b) {
    const Settings &set = settings();
    evb = b;
    hostname = hostid();
    metrics_start(b);
    if (set.http_port == 0) return true;
    in_addr a{};
    inet_pton(AF_INET, set.http_bind.c_str(), &a);
    remote = (ntohl(a.s_addr) >> 24) != 127;
    http = evhttp_new(b);
    sweepev = event_new(b, -1, EV_PERSIST, sweep, nullptr);
    buildev = evtimer_new(b, buildcb, nullptr);
    if (!http || !sweepev || !buildev) {
        console("STATUS PAGE", "cannot set up the HTTP listener");
        // Frees whichever of the three were made, since status_stop() tests each, and stops the
        // metrics as well.
        status_stop();
        return false;
    }
    evhttp_set_bevcb(http, newconn, nullptr);
    evhttp_set_gencb(http, request, nullptr);
    evhttp_set_max_headers_size(http, headercap);
    evhttp_set_max_body_size(http, 0);
    evhttp_set_timeout(http, header_s);
    // Every method reaches request(), which answers 405 to all but GET and
    // HEAD; evhttp itself would say 501.
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST |
                                         EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS |
                                         EVHTTP_REQ_TRACE | EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH);
    evhttp_bound_socket *bound = evhttp_bind_socket_with_handle(
        http, set.http_bind.c_str(), static_cast<uint16_t>(set.http_port));
    std::string where = set.http_bind + ":" + std::to_string(set.http_port);
    if (!bound) {
        console("STATUS PAGE", ("cannot listen on " + where + ": " + strerror(errno) +
                                "; the server runs without it")
                                   .c_str());
        // Undone by hand and not with status_stop(), which would also stop the metrics of a server
        // that goes on running.
        evhttp_free(http);
        http = nullptr;
        event_free(sweepev);
        sweepev = nullptr;
        event_free(buildev);
        buildev = nullptr;
        return true;
    }
    timeval second{1, 0};
    event_add(sweepev, &second);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    port = set.http_port;
    // Asks the socket for the port it really has; if that fails, the port from the settings
    // stands.
    if (getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr *>(&sa), &len) ==
        0)
        port = ntohs(sa.sin_port);
    console("STATUS PAGE", ("http://" + set.http_bind + ":" + std::to_string(port) + "/" +
                            (remote ? " (log-on needed)" : ""))
                               .c_str());
    return true;
}

// The order matters: the open requests are answered while evhttp still exists, then evhttp is
// freed together with its connections, and last the references held in conns are dropped. It may
// be called when the page was not started, or only in part.
void status_stop() {
    while (!pending.empty())
        fail503(pending.front().id);
    // The answers being written are finished now, before evhttp goes.
    while (!builds.empty()) {
        // The same build stays at the front until its last piece is written, so this loop does
        // without the timer what buildcb() spreads over many turns.
        if (!piece(builds.front())) continue;
        spare = std::move(builds.front());
        builds.pop_front();
        send(spare.req, Route::json, false, spare.body);
    }
    if (buildev) event_free(buildev);
    buildev = nullptr;
    if (http) evhttp_free(http);
    http = nullptr;
    // evhttp has let go of its side by now, so these are the last references and the bufferevents
    // go with them.
    while (!conns.empty())
        release(conns.begin());
    if (sweepev) event_free(sweepev);
    sweepev = nullptr;
    port = 0;
    metrics_stop();
}

// The second step of a log-on: takes the account that the accounts thread has read and hands the
// password to the hashing pool. An answer that comes after the sweep gave up finds no entry and is
// dropped.
void status_answered(ChargeNote n) {
    uint64_t id = static_cast<uint64_t>(n.charge.seq);
    Pending *p = findpending(id);
    if (!p) return;
    if (n.res == DbResult::error) {
        if (!n.why.empty()) dberror(n.why.c_str());
        fail503(id);
        return;
    }
    auto job = std::make_unique<HashJob>();
    job->op = HashJob::check;
    job->chan = http_chan;
    job->call = id;
    // A User-ID without an account is not refused here. The job goes to the pool all the same with
    // known false, and status_checked() turns it down.
    job->known = n.res == DbResult::ok;
    job->stored = n.hash;
    p->account = n.account;
    bool fits = job->setpassword(p->password);
    // From here on the password is held by the job alone. The wipe comes before the tests below,
    // so that it is done on every way out.
    wipe(p->password);
    if (!fits) {
        finish(id, false);
        return;
    }
    if (!hashjob(std::move(job))) fail503(id);
}

// The last step of a log-on: the pool's verdict together with the account kept in the Pending
// since status_answered(). All four conditions must hold: the password matches, the account
// exists, it is not locked and it holds http_key.
void status_checked(std::unique_ptr<HashJob> job) {
    uint64_t id = job->call;
    Pending *p = findpending(id);
    if (!p) return;
    bool ok =
        job->ok && job->known && !p->account.locked && haskey(p->account.keys, settings().http_key);
    // The job, which was given the password, is destroyed before the answer is written, as nothing
    // from it is needed any more.
    job.reset();
    finish(id, ok);
}

} // namespace kx
