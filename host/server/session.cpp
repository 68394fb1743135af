// What a caller meets on a channel: the greeting, log-on and sign-up, the main
// menu, who is on line and the teleconference, with the echo of every line
// and notices that leave a half-typed line intact.
#include "host/server/session.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include <event2/event.h>

#include "host/core/core.h"
#include "host/core/kx.h"
#include "host/server/control.h"
#include "host/server/metrics.h"
#include "host/server/status.h"
#include "host/server/front.h"

namespace kx {

namespace {

// Room for one formatted text; a host text is at most this long.
constexpr size_t textcap = PRFSIZ;
// A screen line: wider prompt lines are not erased in place (they may wrap).
constexpr size_t linewidth = 79;
// Input a session keeps while its password is checked.
constexpr size_t heldcap = 1024;
// The number of the latest call: each call's session gets a new one.
uint64_t lastcall;
// The channels that entered the teleconference, ascending, so that a line
// said visits its members rather than every channel.  A channel that has left
// (its stage is no longer tele) stays until the next line said drops it.
std::vector<int> telechans;

// A line for many (a room of 250 callers) reaches relaypiece of them at
// once and the rest relaypiece per turn of the event loop, from a timer due
// at once: the loop reads its sockets between the pieces, so that a
// keystroke's echo waits for one piece (relaypiece callers, each with the
// lines waiting for it) rather than for a whole room's notices.  What waits
// is kept per caller, in the order given: a caller whose turn comes gets
// every line waiting for it in one send, so that lines said close together
// under load cost a send per caller rather than one per caller and line.
struct Line {
    std::string text;
    bool tele = false;
};
struct Waiting {
    std::shared_ptr<const Line> line;
    uint64_t call; // the call on the channel when the line was given
};
std::vector<std::vector<Waiting>> pending; // per channel, oldest first
std::deque<int> turns; // the channels with lines waiting, in the order they began to wait
size_t waiting;        // the notices still to be given
event *relayev;

void relayto(int c, uint64_t call, const std::string &text, bool tele) {
    const Session &o = sessions[c];
    if (o.call != call || o.stage == Stage::ending || (tele && o.stage != Stage::tele)) return;
    notify(c, text);
}

// The notices of a piece leave in batches of a few callers: each batch's
// sends go in one run (the sockets' bytes made first), and the first callers
// do not wait for the notices of the whole piece to be made.
class Batches {
  public:
    Batches() { core::batchbegin(); }
    ~Batches() { core::batchend(); }
    void given() {
        if (++n_ % batchsize == 0) {
            core::batchend();
            core::batchbegin();
        }
    }

