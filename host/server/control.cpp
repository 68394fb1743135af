// The control socket of a running kxserver and its line protocol, served on the
// event loop: one command line per connection, answered by data lines and one
// final status line, then the connection is closed.
//
// Protocol (what kxctl speaks; socat works as well):
//   request   one line of at most linecap bytes, ended by LF (CR LF taken too)
//   reply     zero or more data lines "* ...", fields separated by TAB,
//             then one of "ok[ TEXT]", "fail TEXT" (failed or not found) or
//             "usage TEXT" (the request was not understood)
//   who                     * CHAN USERID|"logging on"|"ending" ADDRESS SINCE IDLE IN OUT
//                           (SINCE seconds since the epoch, IDLE seconds)
//   kick CHAN|USERID [TEXT] ends that call (reason "kicked"), TEXT shown first
//   broadcast TEXT          TEXT to every caller
//   shutdown N|Nm|Ns|now    a clean stop after that time, with warnings
//   shutdown cancel
//   stats                   * NAME VALUE, one line per figure
//   reload                  * "changed"|"restart"|"sighup" FILE NAME, one line per
//                           setting or text that changed in the files: in effect
//                           now, only at the next start, or at the next SIGHUP (the
//                           TLS certificate); "fail" with the fault and nothing
//                           changed when a file is not right
//   bans                    * NET SCOPE KIND UNTIL MADE BY CAUSE, one line per ban or block
//                           (SCOPE calls|signup, KIND ban|block, UNTIL 0 while not lifted)
//   ban NET SECS BY [REASON]        bans NET (a.b.c.d[/N]) for SECS seconds (0: until lifted)
//   signupban NET SECS BY [REASON]  bars sign-up from NET alike
//   unban NET               lifts the bans and blocks of NET, both scopes
//   kickban SECS BY CHAN|USERID [TEXT]  bans the caller's address for SECS, then kicks
//   approve USERID          an account held for approval may log on
#include "host/server/control.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "daemon/keltntd.h"
#include "host/core/core.h"
#include "host/server/front.h"
#include "host/server/session.h"