  private:
    static constexpr size_t batchsize = 16;
    size_t n_ = 0;
};

// Every line waiting for the channel, now.
void givewaiting(int c) {
    size_t at = static_cast<size_t>(c);
    // Taken out first: a line relayed to c while these are given waits
    // after them.
    std::vector<Waiting> w;
    w.swap(pending[at]);
    waiting -= w.size();
    for (const Waiting &x : w)
        relayto(c, x.call, x.line->text, x.line->tele);
    w.clear();
    if (pending[at].empty()) pending[at].swap(w); // keeps the room for the next lines
}

// The lines waiting for up to n callers, from the head of the queue; true
// when some are left.  A notice never ends a call at once (a failed send
// ends it on a later turn); a line relayed while a piece runs joins the
// waiting lines of its callers, or the queue's end.
bool relaysome(size_t n) {
    {
        Batches b;
        while (n > 0 && !turns.empty()) {
            int c = turns.front();
            turns.pop_front();
            // A channel given its lines out of turn (its call ended) may still
            // stand in the queue, once or more: only its first place counts.
            if (pending[static_cast<size_t>(c)].empty()) continue;
            givewaiting(c);
            b.given();
            n--;
        }
    }
    if (waiting == 0) turns.clear();
    return waiting > 0;
}

void relaycb(evutil_socket_t, short, void *);

// The rest of the queue on the next turns; at once without an event loop,
// and once the server stops (the loop runs no more turns, and the timer is
// let go with it: the leaving lines of the calls a stop ends come here).
void relaysoon() {
    if (stopping) {
        relaysome(SIZE_MAX);
        return;
    }
    if (!relayev && core::base) relayev = evtimer_new(core::base, relaycb, nullptr);
    if (!relayev) {
        relaysome(SIZE_MAX);
        return;
    }
    if (!evtimer_pending(relayev, nullptr)) {
        timeval now{0, 0};
        evtimer_add(relayev, &now);
    }
}

void relaycb(evutil_socket_t, short, void *) {
    if (relaysome(relaypiece)) relaysoon();
}

// Blanks off both ends; every line typed goes through here.
std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ')
        b++;
    while (e > b && s[e - 1] == ' ')
        e--;
    return s.substr(b, e - b);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The visible part of a prompt's last line: what is on the screen after it.
std::string lastline(const std::string &text) {
    size_t nl = text.rfind('\n');
    std::string tail = nl == std::string::npos ? text : text.substr(nl + 1);
    std::string out;
    for (char c : tail)
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    return out;
}

void wipe(std::string &s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

int pwmin() {
    setmbk(hostblk());
    int n = numopt(KXPWMIN, 6, 64);
    rstmbk();
    return n;
}

int minutes(Clock::time_point since, Clock::time_point now) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(now - since).count());
}

// ---- Guessing ----

// Failed log-ons and sign-up probes of one address.  A block they lead to
// lives in the front door's table of bans (front.h), not here.
struct Guesses {
    Clock::time_point first; // the window began
    int count = 0;           // failures in the window
};
// Addresses counted at most; beyond, those whose window is over go first,
// then the one whose window began first.
constexpr size_t guesscap = 4096;
// The longest wait after a failure, in seconds: 1, 2, 4, 8, then 16.
constexpr int waitmax = 16;
std::unordered_map<std::string, Guesses> guesses;

void forgetold(Clock::time_point now) {
    auto window = std::chrono::seconds(settings().guess_window);
    for (auto it = guesses.begin(); it != guesses.end();)
        if (now - it->second.first >= window)
            it = guesses.erase(it);
        else
            ++it;
    if (guesses.size() < guesscap) return;
    auto oldest = guesses.begin();
    for (auto it = guesses.begin(); it != guesses.end(); ++it)
        if (it->second.first < oldest->second.first) oldest = it;
    guesses.erase(oldest);
}

int blockedfor(const std::string &peer) {
    return front::blockedfor(peer);
}

// A failed log-on or a sign-up probe from the caller's address is counted:
// the wait before the answer in milliseconds, or -1 when the address is
// blocked from now on.
int failedfrom(const std::string &peer) {
    const Settings &set = settings();
    Clock::time_point now = Clock::now();
    if (guesses.size() >= guesscap && !guesses.count(peer)) forgetold(now);
    Guesses &g = guesses[peer];
    if (g.count == 0 || now - g.first >= std::chrono::seconds(set.guess_window)) {
        g.first = now;
        g.count = 0;
    }
    g.count++;
    if (set.guess_limit > 0 && g.count >= set.guess_limit) {
        front::autoblock(peer, set.guess_block,
                         std::to_string(g.count) + " failed log-ons within " +
                             std::to_string(set.guess_window) + " s");
        g.count = 0;
        return -1;
    }
    int ms = 1000 * std::min(1 << std::min(g.count - 1, 30), waitmax);
    front::penalize(peer, front::Pen::failed);
    // The penalties may have blocked the address just now.
    return blockedfor(peer) > 0 ? -1 : ms;
}

int failed(int chan) {
    Session &s = sessions[chan];
    s.strikes++;
    const std::string peer = s.peer; // the session may be reset meanwhile
    return failedfrom(peer);
}

void refuseblocked(int chan, int secs) {
    if (secs <= 0) secs = settings().guess_block;
    end_call(chan, EndReason::refused, say(KXBLOCKED, minutes_text((secs + 59) / 60).c_str()),
             Refusal::blocked);
}

// The session waits ms milliseconds with its input held, then shows text
// and goes on to stage next with its prompt, or ends the call (end).
void pause(int chan, int ms, std::string text, Stage next, int entry, bool end) {
    Session &s = sessions[chan];
    s.waittext = std::move(text);
    s.waitstage = next;
    s.waitprompt = entry;
    s.waitend = end;
    s.stage = Stage::waiting;
    s.prompting = false;
    if (!later(chan, ms)) waited(chan, s.call); // no timer: no wait
}

// Names only the sysop may give.
bool reserved(std::string_view id) {
    return iequals(id, "Sysop") || haskey(settings().reserved_ids, id);
}

// ---- Log-on and sign-up ----

void onuserid(int chan, std::string_view line) {
    Session &s = sessions[chan];
    std::string_view id = trim(line);
    if (id.empty()) {
        prompt(chan, KXUIDP);
    } else if (iequals(id, "NEW")) {
        if (settings().signup == "closed") {
            send(chan, say(KXNOSIGN));
            prompt(chan, KXUIDP);
        } else if (front::signup_barred(s.peer)) {
            send(chan, say(KXNOSIGNADDR));
            prompt(chan, KXUIDP);
        } else {
            s.stage = Stage::newid;
            prompt(chan, KXNEWIDP);
        }
    } else if (!valid_userid(id)) {
        send(chan, say(KXBADID));
        prompt(chan, KXUIDP);
    } else {
        s.typed.assign(id);
        s.stage = Stage::password;
        prompt(chan, KXPWP, true);
    }
}

// Back to the User-ID prompt after a failure of the system, not the caller.
void syserror(int chan) {
    sessions[chan].stage = Stage::userid;
    send(chan, say(KXSYSERR));
    prompt(chan, KXUIDP);
}

// Hands the password to a worker; the session waits in Stage::checking until
// checked().  False when no worker can take it now.
bool hashlater(int chan, HashJob::Op op, const std::string &pw, std::string stored = {},
               bool known = false) {
    static_assert(LineEditor::pwmax < HashJob::pwcap, "a typed password fits a job");
    Session &s = sessions[chan];
    std::unique_ptr<HashJob> job = std::make_unique<HashJob>();
    job->op = op;
    job->chan = chan;
    job->call = s.call;
    job->known = known;
    job->stored = std::move(stored);
    if (!job->setpassword(pw) || !hashjob(std::move(job))) {
        std::string d = "password checks are queued to the limit; channel " + std::to_string(chan) +
                        ", from " + s.peer;
        console("LOG-ON BUSY", d.c_str());
        return false;
    }
    s.stage = Stage::checking;
    return true;
}

void onchecked(int chan, bool known, bool match);

// A cancelled password prompt: back to the User-ID, nothing counted.
void cancelled(int chan) {
    sessions[chan].stage = Stage::userid;
    send(chan, say(KXCANCEL));
    prompt(chan, KXUIDP);
}

// Asks the accounts thread; the session waits in Stage::checking, its input
// held, until answered() hands the answer to step.  False when the thread
// cannot take it now.
bool askdb(int chan, DbAsk a, Stage step) {
    Session &s = sessions[chan];
    a.chan = chan;
    a.token = static_cast<int64_t>(s.call);
    if (!dbask(std::move(a))) {
        console("LOG-ON BUSY", ("the accounts thread is queued to the limit; channel " +
                                std::to_string(chan) + ", from " + s.peer)
                                   .c_str());
        return false;
    }
    s.asked = step;
    s.stage = Stage::checking;
    return true;
}

// The password waits (wiped afterwards) while the account and its hash (the
// dummy hash for an unknown User-ID) are read.
void onpassword(int chan, const std::string &pw, unsigned flags) {
    Session &s = sessions[chan];
    if (flags & LineEditor::CANCELLED) {
        cancelled(chan);
        return;
    }
    if (int secs = blockedfor(s.peer)) {
        refuseblocked(chan, secs);
        return;
    }
    DbAsk a;
    a.op = DbAsk::lookup;
    a.userid = s.typed;
    // Longer than any password can be: wrong, whatever it begins with.
    s.pwcut = (flags & LineEditor::CUT) != 0;
    if (s.pwheld.capacity() < HashJob::pwcap) s.pwheld.reserve(HashJob::pwcap);
    if (!s.pwcut) s.pwheld.assign(pw, 0, std::min(pw.size(), HashJob::pwcap - 1));
    if (!askdb(chan, std::move(a), Stage::password)) {
        wipe(s.pwheld);
        syserror(chan);
    }
}

void onlookedup(int chan, ChargeNote &n) {
    Session &s = sessions[chan];
    s.stage = Stage::password;
    if (n.res == DbResult::error) {
        wipe(s.pwheld);
        dberror(n.why.c_str());
        syserror(chan);
        return;
    }
    s.looked = n.account;
    if (s.pwcut) {
        s.pwcut = false;
        onchecked(chan, n.res == DbResult::ok, false);
        return;
    }
    bool ok = hashlater(chan, HashJob::check, s.pwheld, std::move(n.hash), n.res == DbResult::ok);
    wipe(s.pwheld);
    if (!ok) syserror(chan);
}

// The password check of a log-on is done.
void onchecked(int chan, bool known, bool match) {
    Session &s = sessions[chan];
    Account a = s.looked;
    s.looked = Account{};
    DbResult r = !known ? DbResult::notfound : !match ? DbResult::denied : DbResult::ok;
    if (r == DbResult::ok) {
        if (logon(chan, a)) loggedon(chan);
        return;
    }
    // Only a User-ID that exists is named: one that does not may be a
    // password typed at the wrong prompt.  The console may hold the line
    // back under its rate limit; the audit log keeps every one.
    std::string detail = r == DbResult::denied ? "User-ID: " + s.typed + ", from " + s.peer
                                               : "Unknown User-ID, from " + s.peer;
    note("LOG-ON FAILED", detail);
    count_logon_failed();
    s.failures++;
    int ms = failed(chan);
    if (ms < 0) {
        refuseblocked(chan, blockedfor(sessions[chan].peer));
        return;
    }
    bool last = s.failures >= std::max(1, settings().logon_attempts);
    pause(chan, ms, say(last ? KXMANY : KXBADLON), Stage::userid, KXUIDP, last);
}

void onnewidknown(int chan, const ChargeNote &n);

void onnewid(int chan, std::string_view line) {
    Session &s = sessions[chan];
    std::string_view id = trim(line);
    if (id.empty()) {
        s.stage = Stage::userid;
        prompt(chan, KXUIDP);
        return;
    }
    if (!valid_userid(id)) {
        send(chan, say(KXBADID));
        prompt(chan, KXNEWIDP);
        return;
    }
    if (int secs = blockedfor(s.peer)) {
        refuseblocked(chan, secs);
        return;
    }
    s.typed.assign(id);
    if (iequals(id, "NEW") || reserved(id)) {
        ChargeNote taken;
        onnewidknown(chan, taken);
        return;
    }
    DbAsk a;
    a.op = DbAsk::lookup;
    a.userid = s.typed;
    if (!askdb(chan, std::move(a), Stage::newid)) {
        s.stage = Stage::newid;
        ChargeNote failed;
        failed.res = DbResult::error;
        onnewidknown(chan, failed);
    }
}

// Whether the User-ID chosen at sign-up is taken (res ok) or free (notfound).
void onnewidknown(int chan, const ChargeNote &n) {
    Session &s = sessions[chan];
    s.stage = Stage::newid;
    if (n.res == DbResult::error) {
        if (!n.why.empty()) dberror(n.why.c_str());
        send(chan, say(KXSYSERR));
        s.stage = Stage::userid;
        prompt(chan, KXUIDP);
        return;
    }
    if (n.res == DbResult::ok) {
        // Whether a User-ID exists is worth as much to a guesser as a failed
        // log-on: it is counted and slowed alike.
        int ms = failed(chan);
        if (ms < 0)
            refuseblocked(chan, blockedfor(sessions[chan].peer));
        else
            pause(chan, ms, say(KXTAKEN, s.typed.c_str()), Stage::newid, KXNEWIDP, false);
        return;
    }
    s.stage = Stage::newpw;
    prompt(chan, KXNEWPWP, true, pwmin());
}

void onnewpw(int chan, const std::string &pw, unsigned flags) {
    Session &s = sessions[chan];
    if (flags & LineEditor::CANCELLED) {
        cancelled(chan);
        return;
    }
    if (flags & LineEditor::CUT) {
        send(chan, say(KXPWLONG, static_cast<int>(LineEditor::pwmax)));
        prompt(chan, KXNEWPWP, true, pwmin());
        return;
    }
    if (pw.empty()) { // gives up the sign-up
        s.stage = Stage::userid;
        prompt(chan, KXUIDP);
        return;
    }
    int min = pwmin();
    if (pw.size() < static_cast<size_t>(min)) {
        send(chan, say(KXPWSHORT, min));
        prompt(chan, KXNEWPWP, true, min);
        return;
    }
    s.newpw = pw;
    s.stage = Stage::newpw2;
    prompt(chan, KXNEWPW2, true);
}

void onnewpw2(int chan, const std::string &pw, unsigned flags) {
    Session &s = sessions[chan];
    bool same = pw == s.newpw && !(flags & LineEditor::CUT);
    wipe(s.newpw);
    if (flags & LineEditor::CANCELLED) {
        cancelled(chan);
        return;
    }
    if (!same) {
        send(chan, say(KXPWDIFF));
        s.stage = Stage::newpw;
        prompt(chan, KXNEWPWP, true, pwmin());
        return;
    }
    if (!hashlater(chan, HashJob::make, pw)) {
        send(chan, say(KXSYSERR));
        s.stage = Stage::newpw;
        prompt(chan, KXNEWPWP, true, pwmin());
    }
}

// The hash of a new user's password is made (or failed: ok false); the
// accounts thread stores the account.
void onhashed(int chan, bool ok, const std::string &hash) {
    Session &s = sessions[chan];
    const Settings &set = settings();
    if (!ok) {
        dberror("cannot make a password hash");
        syserror(chan);
        return;
    }
    DbAsk a;
    a.op = DbAsk::create;
    a.userid = s.typed;
    a.hash = hash;
    a.keys = set.new_keys;
    a.credits = set.new_credits;
    a.now = time(nullptr);
    if (!askdb(chan, std::move(a), Stage::newpw2)) syserror(chan);
}

void oncreated(int chan, const ChargeNote &n) {
    Session &s = sessions[chan];
    DbResult r = n.res;
    const Account &a = n.account;
    if (r == DbResult::exists) { // taken since it was chosen
        send(chan, say(KXTAKEN, s.typed.c_str()));
        s.stage = Stage::newid;
        prompt(chan, KXNEWIDP);
        return;
    }
    if (r != DbResult::ok) {
        dberror(n.why.empty() ? "the new account cannot be read" : n.why.c_str());
        syserror(chan);
        return;
    }
    std::string detail = "User-ID: " + a.userid + ", from " + s.peer;
    // The audit log has the first balance, which the account's charges follow.
    std::string opened = "ACCOUNT CREATED: " + a.userid + " by sign-up from " + s.peer + ", " +
                         std::to_string(a.credits) + " credits";
    core::auditline(opened.c_str());
    if (settings().signup == "approval") {
        front::hold(a.userid);
        detail += "; awaits approval (kxctl approve " + a.userid + ")";
        console("NEW USER", detail.c_str());
        end_call(chan, EndReason::refused, say(KXHELD, a.userid.c_str()), Refusal::pending);
        return;
    }
    console("NEW USER", detail.c_str());
    send(chan, say(KXSIGNED, a.userid.c_str()));
    if (logon(chan, a)) loggedon(chan);
}

// ---- On line ----

// Fixed texts as ready bytes: a prompt is shown after every line typed, and
// a W listing names where each user is; such a text changes only with its
// entry's wording (a reload may change that), so each is formatted once and
// kept with the wording it came from.
struct ReadyPrompt {
    int entry = 0, arg = 0;
    uint64_t gen = 0; // the texts' generation it was last found current in
    std::string fmt;  // the wording it was formatted from
    std::string text; // what is sent
    std::string last; // its last line, as on the screen after it
};
constexpr size_t readycap = 24;
ReadyPrompt ready[readycap];
size_t readynext;

const ReadyPrompt &readyprompt(int entry, int arg) {
    // Within one generation of the texts a kept one is current as it is;
    // after a reload its wording is looked at again.
    uint64_t gen = textgen();
    static size_t hit; // the one found last: a prompt comes after every line
    if (ready[hit].gen == gen && ready[hit].entry == entry && ready[hit].arg == arg)
        return ready[hit];
    for (size_t i = 0; i < readycap; i++)
        if (ready[i].gen == gen && ready[i].entry == entry && ready[i].arg == arg) {
            hit = i;
            return ready[i];
        }
    const char *fmt = text(hostblk(), entry);
    for (ReadyPrompt &r : ready)
        if (r.entry == entry && r.arg == arg && fmt && r.fmt == fmt) {
            r.gen = gen;
            return r;
        }
    ReadyPrompt &r = ready[readynext];
    readynext = (readynext + 1) % readycap;
    r.entry = entry;
    r.arg = arg;
    r.gen = gen;
    r.fmt = fmt ? fmt : "";
    r.text = say(entry, arg);
    r.last = lastline(r.text);
    // Without wording (no entry) nothing is kept: the next call looks again.
    if (!fmt) {
        r.entry = 0;
        r.gen = 0;
    }
    return r;
}

// A user's line of the W listing, formatted again only when something it
// shows changes: the call and log-on (User-ID, channel, peer), the minutes
// on line, where the user is, or the form (with addresses or without).
struct WhoLine {
    uint64_t call = 0;
    Clock::time_point logon;
    int mins = -1;
    Clock::time_point until; // mins stands until then
    const char *fmt = nullptr;
    bool tele = false;
    bool listed = false; // in the listing kept by who()
    std::string text;
};
std::vector<WhoLine> wholines;

// One buffer for the whole listing and one look at the clock for all users.
// Everyone sees who is on, where and for how long; channels and addresses
// only holders of who_addr_key.
// Several hosts: every user with the host it is on; holders of who_addr_key
// see this host's callers with their channels and addresses as on one box.
void whoall(int chan, bool all) {
    std::string out = say(all ? KXWHOHDS : KXWHOHDH);
    const std::string tele = say(KXWTELE), menu = say(KXWMENU);
    Clock::time_point now = Clock::now();
    for (int c = 0; c < nterms; c++) {
        const Session &o = sessions[c];
        if (!o.online) continue;
        const char *where = o.stage == Stage::tele ? tele.c_str() : menu.c_str();
        int mins = minutes(o.logon, now);
        out += all ? say(KXWHOLNS, o.account.userid.c_str(), where, mins, c, o.peer.c_str())
                   : say(KXWHOLNH, o.account.userid.c_str(), where, mins, thishost().c_str());
    }
    int64_t t = time(nullptr);
    for (const RemoteUser &u : remoteusers()) {
        int mins = static_cast<int>(std::max<int64_t>(0, (t - u.since) / 60));
        out += say(KXWHOLNH, u.userid.c_str(), u.tele ? tele.c_str() : menu.c_str(), mins,
                   u.host.c_str());
    }
    send(chan, out);
}

void who(int chan) {
    bool all = haskey(sessions[chan].account.keys, settings().who_addr_key);
    if (sharedhosts()) {
        whoall(chan, all);
        return;
    }
    // The listing is kept from call to call, and sent again as it is while
    // nothing it shows has changed: the same users on the same calls, in the
    // same places, no minute turned over, the same form and wording.
    static std::string out;
    static struct {
        bool all = false;
        const char *fmt = nullptr;
        uint64_t gen = 0;
        Clock::time_point until;
    } kept;
    const char *fmt = text(hostblk(), all ? KXWHOLNS : KXWHOLN);
    Clock::time_point now = Clock::now();
    wholines.resize(static_cast<size_t>(std::max(nterms, 0)));
    bool same = kept.gen == textgen() && kept.all == all && kept.fmt == fmt && now < kept.until;
    for (int c = 0; same && c < nterms; c++) {
        const Session &o = sessions[c];
        const WhoLine &w = wholines[static_cast<size_t>(c)];
        if (o.online != w.listed || (o.online && (w.call != o.call || w.logon != o.logon ||
                                                  w.tele != (o.stage == Stage::tele))))
            same = false;
    }
    if (same) {
        send(chan, out);
        return;
    }
    out.clear();
    out += readyprompt(all ? KXWHOHDS : KXWHOHD, 0).text;
    const std::string &tele = readyprompt(KXWTELE, 0).text, &menu = readyprompt(KXWMENU, 0).text;
    kept = {all, fmt, textgen(), Clock::time_point::max()};
    char line[textcap];
    for (int c = 0; c < nterms; c++) {
        const Session &o = sessions[c];
        WhoLine &w = wholines[static_cast<size_t>(c)];
        w.listed = fmt && o.online;
        if (!w.listed) continue;
        bool oncall = w.call == o.call && w.logon == o.logon;
        int mins = oncall && now < w.until ? w.mins : minutes(o.logon, now);
        bool intele = o.stage == Stage::tele;
        if (!oncall || w.mins != mins || w.fmt != fmt || w.tele != intele) {
            const char *where = intele ? tele.c_str() : menu.c_str();
            int n = all ? snprintf(line, sizeof line, fmt, o.account.userid.c_str(), where, mins, c,
                                   o.peer.c_str())
                        : snprintf(line, sizeof line, fmt, o.account.userid.c_str(), where, mins);
            w.text.assign(line, n > 0 ? std::min(static_cast<size_t>(n), sizeof line - 1) : 0);
            w.call = o.call;
            w.logon = o.logon;
            w.mins = mins;
            w.until = o.logon + std::chrono::minutes(mins + 1);
            w.fmt = fmt;
            w.tele = intele;
        }
        kept.until = std::min(kept.until, w.until);
        out += w.text;
    }
    send(chan, out);
}

// The teleconference's own list: the channels, like the W list's, only to
// holders of who_addr_key.
void telewho(int chan, bool entering) {
    bool all = haskey(sessions[chan].account.keys, settings().who_addr_key);
    std::string out;
    int others = 0;
    for (int c = 0; c < nterms; c++) {
        const Session &o = sessions[c];
        if (o.stage != Stage::tele || (entering && c == chan)) continue;
        out += all ? say(KXTWHOLS, o.account.userid.c_str(), c)
                   : say(KXTWHOLN, o.account.userid.c_str());
        others++;
    }
    for (const RemoteUser &u : remoteusers()) {
        if (!u.tele) continue;
        out += say(KXTWHOLH, u.userid.c_str(), u.host.c_str());
        others++;
    }
    send(chan, others ? say(KXTWHOHD) + out : say(KXALONE));
}

// Whether the channel of telechans is (still) in the teleconference.
bool attele(int c) {
    return c < nterms && sessions[c].stage == Stage::tele;
}

// Whether anyone but chan is in the teleconference to hear a line: a line
// that nobody receives is not built at all.  With several hosts, members at
// the others may hear it.
bool audience(int chan) {
    if (sharedhosts()) return true;
    bool stale = false;
    for (int c : telechans) {
        if (!attele(c))
            stale = true;
        else if (c != chan)
            return true;
    }
    if (stale) std::erase_if(telechans, [](int c) { return !attele(c); });
    return false;
}

// Every other user in the teleconference gets the text.
void totele(int chan, const std::string &text) {
    std::erase_if(telechans, [](int c) { return !attele(c); });
    static std::vector<int> to;
    to.clear();
    for (int c : telechans)
        if (c != chan) to.push_back(c);
    relay(text, to, true);
    teleout(chan, text);
}

void enter(int chan) {
    Session &s = sessions[chan];
    send(chan, say(KXTELIN));
    telewho(chan, true);
    s.stage = Stage::tele;
    teleplace(chan, true);
    auto at = std::lower_bound(telechans.begin(), telechans.end(), chan);
    if (at == telechans.end() || *at != chan) telechans.insert(at, chan);
    totele(chan, say(KXJOINED, s.account.userid.c_str()));
    prompt(chan, KXTELP);
}

void onmenu(int chan, std::string_view line) {
    std::string_view t = trim(line);
    int c = t.size() == 1 ? std::toupper(static_cast<unsigned char>(t[0])) : t.empty() ? 0 : -1;
    switch (c) {
    case 0: prompt(chan, KXMENUP); break;
    case 'T': enter(chan); break;
    case 'W':
        who(chan);
        prompt(chan, KXMENUP);
        break;
    case 'X': end_call(chan, EndReason::logoff, std::string()); break;
    case '?':
    case 'H':
        send(chan, say(KXHELP));
        prompt(chan, KXMENUP);
        break;
    default:
        send(chan, say(KXBADSEL));
        prompt(chan, KXMENUP);
        break;
    }
}

// /msg NAME text: a line for one user on line, wherever they are.
void privately(int chan, std::string_view args) {
    size_t sp = args.find(' ');
    std::string name(args.substr(0, sp));
    std::string_view text =
        sp == std::string_view::npos ? std::string_view() : trim(args.substr(sp));
    if (name.empty() || text.empty()) {
        send(chan, say(KXMSGUSE));
        return;
    }
    for (int c = 0; c < nterms; c++) {
        const Session &o = sessions[c];
        if (!o.online || !iequals(o.account.userid, name)) continue;
        relay(say(KXPRIV, sessions[chan].account.userid.c_str(), std::string(text).c_str()), {c});
        send(chan, say(KXPRIVOK, o.account.userid.c_str()));
        return;
    }
    for (const RemoteUser &u : remoteusers()) {
        if (!iequals(u.userid, name)) continue;
        if (msgout(chan, u.userid,
                   say(KXPRIV, sessions[chan].account.userid.c_str(), std::string(text).c_str())))
            send(chan, say(KXPRIVOK, u.userid.c_str()));
        else
            send(chan, say(KXSYSERR));
        return;
    }
    send(chan, say(KXNOUSER, name.c_str()));
}

void ontele(int chan, const std::string &line) {
    Session &s = sessions[chan];
    std::string_view t = trim(line);
    if (iequals(t, "X")) {
        leave(chan);
        menu(chan);
        return;
    }
    if (!t.empty() && t[0] == '/') {
        // A command: never broadcast, whether known or not.
        size_t sp = t.find(' ');
        std::string_view word = t.substr(0, sp);
        std::string_view rest =
            sp == std::string_view::npos ? std::string_view() : trim(t.substr(sp));
        if (iequals(word, "/who"))
            telewho(chan, false);
        else if (iequals(word, "/help") || word == "/?")
            send(chan, say(KXTHELP));
        else if (iequals(word, "/me")) {
            if (rest.empty())
                send(chan, say(KXMEUSE));
            else if (audience(chan))
                totele(chan, say(KXACTS, s.account.userid.c_str(), std::string(rest).c_str()));
        } else if (iequals(word, "/msg"))
            privately(chan, rest);
        else
            send(chan, say(KXTBADCMD, std::string(word).c_str()));
    } else if (!t.empty() && audience(chan)) {
        totele(chan, say(KXSAYS, s.account.userid.c_str(), std::string(t).c_str()));
    }
    prompt(chan, KXTELP);
}

void dispatch(int chan, std::string &line, unsigned flags) {
    Session &s = sessions[chan];
    if (!s.online && !trim(line).empty()) s.lines++;
    switch (s.stage) {
    case Stage::userid: onuserid(chan, line); break;
    case Stage::password: onpassword(chan, line, flags); break;
    case Stage::newid: onnewid(chan, line); break;
    case Stage::newpw: onnewpw(chan, line, flags); break;
    case Stage::newpw2: onnewpw2(chan, line, flags); break;
    case Stage::menu: onmenu(chan, line); break;
    case Stage::tele: ontele(chan, line); break;
    case Stage::idle:
    case Stage::checking:
    case Stage::waiting:
    case Stage::ending: break;
    }
}

// Input waits in the channel (or in held) while a check or a delay runs.
bool paused(Stage st) {
    return st == Stage::checking || st == Stage::waiting;
}

bool taking(Stage st) {
    return st != Stage::idle && !paused(st) && st != Stage::ending;
}

// Keeps input that comes while a check runs, to be taken once it is done.
// server_input takes nothing from the channel meanwhile, so this holds at
// most the rest of one read; the cap only guards the bound.
void hold(Session &s, const char *p, size_t n) {
    if (n == 0) return;
    // One allocation: a password typed ahead leaves no copy in freed memory.
    if (s.held.capacity() < heldcap) s.held.reserve(heldcap);
    s.held.append(p, std::min(n, heldcap - std::min(heldcap, s.held.size())));
}

// After a check: the input held meanwhile, then what waits on the channel.
void resume(int chan) {
    Session &s = sessions[chan];
    if (!taking(s.stage)) return;
    std::string held;
    held.swap(s.held);
    typed(chan, held.data(), held.size());
    wipe(held);
    if (!taking(s.stage)) return;
    current(chan);
    server_input(chan);
}

} // namespace

std::string say(int entry, ...) {
    const char *fmt = text(hostblk(), entry);
    if (!fmt) return std::string();
    char buf[textcap];
    va_list ap;
    va_start(ap, entry);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

void send(int chan, const std::string &text) {
    if (!valid(chan) || sessions[chan].gone || text.empty()) return;
    output(chan, text);
}

void notify(int chan, const std::string &text, bool again) {
    if (!valid(chan)) return;
    Session &s = sessions[chan];
    if (s.stage == Stage::idle || s.gone) return;
    if (!s.prompting) {
        send(chan, text);
        return;
    }
    size_t width = s.prompt.size() + s.ed.shownsize();
    bool back = width < linewidth;
    size_t total = (back ? 3 * width : 2) + text.size() + (again ? width : 0);
    // Built in a buffer kept from call to call, which only grows: a line
    // said reaches every member through here.
    static std::string out;
    if (out.size() < total) out.resize(total);
    char *w = out.data();
    if (back) {
        // Back over the prompt and the partial line, blanks over them, and
        // back again, with backspaces: every client shows those, while a CR
        // alone leaves in text mode as CR NUL, at which some stop printing.
        w = std::fill_n(w, width, '\b');
        w = std::fill_n(w, width, ' ');
        w = std::fill_n(w, width, '\b');
    } else {
        *w++ = '\r';
        *w++ = '\n';
    }
    w = std::copy(text.begin(), text.end(), w);
    if (again) {
        w = std::copy(s.prompt.begin(), s.prompt.end(), w);
        w = s.ed.copyshown(w);
    } else {
        s.prompting = false;
    }
    output(chan, out.data(), static_cast<size_t>(w - out.data()));
}

size_t relaypiece = 128;

void relay(const std::string &text, const std::vector<int> &to, bool tele) {
    if (pending.size() < sessions.size()) pending.resize(sessions.size());
    size_t cap = relaybacklog * relaypiece;
    while (waiting > 0 && waiting + to.size() > cap)
        relaysome(1);
    size_t from = 0;
    if (waiting == 0) {
        {
            Batches b;
            for (; from < to.size() && from < relaypiece; from++) {
                int c = to[from];
                if (!valid(c)) continue;
                relayto(c, sessions[c].call, text, tele);
                b.given();
            }
        }
        if (from == to.size()) return;
    }
    auto line = std::make_shared<const Line>(Line{text, tele});
    for (; from < to.size(); from++) {
        int c = to[from];
        if (!valid(c)) continue;
        std::vector<Waiting> &w = pending[static_cast<size_t>(c)];
        if (w.empty()) turns.push_back(c);
        w.push_back({line, sessions[c].call});
        waiting++;
    }
    if (waiting > 0) relaysoon();
}

size_t relaywaiting() {
    return waiting;
}

void relayfor(int chan) {
    if (!valid(chan) || static_cast<size_t>(chan) >= pending.size()) return;
    givewaiting(chan);
}

void relayall() {
    relaysome(SIZE_MAX);
    if (relayev) event_free(relayev);
    relayev = nullptr;
}

void prompt(int chan, int entry, bool hidden, int arg) {
    Session &s = sessions[chan];
    const ReadyPrompt &r = readyprompt(entry, arg);
    s.ed.wipe();
    s.ed.hide(hidden);
    s.prompt = r.last;
    s.prompting = true;
    send(chan, r.text);
}

void begin(int chan) {
    Session &s = sessions[chan];
    s.stage = Stage::userid;
    s.call = ++lastcall;
    s.connected = s.lastin = Clock::now();
    s.since = time(nullptr);
    s.peer = peer(chan);
    s.ed.setcap(static_cast<size_t>(settings().line_limit));
    users[chan].usrstt = STTLOGON;
    if (int secs = blockedfor(s.peer)) {
        refuseblocked(chan, secs);
        return;
    }
    send(chan, say(KXGREET));
    prompt(chan, KXUIDP);
}

void typed(int chan, const char *p, size_t n) {
    if (!valid(chan)) return;
    Session &s = sessions[chan];
    if (paused(s.stage)) hold(s, p, n);
    if (!taking(s.stage)) return;
    s.lastin = Clock::now();
    s.idlewarned = false;
    // The echo is built straight into the channel's output queue (aside, and
    // dropped, when the call takes no output).
    std::string aside, line;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n && taking(s.stage);) {
        std::string *q = s.gone ? nullptr : output_queue(chan);
        std::string &echo = q ? *q : aside;
        size_t before = echo.size();
        // A whole line typed ahead goes in one step; else plain printable
        // runs go in one block and the byte after takes the per-byte path.
        unsigned flags = 0;
        bool ended = false, hidden = false;
        if (size_t k = s.ed.whole(u + i, n - i, echo, line, flags)) {
            i += k;
            ended = true;
        } else {
            i += s.ed.run(u + i, n - i, echo);
            if (i < n && s.ed.feed(u[i++], echo)) {
                ended = true;
                hidden = s.ed.hidden();
                flags = s.ed.take(line);
            }
        }
        if (q)
            queued_more(chan, before);
        else
            aside.clear();
        if (!ended) continue;
        s.prompting = false;
        if ((flags & LineEditor::CUT) && !hidden)
            send(chan, say(KXCUT, static_cast<int>(s.ed.cap())));
        dispatch(chan, line, flags);
        wipe(line);
        if (paused(s.stage)) hold(s, p + i, n - i);
    }
}