namespace kx {
namespace {

constexpr size_t linecap = control_linecap;
constexpr int clientcap = 8;     // control connections at once
constexpr int timeout_s = 10;    // from accept to the reply's last byte, at most

// When the warnings of a pending shutdown go out, in seconds before it.
constexpr int64_t warnings[] = {3600, 1800, 900, 600, 300, 120, 60, 30, 10};

event_base *evb;
evconnlistener *lst;
std::string sockpath;
ino_t sockino;
void (*stopfn)(const char *);
// A control connection: its request and reply must be done by the deadline.
struct Client {
    bufferevent *bev = nullptr;
    event *deadline = nullptr;
    bool answering = false; // the request is read; the reply is on its way
};
std::vector<Client *> clients; // in the order they came

// ---- Figures ----
time_t started;
uint64_t calls, callstoday;
int today = -1; // year * 1000 + day of the year of callstoday

// ---- A pending shutdown ----
event *shuttimer, *duetimer; // the warnings' tick, and the stop itself
Clock::time_point shutat;
int64_t lastwarned; // the remaining seconds last told to the callers

int dayof(time_t t) {
    tm lt{};
    localtime_r(&t, &lt);
    return lt.tm_year * 1000 + lt.tm_yday;
}

// The local day is looked up once it may have changed: at the first second
// past the one it was last looked up for, or when the clock went back.
void rollday() {
    static time_t from = 1, until = 0; // [from, until) lies in day today
    time_t now = time(nullptr);
    if (now >= from && now < until) return;
    int d = dayof(now);
    if (d != today) {
        today = d;
        callstoday = 0;
    }
    tm lt{};
    localtime_r(&now, &lt);
    lt.tm_sec = lt.tm_min = lt.tm_hour = 0;
    lt.tm_mday++;
    lt.tm_isdst = -1;
    time_t next = mktime(&lt);
    from = now;
    until = next > now ? next : now + 1;
}

// Text of a request for the callers' screens, kept to what a caller could
// type into a line: the line editor leaves out every control sequence (C0,
// C1 in any encoding, malformed UTF-8).
std::string clean(std::string_view s) {
    LineEditor ed(linecap);
    std::string echo, out;
    for (char c : s) {
        unsigned char b = static_cast<unsigned char>(c);
        // Edit keys and line ends are no part of a text given whole.
        if (b >= 0x20 && b != 0x7F) ed.feed(b, echo);
    }
    ed.feed('\r', echo);
    ed.take(out);
    size_t b = out.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

std::string span(int64_t secs) {
    if (secs >= 60 && secs % 60 == 0)
        return std::to_string(secs / 60) + (secs == 60 ? " minute" : " minutes");
    return std::to_string(secs) + (secs == 1 ? " second" : " seconds");
}

bool calling(int chan) {
    const Session &s = sessions[chan];
    return s.stage != Stage::idle && s.stage != Stage::ending && !s.gone;
}

// Every caller with a session gets the text; returns how many.
int tellall(const std::string &text) {
    std::vector<int> to;
    for (int c = 0; c < nterms; c++)
        if (calling(c)) to.push_back(c);
    relay(text, to);
    return static_cast<int>(to.size());
}

// Whole seconds to go, rounded up: 0 only once the time has come.
int64_t remaining() {
    auto left = std::chrono::ceil<std::chrono::seconds>(shutat - Clock::now()).count();
    return left < 0 ? 0 : left;
}

void shutwarn(int64_t left) {
    lastwarned = left;
    tellall(say(KXSHUTIN, span(left).c_str()));
}

// The time has come: the clean stop.
void shutdue(evutil_socket_t, short, void *) {
    event_del(shuttimer);
    event_del(duetimer);
    console("SHUTDOWN", "the time set by the sysop has come");
    if (stopfn) stopfn("shutdown by the sysop: stopping");
}

// Once a second while a shutdown is pending: the warnings.
void shuttick(evutil_socket_t, short, void *) {
    int64_t left = remaining();
    // The latest mark passed since the last warning (after a stall of the
    // loop, several may have passed: only the nearest is told).
    int64_t mark = 0;
    for (int64_t w : warnings)
        if (left <= w && lastwarned > w) mark = w;
    if (mark) shutwarn(mark);
}

bool shutpending() {
    return duetimer && event_pending(duetimer, EV_TIMEOUT, nullptr);
}

// ---- Commands ----

using Reply = std::string;

void data(Reply &r, const std::string &line) {
    r += "* ";
    r += line;
    r += '\n';
}

std::string who(Reply &r) {
    Clock::time_point now = Clock::now();
    int n = 0;
    for (int c = 0; c < nterms && static_cast<size_t>(c) < core::chans.size(); c++) {
        const core::Chan &ch = core::chans[static_cast<size_t>(c)];
        const Session &s = sessions[c];
        if (ch.state == core::FREE || s.stage == Stage::idle) continue;
        auto ago = [&](Clock::time_point t) {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
        };
        std::string line = std::to_string(c) + '\t' +
                           (s.online                   ? s.account.userid
                            : s.stage == Stage::ending ? std::string("ending")
                                                       : std::string("logging on")) +
                           '\t' + s.peer + '\t' + std::to_string(s.since) + '\t' +
                           std::to_string(ago(s.lastin)) + '\t' + std::to_string(ch.tin) + '\t' +
                           std::to_string(ch.tout);
        if (sharedhosts()) line += '\t' + thishost();
        data(r, line);
        n++;
    }
    // Several hosts: the users on line at the others, with their host.
    for (const RemoteUser &u : remoteusers()) {
        data(r, "-\t" + u.userid + "\t-\t" + std::to_string(u.since) + "\t-\t-\t-\t" + u.host);
        n++;
    }
    return "ok " + std::to_string(n) + (n == 1 ? " call" : " calls");
}

// A channel with a call, or else the User-ID of a user on line (a User-ID
// may be all digits); -1 when neither.
int target(const std::string &t) {
    if (!t.empty() && t.size() < 6 && t.find_first_not_of("0123456789") == std::string::npos) {
        int c = std::stoi(t);
        if (valid(c) && connected(c)) return c;
    }
    for (int c = 0; c < nterms; c++)
        if (sessions[c].online && sessions[c].account.userid.size() == t.size() &&
            strncasecmp(sessions[c].account.userid.c_str(), t.c_str(), t.size()) == 0)
            return c;
    return -1;
}

std::string kick(const std::string &who, const std::string &text) {
    int c = target(who);
    if (c < 0 && kickout(who, text)) {
        console("KICKED BY THE SYSOP", ("User-ID: " + who + ", at another host").c_str());
        return "ok " + who + " is on line at another host: its call is ended there";
    }
    if (c < 0) return "fail no call on channel or user on line: " + who;
    Session &s = sessions[c];
    std::string d = (s.online ? "User-ID: " + s.account.userid + ", " : std::string()) +
                    "channel " + std::to_string(c) + ", from " + s.peer;
    console("KICKED BY THE SYSOP", d.c_str());
    if (s.stage == Stage::idle || s.stage == Stage::ending) {
        hangup(c);
    } else {
        std::string why = text.empty() ? std::string() : say(KXSYSMSG, text.c_str());
        end_call(c, EndReason::kicked, why + say(KXKICK));
    }
    return "ok channel " + std::to_string(c) + " ended";
}

std::string broadcast(const std::string &text) {
    if (text.empty()) return "usage broadcast TEXT";
    int n = tellall(say(KXSYSMSG, text.c_str()));
    bcastout(text);
    console("SYSOP BROADCAST", text.c_str());
    return "ok sent to " + std::to_string(n) + (n == 1 ? " caller" : " callers");
}

std::string shutdown(const std::string &when) {
    if (when == "cancel") {
        if (!shutpending()) return "fail no shutdown is pending";
        event_del(shuttimer);
        event_del(duetimer);
        console("SHUTDOWN", "cancelled by the sysop");
        tellall(say(KXSHUTCAN));
        return "ok shutdown cancelled";
    }
    int64_t secs = shutdown_seconds(when);
    if (secs < 0)
        return "usage shutdown N (minutes), Nm, Ns or now, at most 24 hours; or shutdown cancel";
    if (!shuttimer) shuttimer = event_new(evb, -1, EV_PERSIST, shuttick, nullptr);
    if (!duetimer) duetimer = evtimer_new(evb, shutdue, nullptr);
    if (!shuttimer || !duetimer) return "fail cannot set a timer";
    bool again = shutpending();
    shutat = Clock::now() + std::chrono::seconds(secs);
    timeval second{1, 0}, due{static_cast<time_t>(secs), 0};
    if (event_add(shuttimer, &second) < 0 || event_add(duetimer, &due) < 0) {
        event_del(shuttimer);
        event_del(duetimer);
        return "fail cannot set a timer";
    }
    std::string d = "in " + span(secs) + (again ? " (set again)" : "");
    console("SHUTDOWN", ("set by the sysop: " + d).c_str());
    if (secs == 0) {
        shutdue(-1, 0, nullptr);
        return "ok stopping now";
    }
    shutwarn(secs);
    return "ok shutdown " + d;
}

std::string stats(Reply &r) {
    rollday();
    int now = 0, on = 0;
    for (int c = 0; c < nterms && static_cast<size_t>(c) < core::chans.size(); c++) {
        if (core::chans[static_cast<size_t>(c)].state != core::FREE) now++;
        if (sessions[c].online) on++;
    }
    auto fig = [&](const std::string &name, const std::string &value) {
        data(r, name + '\t' + value);
    };
    fig("calls now", std::to_string(now));
    fig("logged on", std::to_string(on));
    fig("calls today", std::to_string(callstoday));
    fig("calls since start", std::to_string(calls));
    fig("running since", std::to_string(started));
    fig("Telnet sessions", std::to_string(tntdcnt()));
    fig("TNTMAX", std::to_string(core::mcvnumber("keltntd.mcv", 8, 0)));
    fig("channels", std::to_string(nterms));
    for (int i = 1; i < refusals; i++) {
        Refusal why = static_cast<Refusal>(i);
        fig(std::string("refused (") + refusalname(why) + ")", std::to_string(refusal_count(why)));
    }
    fig("shutdown", shutpending() ? "in " + std::to_string(remaining()) + " s" : "none");
    return "ok";
}

std::string reload(Reply &r) {
    std::vector<std::string> changed, restart, sighup;
    std::string err = core::reload(changed, restart, sighup);
    if (!err.empty()) {
        console("RELOAD", ("refused, nothing changed: " + err).c_str());
        return "fail " + err + "; nothing was changed";
    }
    auto names = [](const std::vector<std::string> &v) {
        std::string s;
        for (const std::string &x : v)
            s += (s.empty() ? "" : ", ") + x.substr(x.find('\t') + 1);
        return s;
    };
    for (const std::string &c : changed)
        data(r, "changed\t" + c);
    for (const std::string &c : restart)
        data(r, "restart\t" + c);
    for (const std::string &c : sighup)
        data(r, "sighup\t" + c);
    std::string d = changed.empty() ? "nothing changed" : "changed: " + names(changed);
    if (!restart.empty()) d += "; at the next start: " + names(restart);
    if (!sighup.empty()) d += "; at the next SIGHUP: " + names(sighup);
    console("RELOAD", d.c_str());
    std::string how = std::to_string(changed.size()) + " in effect now, " +
                      std::to_string(restart.size()) + " at the next start";
    if (!sighup.empty()) how += ", " + std::to_string(sighup.size()) + " at the next SIGHUP";
    if (core::confdir().empty()) how += " (the built-in configuration: start with --config DIR)";
    return "ok reloaded: " + how;
}

// ---- Bans ----

// The first word of rest, and rest after it.
std::string word(std::string &rest) {
    size_t e = rest.find(' ');
    std::string w = rest.substr(0, e);
    rest = e == std::string::npos ? std::string() : rest.substr(e + 1);
    return w;
}

std::string bans(Reply &r) {
    std::vector<Ban> all = front::list();
    for (const Ban &b : all)
        data(r, net_text(b.net) + '\t' + (b.scope == BanScope::signup ? "signup" : "calls") +
                    '\t' + (b.automatic ? "block" : "ban") + '\t' + std::to_string(b.until) +
                    '\t' + std::to_string(b.made) + '\t' + b.by + '\t' + b.cause);
    return "ok " + std::to_string(all.size()) + (all.size() == 1 ? " entry" : " entries");
}

// "ban NET SECS BY [REASON]" and "signupban ..." alike.
std::string ban(std::string rest, BanScope scope) {
    Ban b;
    std::string net = word(rest), secs = word(rest), by = word(rest);
    char *end = nullptr;
    long long n = secs.empty() ? -1 : strtoll(secs.c_str(), &end, 10);
    if (!parse_net(net, b.net) || n < 0 || (end && *end) || by.empty())
        return "usage ban NET SECS BY [REASON]: NET a.b.c.d or a.b.c.d/N, host bits clear";
    b.made = time(nullptr);
    b.until = n == 0 ? 0 : b.made + n;
    b.by = by;
    b.cause = rest;
    b.scope = scope;
    std::string err = front::ban(b);
    if (!err.empty()) return "fail " + err;
    std::string d = net_text(b.net) + (scope == BanScope::signup ? " (sign-up)" : "") + " by " +
                    by + (n ? " for " + span(n) : std::string(" until lifted")) +
                    (rest.empty() ? "" : ": " + rest);
    console("BANNED BY THE SYSOP", d.c_str());
    return "ok " + net_text(b.net) + (scope == BanScope::signup ? " barred from sign-up" : " banned");
}

std::string unban(std::string rest) {
    Net n;
    if (!parse_net(rest, n)) return "usage unban NET: a.b.c.d or a.b.c.d/N, host bits clear";
    bool a = false, b = false;
    front::unban(n, BanScope::calls, a);
    front::unban(n, BanScope::signup, b);
    if (!a && !b) return "fail no ban or block of " + net_text(n);
    console("BAN LIFTED BY THE SYSOP", net_text(n).c_str());
    return "ok " + net_text(n) + " lifted";
}

std::string kickban(std::string rest) {
    std::string secs = word(rest), by = word(rest), who = word(rest);
    char *end = nullptr;
    long long n = secs.empty() ? -1 : strtoll(secs.c_str(), &end, 10);
    if (n <= 0 || (end && *end) || by.empty() || who.empty())
        return "usage kickban SECS BY CHAN|USERID [TEXT]";
    int c = target(who);
    if (c < 0) return "fail no call on channel or user on line: " + who;
    std::string peer = sessions[c].peer.empty() ? kx::peer(c) : sessions[c].peer;
    std::string userid = sessions[c].online ? sessions[c].account.userid : std::string();
    std::string banned = ban(peer + " " + std::to_string(n) + " " + by + " kicked" +
                                 (userid.empty() ? std::string() : " (" + userid + ")") +
                                 (rest.empty() ? "" : ": " + rest),
                             BanScope::calls);
    if (banned.rfind("ok", 0) != 0) return banned;
    std::string k = kick(who, rest);
    return k + ", " + peer + " banned for " + span(n);
}

std::string run(const std::string &line) {
    size_t sp = line.find(' ');
    std::string verb = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? std::string() : clean(line.substr(sp + 1));
    Reply r;
    std::string last;
    if (verb == "who" && rest.empty()) {
        last = who(r);
    } else if (verb == "stats" && rest.empty()) {
        last = stats(r);
    } else if (verb == "kick" && !rest.empty()) {
        size_t e = rest.find(' ');
        last = kick(rest.substr(0, e), e == std::string::npos ? "" : clean(rest.substr(e + 1)));
    } else if (verb == "broadcast") {
        last = broadcast(rest);
    } else if (verb == "shutdown") {
        last = shutdown(rest);
    } else if (verb == "reload" && rest.empty()) {
        last = reload(r);
    } else if (verb == "bans" && rest.empty()) {
        last = bans(r);
    } else if (verb == "ban") {
        last = ban(rest, BanScope::calls);
    } else if (verb == "signupban") {
        last = ban(rest, BanScope::signup);
    } else if (verb == "unban") {
        last = unban(rest);
    } else if (verb == "kickban") {
        last = kickban(rest);
    } else if (verb == "approve" && !rest.empty()) {
        last = front::approve(rest) ? "ok " + rest + " approved"
                                    : "fail " + rest + " does not await approval";
        if (last.rfind("ok", 0) == 0) console("ACCOUNT APPROVED", rest.c_str());
    } else {
        last = "usage who, kick CHAN|USERID [TEXT], broadcast TEXT, shutdown N|Nm|Ns|now|cancel, "
               "stats, reload, bans, ban NET SECS BY [REASON], signupban NET SECS BY [REASON], unban NET, "
               "kickban SECS BY CHAN|USERID [TEXT]";
    }
    return r + last + '\n';
}

// ---- Connections ----

void drop(Client *c) {
    auto it = std::find(clients.begin(), clients.end(), c);
    if (it != clients.end()) clients.erase(it);
    if (c->deadline) event_free(c->deadline);
    bufferevent_free(c->bev);
    delete c;
}

// Answers a connection that is not served with one line, without waiting.
// What the peer has sent already is read first: closing a Unix socket with
// input unread resets the peer, which would lose the answer.
void turnaway(int fd, const char *text) {
    char scrap[linecap];
    ssize_t r = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    ssize_t w = ::send(fd, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)r;
    (void)w;
}

// Ends a connection before its reply, telling the client why.
void cutoff(Client *c, const char *text) {
    turnaway(bufferevent_getfd(c->bev), text);
    drop(c);
}

// The reply has left: the connection is done.
void sentcb(bufferevent *bev, void *arg) {
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) drop(static_cast<Client *>(arg));
}

void answer(Client *c, const std::string &text) {
    c->answering = true;
    bufferevent_disable(c->bev, EV_READ);
    bufferevent_setcb(
        c->bev, nullptr, sentcb,
        [](bufferevent *, short, void *arg) { drop(static_cast<Client *>(arg)); }, c);
    if (bufferevent_write(c->bev, text.data(), text.size()) < 0) drop(c);
}

const std::string toolong =
    "usage request line too long: at most " + std::to_string(linecap) + " bytes\n";

void readcb(bufferevent *bev, void *arg) {
    Client *c = static_cast<Client *>(arg);
    evbuffer *in = bufferevent_get_input(bev);
    size_t n = 0;
    char *line = evbuffer_readln(in, &n, EVBUFFER_EOL_CRLF);
    if (!line) {
        // The watermark stops reading at linecap + 2 bytes (a full line and its CR LF).
        if (evbuffer_get_length(in) >= linecap + 2) answer(c, toolong);
        return;
    }
    std::string req(line, n);
    free(line);
    answer(c, req.size() > linecap ? toolong : run(req));
}

void eventcb(bufferevent *, short, void *arg) {
    drop(static_cast<Client *>(arg));
}

void deadlinecb(evutil_socket_t, short, void *arg) {
    Client *c = static_cast<Client *>(arg);
    if (c->answering)
        drop(c); // a reply the client does not take in time
    else
        cutoff(c, "fail time-out: no whole request within 10 s\n");
}

void acceptcb(evconnlistener *, evutil_socket_t fd, sockaddr *, int, void *) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The server's own user, or root (who may act as that user anyway; under
    // a service manager's dynamic user only root can reach the data directory).
    bool got = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (!got || (cred.uid != geteuid() && cred.uid != 0)) {
        std::string d = "connection of user " + std::to_string(cred.uid) + " refused: not " +
                        std::to_string(geteuid()) + " or root";
        console("CONTROL", d.c_str());
        turnaway(fd, "fail only the server's own user may use this socket\n");
        close(fd);
        return;
    }
    if (clients.size() >= static_cast<size_t>(clientcap)) {
        // The newcomer gets a slot: the oldest still sending its request goes
        // (a reply on its way is left to finish).  Only when every slot is
        // replying is the newcomer turned away, and those end by the deadline.
        auto old = std::find_if(clients.begin(), clients.end(),
                                [](const Client *c) { return !c->answering; });
        if (old == clients.end()) {
            turnaway(fd, "fail busy: too many control connections\n");
            close(fd);
            return;
        }
        cutoff(*old, "fail dropped: a newer control connection needed the slot\n");
    }
    Client *c = new Client;
    c->bev = bufferevent_socket_new(evb, fd, BEV_OPT_CLOSE_ON_FREE);
    c->deadline = c->bev ? evtimer_new(evb, deadlinecb, c) : nullptr;
    timeval tmo{timeout_s, 0};
    if (!c->bev || !c->deadline || evtimer_add(c->deadline, &tmo) < 0) {
        if (c->bev)
            drop(c);
        else {
            close(fd);
            delete c;
        }
        return;
    }
    clients.push_back(c);
    // Reading pauses at the cap; a longer line is then answered as too long.
    bufferevent_setwatermark(c->bev, EV_READ, 0, linecap + 2);
    bufferevent_setcb(c->bev, readcb, nullptr, eventcb, c);
    bufferevent_enable(c->bev, EV_READ);
}

bool sockaddrof(const std::string &path, sockaddr_un &sa, std::string &err) {
    sa = sockaddr_un{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        err = path + ": path too long for a socket (at most " +
              std::to_string(sizeof sa.sun_path - 1) + " bytes)";
        return false;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

bool control_start(event_base *b, const std::string &datadir, void (*stop)(const char *why),
                   std::string &err) {
    evb = b;
    stopfn = stop;
    started = time(nullptr);
    rollday();
    sockpath = (datadir.empty() ? std::string(".") : datadir) + "/" + control_name;
    sockaddr_un sa;
    if (!sockaddrof(sockpath, sa, err)) return false;

    // A socket left by a server that ended without removing it goes; one that
    // answers belongs to a server that runs.
    struct stat st;
    if (lstat(sockpath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = sockpath + ": exists and is not a socket";
            return false;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            err = sockpath + ": another kxserver answers on it";
            return false;
        }
        unlink(sockpath.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("control socket: ") + strerror(errno);
        return false;
    }
    // Owner-only from the moment it exists.
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    int bind_errno = errno;
    umask(old);
    if (rc < 0 || chmod(sockpath.c_str(), S_IRUSR | S_IWUSR) < 0 || listen(fd, clientcap) < 0 ||
        stat(sockpath.c_str(), &st) < 0) {
        err = sockpath + ": " + strerror(rc < 0 ? bind_errno : errno);
        close(fd);
        if (rc == 0) unlink(sockpath.c_str());
        return false;
    }
    sockino = st.st_ino;
    lst = evconnlistener_new(b, acceptcb, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC,
                             -1, fd);
    if (!lst) {
        err = sockpath + ": cannot listen on the event loop";
        close(fd);
        unlink(sockpath.c_str());
        return false;
    }
    console("CONTROL", ("sysop commands on " + sockpath).c_str());
    return true;
}

void control_stop() {
    // A reply still on its way (to "shutdown now") gets what the socket takes.
    while (!clients.empty()) {
        Client *c = clients.back();
        bufferevent *bev = c->bev;
        evbuffer *out = bufferevent_get_output(bev);
        size_t n = evbuffer_get_length(out);
        // The bufferevent owns its output's front: copy out, write directly.
        if (n > 0) {
            const unsigned char *p = evbuffer_pullup(out, -1);
            ssize_t w = p ? ::send(bufferevent_getfd(bev), p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : 0;
            (void)w;
        }
        drop(c);
    }
    for (event **ev : {&shuttimer, &duetimer}) {
        if (*ev) event_free(*ev);
        *ev = nullptr;
    }
    if (lst) {
        evconnlistener_free(lst);
        lst = nullptr;
        // Only our own socket: another may have taken the name meanwhile.
        struct stat st;
        if (lstat(sockpath.c_str(), &st) == 0 && st.st_ino == sockino) unlink(sockpath.c_str());
    }
}

void tally_call() {
    rollday();
    calls++;
    callstoday++;
}

std::string shutdown_notice() {
    if (!shutpending()) return {};
    int64_t left = remaining();
    if (left <= 0) return {};
    // Whole minutes from two on, rounded down: never later than it will be.
    return say(KXSHUTIN, span(left >= 120 ? left / 60 * 60 : left).c_str());
}

uint64_t calls_since_start() {
    return calls;
}

uint64_t calls_today() {
    rollday();
    return callstoday;
}

int64_t started_at() {
    return started;
}

int64_t shutdown_left() {
    return shutpending() ? remaining() : -1;
}

} // namespace kx