void loggedon(int chan) {
    send(chan, shutdown_notice());
    menu(chan);
}

void menu(int chan) {
    Session &s = sessions[chan];
    s.stage = Stage::menu;
    send(chan, say(KXMENU));
    prompt(chan, KXMENUP);
}

void leave(int chan) {
    Session &s = sessions[chan];
    if (s.stage != Stage::tele) return;
    s.stage = Stage::menu;
    teleplace(chan, false);
    totele(chan, say(KXLEFT, s.account.userid.c_str()));
}

void endcall(int chan) {
    Session &s = sessions[chan];
    s.stage = Stage::ending;
    s.prompting = false;
    forget(s);
    users[chan].usrstt = STTENDING;
    hangup(chan);
}

void checked(std::unique_ptr<HashJob> job) {
    if (job->chan == http_chan) {
        status_checked(std::move(job));
        return;
    }
    int chan = job->chan;
    if (!valid(chan)) return;
    Session &s = sessions[chan];
    // The call that asked may be over (or ending, or timed out), and the
    // channel may hold a new call by now.
    if (s.call != job->call || s.stage != Stage::checking || s.gone || !connected(chan)) return;
    current(chan);
    if (job->op == HashJob::check)
        onchecked(chan, job->known, job->ok);
    else
        onhashed(chan, job->ok, job->hash);
    job.reset();
    resume(chan);
}

void waited(int chan, uint64_t call) {
    if (!valid(chan)) return;
    Session &s = sessions[chan];
    if (s.call != call || s.stage != Stage::waiting || s.gone || !connected(chan)) return;
    current(chan);
    std::string text;
    text.swap(s.waittext);
    if (s.waitend) {
        end_call(chan, EndReason::refused, text, Refusal::failures);
        return;
    }
    send(chan, text);
    s.stage = s.waitstage;
    prompt(chan, s.waitprompt);
    resume(chan);
}

void forget_guesses() {
    guesses.clear();
}

int recent_failures(const std::string &peer) {
    auto it = guesses.find(peer);
    if (it == guesses.end()) return 0;
    bool current = Clock::now() - it->second.first < std::chrono::seconds(settings().guess_window);
    return current ? it->second.count : 0;
}

void answered(ChargeNote n) {
    int chan = n.chan;
    if (!valid(chan)) return;
    Session &s = sessions[chan];
    if (s.call != static_cast<uint64_t>(n.charge.seq) || s.stage != Stage::checking ||
        s.asked == Stage::idle || s.gone || !connected(chan))
        return;
    Stage step = s.asked;
    s.asked = Stage::idle;
    current(chan);
    if (step == Stage::password)
        onlookedup(chan, n);
    else if (step == Stage::newid)
        onnewidknown(chan, n);
    else
        oncreated(chan, n);
    resume(chan);
}

void forget(Session &s) {
    s.ed.reset();
    wipe(s.newpw);
    wipe(s.held);
    wipe(s.pwheld);
}

int guess_failed(const std::string &peer) {
    return failedfrom(peer);
}

int guess_blocked(const std::string &peer) {
    return blockedfor(peer);
}

} // namespace kx
