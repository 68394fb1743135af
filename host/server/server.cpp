// The host server: its variables, user and account records, the module table
// and the hook vectors with the host's own routines; log-on and log-off
// through the vectors, credits, time-outs and the orderly stop.
//
// Marks: the TCP/IP service stamps each accepted call's tcprec.mark with
// nextmark(); log-on sets usrmrk to a later nextmark(), and log-off (after the
// hdlrlg vector has run) and channel reset set it back to 0.  So mark < usrmrk,
// compared unsigned, holds exactly while a user who logged on during the
// call is on line, and the Telnet module charges traffic only then.
//
// Charges: every credit change goes to the accounts thread (dbthread.h), is
// journaled there and stored when the database takes it.  A user is shown
// only a stored balance: the welcome and the goodbye wait for the thread to
// read it once the user's charges are stored (or for a bound).  No database
// call runs on the event loop.  The audit line of a charge is written when it is stored, and
// names the charge by its number, so that audit and database agree.
//
// usrstt (UsrStt in session.h): 0 no call, 1 log-on in progress, 2 on line,
// 3 the host is ending the call, -3 the Telnet module refused the caller.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include <event2/event.h>

#include "host/core/core.h"
#include "host/core/kx.h"
#include "host/server/control.h"
#include "host/server/dbthread.h"
#include "host/server/metrics.h"
#include "host/server/front.h"
#include "host/server/session.h"
#include "host/server/store/postgres.h"
#include "host/server/status.h"

namespace kx {
namespace {

int hostrst();
int hosthup();
int hostlon();
int hostdec();
int hostvln();
int hostlgf();

// The host's own record heads the module table; its routine at offset 48
// runs when a channel's caller hangs up.
modrec hostmod = {"kxserver", {}, hosthup};
modrec *modtab[2] = {&hostmod, nullptr};

} // namespace
} // namespace kx

extern "C" {
int nterms;
int usrnum;
usrrec *usrptr;
accrec *usaptr;
int decusn;
usrrec *decusp;
int deccst;
modrec **module = kx::modtab;
hookrou hdlrst = kx::hostrst;
hookrou hdlrlg = kx::hostlgf;
hookrou loncdi = kx::hostlon;
hookrou decusr = kx::hostdec;
hookrou vallon = kx::hostvln;
}

namespace kx {

std::vector<Session> sessions;
std::vector<usrrec> users;
std::vector<accrec> accrecs;
AnyStore accounts;
HashPool hashes;
bool stopping;

namespace {

constexpr int maxchans = 10000;
// Minutes of credits one tick catches up on after a stall; the rest follow.
constexpr int catchup = 5;
// Password hashes run on these threads, about 45 ms each, so that the event
// loop never waits for one.
constexpr int hashthreads = 2;
// Hashes asked for and not yet done, at most: about 1.5 s of work for the
// threads.  Each session asks for one at a time, so this bounds a burst of
// log-ons from many channels; beyond it callers are asked to try again.
constexpr size_t hashqueue = 64;
// Charges and touches that may wait for the accounts thread to take them.
constexpr size_t dbqueue = 4096;
// How long a log-on or a goodbye waits for the user's charges to be stored,
// and how long the stop waits for them all.
constexpr auto chargewait = std::chrono::seconds(15);
constexpr auto stopwait = std::chrono::seconds(6);

DbThread dbt;
int64_t nextseq = 1;

// Several hosts: the bus to the others, who is on line there, and whether
// the database is out of reach (told once on the console, until it is back).
PgBus bus;
bool shared;
std::string myhost;
std::vector<RemoteUser> remote;
Clock::time_point remote_at;
bool dbdown;
bool serving; // server_start() is done, server_stop() not begun

// Several hosts: the console hears once that the shared database fails,
// whichever thread finds it first and however many calls and charges it
// holds up, and once that it answers again.
void dbtrouble(const std::string &why) {
    if (!dbdown)
        console("DATABASE UNREACHABLE",
                (why + "; log-ons wait for it, users on line and this host's "
                       "teleconference go on, charges wait in the journal")
                    .c_str());
    dbdown = true;
}

void dbback() {
    if (dbdown) console("DATABASE REACHED", "the shared database answers again");
    dbdown = false;
}

// How many of a user's charges are not yet stored, by User-ID in lower case.
struct Owed {
    int unstored = 0;
};
std::map<std::string, Owed> owed;

// A log-on or a goodbye waiting for the user's charges to be stored.
struct Wait {
    int chan;
    uint64_t call;
    Clock::time_point until;
    bool logon;
    Account account; // log-on: the account; goodbye: as it was at log-off
    int64_t token = 0;  // goodbye: the balance asked of the accounts thread
    bool asked = false; // goodbye: asked yet (not while charges overflow)
};
std::vector<Wait> waits;
int64_t lasttoken;

bool logon_now(int chan, const Account &a);

bool askbalance(const Wait &w) {
    DbAsk a;
    a.op = DbAsk::balance;
    a.token = w.token;
    a.userid = w.account.userid;
    // A log-on on several hosts claims the User-ID in the same step.
    a.claim = shared && w.logon;
    a.chan = w.chan;
    a.now = time(nullptr);
    return dbt.ask(std::move(a));
}

// A log-on that claimed the User-ID and did not complete gives it back.
void unclaim(const Wait &w) {
    if (!shared || !w.logon || !valid(w.chan)) return;
    const Session &s = sessions[w.chan];
    if (s.online && s.call == w.call) return;
    dbt.release(w.account.userid, w.chan);
}

std::deque<Charge> overflow;  // charges the thread's queue could not take yet
std::set<int64_t> deferred;   // charges whose first write failed
std::vector<std::pair<int64_t, std::string>> unaudited; // audit lines to write again
std::string auditpath;

// tfcchg's charge, held until the settlement's audit text (audtcptfc right
// after it) is known.
bool holding;
int heldchan = -1;
Charge held;

const Entry entries[] = {
    {KXGREET, "KXGREET", 't', "", 0, 0},       {KXUIDP, "KXUIDP", 't', "", 0, 0},
    {KXPWP, "KXPWP", 't', "", 0, 0},           {KXBADLON, "KXBADLON", 't', "", 0, 0},
    {KXMANY, "KXMANY", 't', "", 0, 0},         {KXNEWIDP, "KXNEWIDP", 't', "", 0, 0},
    {KXBADID, "KXBADID", 't', "", 0, 0},       {KXTAKEN, "KXTAKEN", 't', "s", 0, 0},
    {KXNEWPWP, "KXNEWPWP", 't', "d", 0, 0},    {KXNEWPW2, "KXNEWPW2", 't', "", 0, 0},
    {KXPWSHORT, "KXPWSHORT", 't', "d", 0, 0},  {KXPWDIFF, "KXPWDIFF", 't', "", 0, 0},
    {KXWELCOME, "KXWELCOME", 't', "ss", 0, 0}, {KXMENU, "KXMENU", 't', "", 0, 0},
    {KXMENUP, "KXMENUP", 't', "", 0, 0},       {KXHELP, "KXHELP", 't', "", 0, 0},
    {KXBADSEL, "KXBADSEL", 't', "", 0, 0},     {KXWHOHD, "KXWHOHD", 't', "", 0, 0},
    {KXWHOLN, "KXWHOLN", 't', "ssd", 0, 0},   {KXTELIN, "KXTELIN", 't', "", 0, 0},
    {KXTELP, "KXTELP", 't', "", 0, 0},         {KXJOINED, "KXJOINED", 't', "s", 0, 0},
    {KXLEFT, "KXLEFT", 't', "s", 0, 0},        {KXSAYS, "KXSAYS", 't', "ss", 0, 0},
    {KXTWHOHD, "KXTWHOHD", 't', "", 0, 0},     {KXTWHOLN, "KXTWHOLN", 't', "s", 0, 0},
    {KXALONE, "KXALONE", 't', "", 0, 0},       {KXBYE, "KXBYE", 't', "ss", 0, 0},
    {KXNOCRED, "KXNOCRED", 't', "", 0, 0},     {KXCREDOUT, "KXCREDOUT", 't', "", 0, 0},
    {KXLONTMO, "KXLONTMO", 't', "", 0, 0},     {KXIDLTMO, "KXIDLTMO", 't', "", 0, 0},
    {KXSHUT, "KXSHUT", 't', "", 0, 0},         {KXREFUSED, "KXREFUSED", 't', "", 0, 0},
    {KXSIGNED, "KXSIGNED", 't', "s", 0, 0},    {KXSYSERR, "KXSYSERR", 't', "", 0, 0},
    {KXTWICE, "KXTWICE", 't', "s", 0, 0},      {KXPWMIN, "KXPWMIN", 'n', "", 6, 64},
    {KXSYSMSG, "KXSYSMSG", 't', "s", 0, 0},    {KXKICK, "KXKICK", 't', "", 0, 0},
    {KXSHUTIN, "KXSHUTIN", 't', "s", 0, 0},    {KXSHUTCAN, "KXSHUTCAN", 't', "", 0, 0},
    {KXLOCKED, "KXLOCKED", 't', "", 0, 0},
    {KXBYEWAIT, "KXBYEWAIT", 't', "s", 0, 0},   {KXBYEDEBT, "KXBYEDEBT", 't', "ss", 0, 0},
    {KXWHOHDH, "KXWHOHDH", 't', "", 0, 0},     {KXWHOLNH, "KXWHOLNH", 't', "ssds", 0, 0},
    {KXTWHOLH, "KXTWHOLH", 't', "ss", 0, 0},
    {KXPWLONG, "KXPWLONG", 't', "d", 0, 0},    {KXCANCEL, "KXCANCEL", 't', "", 0, 0},
    {KXCUT, "KXCUT", 't', "d", 0, 0},          {KXBLOCKED, "KXBLOCKED", 't', "s", 0, 0},
    {KXWHOHDS, "KXWHOHDS", 't', "", 0, 0},     {KXWHOLNS, "KXWHOLNS", 't', "ssdds", 0, 0},
    {KXWTELE, "KXWTELE", 't', "", 0, 0},       {KXWMENU, "KXWMENU", 't', "", 0, 0},
    {KXTHELP, "KXTHELP", 't', "", 0, 0},       {KXTBADCMD, "KXTBADCMD", 't', "s", 0, 0},
    {KXACTS, "KXACTS", 't', "ss", 0, 0},       {KXPRIV, "KXPRIV", 't', "ss", 0, 0},
    {KXPRIVOK, "KXPRIVOK", 't', "s", 0, 0},    {KXNOUSER, "KXNOUSER", 't', "s", 0, 0},
    {KXMSGUSE, "KXMSGUSE", 't', "", 0, 0},     {KXIDLWARN, "KXIDLWARN", 't', "", 0, 0},
    {KXCREDWARN, "KXCREDWARN", 't', "", 0, 0}, {KXTWHOLS, "KXTWHOLS", 't', "sd", 0, 0},
    {KXMEUSE, "KXMEUSE", 't', "", 0, 0},       {KXROOM, "KXROOM", 't', "", 0, 0},
    {KXUIDTMO, "KXUIDTMO", 't', "", 0, 0},     {KXNOSIGN, "KXNOSIGN", 't', "", 0, 0},
    {KXHELD, "KXHELD", 't', "s", 0, 0},        {KXPENDING, "KXPENDING", 't', "", 0, 0},
    {KXNOSIGNADDR, "KXNOSIGNADDR", 't', "", 0, 0},
};

std::string lower(std::string_view id) {
    std::string k(id);
    for (char &c : k)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

// Who and where, as an audit line begins.
std::string auditwho(int chan) {
    const Session &s = sessions[chan];
    return "channel " + std::to_string(chan) + ", " + s.account.userid + ", from " + s.peer + ": ";
}

// The core's event base exists only once the channels are set up, after
// server_start: the accounts thread joins its loop at the first need.
void attach() {
    if (!dbt.attached() && core::base) dbt.attach(core::base);
    static bool busattached;
    if (shared && !busattached && core::base) busattached = bus.attach(core::base);
}

void submit(const Charge &c) {
    owed[lower(c.userid)].unstored++;
    attach();
    if (!overflow.empty() || !dbt.charge(c)) overflow.push_back(c);
}

void flushheld() {
    if (!holding) return;
    holding = false;
    submit(held);
    held = Charge{};
}

// A charge of cost credits to the user on line on chan, for what; nothing is
// written for a charge of 0.
Charge make(int chan, int64_t cost, const char *what) {
    Charge c;
    c.delta =
        cost == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -cost;
    c.seq = nextseq++;
    c.userid = sessions[chan].account.userid;
    c.made = time(nullptr);
    c.text = auditwho(chan) + what;
    return c;
}

void charge(int chan, int64_t cost) {
    if (!sessions[chan].online) return;
    sessions[chan].lastcost = cost;
    if (cost == 0) return;
    count_credits(false, cost);
    submit(make(chan, cost, "TIME ON LINE"));
}

// One minute's credits through the decusr vector.  Each user is charged a
// minute after log-on and every minute after that.
void deduct(int chan) {
    current(chan);
    decusn = chan;
    decusp = usrptr;
    deccst = settings().credits_per_minute;
    if (decusr) decusr();
}

// One timer per channel for the delays of log-on, made at first use: the
// core's event base exists only after server_start.
std::vector<event *> timers;
std::vector<uint64_t> timercall; // the call each timer is for

void timercb(evutil_socket_t, short, void *arg) {
    int chan = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    if (valid(chan)) waited(chan, timercall[static_cast<size_t>(chan)]);
}

void droptimers() {
    for (event *&e : timers) {
        if (e) event_free(e);
        e = nullptr;
    }
}

// About how long until the credits of the user on line run out: the call ends
// at the deduction that takes the balance to 0 or below.  The last minute's
// deduction (surcharge included) tells the cost; before the first, the setting.
Clock::duration creditsleft(const Session &s, Clock::time_point now) {
    const Settings &set = settings();
    int64_t cost = s.lastcost > 0 ? s.lastcost : set.credits_per_minute;
    if (cost <= 0) return Clock::duration::max();
    // Minutes left, rounded up, without the sum that rounding up would take.
    int64_t left = s.account.credits <= 0
                       ? 1
                       : s.account.credits / cost + (s.account.credits % cost != 0 ? 1 : 0);
    auto minute = std::chrono::seconds(set.charge_interval);
    auto first = s.charged + minute - now;
    if (left - 1 > 1000000) return Clock::duration::max();
    return first + minute * (left - 1);
}

// Who and where, for console lines.
std::string detail(int chan) {
    const Session &s = sessions[chan];
    std::string d = s.known ? "User-ID: " + s.account.userid + ", " : std::string();
    return d + "channel " + std::to_string(chan) + ", from " + s.peer;
}

// ---- The host's own routines in the vectors ----

// Channel reset: the user record and the account record start empty.
int hostrst() {
    if (!valid(usrnum)) return 0;
    users[usrnum] = usrrec{};
    accrecs[usrnum] = accrec{};
    return 0;
}

// Hang-up: nothing more is sent to the caller.
int hosthup() {
    if (valid(usrnum)) sessions[usrnum].gone = true;
    return 0;
}

// Log-on completed: the time of it is kept with the account.
int hostlon() {
    if (!valid(usrnum) || !sessions[usrnum].online) return 0;
    if (!dbt.touch(sessions[usrnum].account.userid, time(nullptr)))
        dberror("the accounts thread cannot take the time of a log-on");
    front::seen(sessions[usrnum].account.userid, sessions[usrnum].peer);
    return 1;
}

// Credit deduction: deccst from the account of channel decusn.
int hostdec() {
    if (decusp) decusp->deccnt = static_cast<int32_t>(static_cast<uint32_t>(decusp->deccnt) + 1);
    if (!valid(decusn)) return 0;
    charge(decusn, deccst);
    return 1;
}

// Why the host's own validation refused the last log-on; a refusal the
// module makes before it is "denied".
Refusal vlnwhy = Refusal::denied;

// Log-on validation: a locked account, or one without credits, cannot log on.
int hostvln() {
    if (!valid(usrnum) || !sessions[usrnum].known) return 0;
    if (front::held(sessions[usrnum].account.userid)) {
        setmbk(hostblk());
        prfmsg(KXPENDING);
        rstmbk();
        vlnwhy = Refusal::pending;
        return 0;
    }
    if (sessions[usrnum].account.locked) {
        setmbk(hostblk());
        prfmsg(KXLOCKED);
        rstmbk();
        vlnwhy = Refusal::locked;
        return 0;
    }
    if (sessions[usrnum].account.credits <= 0) {
        setmbk(hostblk());
        prfmsg(KXNOCRED);
        rstmbk();
        vlnwhy = Refusal::nocredits;
        return 0;
    }
    return 1;
}

// Log-off: the console line, after the traffic is settled.
int hostlgf() {
    if (!valid(usrnum) || !sessions[usrnum].online) return 0;
    flushheld(); // the settlement the Telnet module has just made
    const Session &s = sessions[usrnum];
    int64_t left = s.account.credits;
    std::string d = detail(usrnum) + ", " +
                    (left < 0 ? "in debt by " + credits_text(-left) : credits_text(left) + " left");
    auto o = owed.find(lower(s.account.userid));
    if (o != owed.end() && o->second.unstored > 0)
        d += "; " + std::to_string(o->second.unstored) + " charge(s) not yet stored";
    console("USER LOGOFF", d.c_str());
    return 0;
}

// The charges whose final audit line (stored, stored before a restart, or
// not stored) the audit log holds, as read at the first need after a start:
// a charge stored before a kill may or may not have its line.  A "deferred"
// line is no such line: the charge may have been stored after it, unaudited.
std::set<int64_t> auditedseqs;
bool auditread;

bool audited_before(int64_t seq) {
    if (!auditread) {
        auditread = true;
        std::ifstream f(auditpath, std::ios::binary | std::ios::ate);
        std::string text;
        if (f) {
            // The journal keeps a charge only until its line is written, so
            // its line is near the end.
            std::streamoff size = f.tellg();
            std::streamoff from = std::max<std::streamoff>(0, size - (8 << 20));
            f.seekg(from);
            text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        static const std::string head = "[charge #";
        for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
            const char *p = text.data() + at + head.size(), *end = text.data() + text.size();
            int64_t n = 0;
            auto r = std::from_chars(p, end, n);
            if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':') continue;
            size_t tail = text.find(" credits", static_cast<size_t>(r.ptr - text.data()));
            if (tail == std::string::npos) continue;
            if (text.compare(tail + 8, 10, " deferred:") != 0) auditedseqs.insert(n);
        }
    }
    return auditedseqs.count(seq) != 0;
}

// An audit line that cannot be written (a full disk) is written again at
// each tick, in order; seq, when not 0, is the charge it stores.
void writeaudit(int64_t seq, const std::string &line) {
    if (unaudited.empty() && core::auditline(line.c_str())) {
        if (seq) dbt.audited(seq);
        return;
    }
    unaudited.emplace_back(seq, line);
}

void resumeinput(int chan) {
    Session &s = sessions[chan];
    auto taking = [&] {
        return s.stage != Stage::idle && s.stage != Stage::checking && s.stage != Stage::ending;
    };
    if (!taking()) return;
    std::string in;
    in.swap(s.held);
    typed(chan, in.data(), in.size());
    std::fill(in.begin(), in.end(), '\0');
    if (taking()) {
        current(chan);
        server_input(chan);
    }
}

// A wait is over: the user's charges are stored, or (late) the bound has
// passed first.
void endwait(const Wait &w, bool late, int64_t balance = 0) {
    if (!valid(w.chan)) return;
    Session &s = sessions[w.chan];
    if (s.call != w.call || s.gone || (w.logon && s.stage != Stage::checking)) {
        unclaim(w);
        return;
    }
    if (w.logon) {
        if (late) {
            console("LOG-ON DEFERRED", (w.account.userid + ": no stored balance to show yet, " +
                                        "channel " + std::to_string(w.chan) + ", from " + s.peer)
                                           .c_str());
            s.stage = Stage::userid;
            send(w.chan, say(KXSYSERR));
            prompt(w.chan, KXUIDP);
        } else {
            Account a = w.account;
            a.credits = balance;
            s.stage = Stage::userid;
            if (logon_now(w.chan, a)) loggedon(w.chan);
        }
        unclaim(w);
        resumeinput(w.chan);
        return;
    }
    if (late)
        send(w.chan, say(KXBYEWAIT, w.account.userid.c_str()));
    else
        send(w.chan, balance < 0 ? say(KXBYEDEBT, w.account.userid.c_str(),
                                       credits_text(-balance).c_str())
                                 : say(KXBYE, w.account.userid.c_str(),
                                       credits_text(balance).c_str()));
    endcall(w.chan);
}

// Ends every wait whose bound has passed.
void release() {
    Clock::time_point now = Clock::now();
    std::vector<Wait> over;
    for (size_t i = 0; i < waits.size();) {
        bool done = now >= waits[i].until;
        if (done) {
            over.push_back(std::move(waits[i]));
            waits.erase(waits.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            i++;
        }
    }
    for (const Wait &w : over)
        endwait(w, true);
}

// The charge has been dealt with (stored or lost): a user on line whose
// balance is used up is logged off.
void settled(const Charge &c, bool stored, int64_t balance) {
    std::string k = lower(c.userid);
    Owed &o = owed[k];
    if (o.unstored > 0) o.unstored--;
    for (int chan = 0; stored && chan < nterms; chan++) {
        Session &s = sessions[chan];
        if (!s.online || lower(s.account.userid) != k) continue;
        s.account.credits = balance;
        if (balance <= 0 && s.stage != Stage::ending) {
            console("CREDITS USED UP", detail(chan).c_str());
            end_call(chan, EndReason::nocredits, say(KXCREDOUT));
        }
    }
    if (o.unstored <= 0) owed.erase(k);
}

void noted(ChargeNote n) {
    const Charge &c = n.charge;
    std::string tag = "[charge #" + std::to_string(c.seq) + ": " + std::to_string(c.delta) +
                      " credits";
    std::string who = c.userid + ": charge #" + std::to_string(c.seq) + " of " +
                      std::to_string(c.delta) + " credits";
    switch (n.kind) {
    case ChargeNote::stored: {
        std::string late;
        if (deferred.erase(c.seq)) {
            std::string secs = std::to_string(std::max<int64_t>(0, time(nullptr) - c.made));
            late = ", stored " + secs + " s late";
            if (shared)
                dbback();
            else
                console("CHARGE STORED", (who + " stored, " + secs + " s late, balance " +
                                          std::to_string(n.balance))
                                             .c_str());
        }
        writeaudit(c.seq, c.text + " " + tag + ", balance " + std::to_string(n.balance) + late +
                              "]");
        // balance - delta, both below 0, cannot overflow.
        if (n.balance < 0 && c.delta < 0 && n.balance - c.delta >= 0)
            console("ACCOUNT IN DEBT",
                    (c.userid + ": balance " + std::to_string(n.balance) + " after charge #" +
                     std::to_string(c.seq) + "; log-on refused until credits are added")
                        .c_str());
        settled(c, true, n.balance);
        break;
    }
    case ChargeNote::deferred: {
        deferred.insert(c.seq);
        count_deferred();
        std::string kept =
            n.journaled ? "kept in the journal" : "NOT in the journal, kept in memory";
        if (shared)
            dbtrouble(n.why);
        else
            console("CHARGE DEFERRED", (who + " not stored (" + n.why + "); " + kept).c_str());
        writeaudit(0, c.text + " " + tag + " deferred: " + n.why + "]");
        break;
    }
    case ChargeNote::lost:
        console("CHARGE LOST", (who + " cannot be stored: " + n.why).c_str());
        writeaudit(c.seq, c.text + " " + tag + " not stored: " + n.why + "]");
        deferred.erase(c.seq);
        settled(c, false, 0);
        break;
    case ChargeNote::recovered:
        if (!audited_before(c.seq))
            writeaudit(c.seq, c.text + " " + tag + ", stored before a restart]");
        else
            dbt.audited(c.seq);
        break;
    case ChargeNote::answer:
        if (n.chan == http_chan) {
            status_answered(std::move(n));
            break;
        }
        if (n.op != DbAsk::balance) {
            answered(std::move(n));
            break;
        }
        for (size_t i = 0; i < waits.size(); i++) {
            if (waits[i].token != c.seq) continue;
            Wait w = std::move(waits[i]);
            waits.erase(waits.begin() + static_cast<std::ptrdiff_t>(i));
            if (n.res == DbResult::exists && w.logon) {
                // On line at another host (n.why names it).
                Session &s = sessions[w.chan];
                if (s.call == w.call && !s.gone && s.stage == Stage::checking) {
                    send(w.chan, say(KXTWICE, w.account.userid.c_str()));
                    s.stage = Stage::userid;
                    prompt(w.chan, KXUIDP);
                    resumeinput(w.chan);
                }
                break;
            }
            if (n.res == DbResult::error) dberror(n.why.c_str());
            // A log-on of an account gone meanwhile, or unreadable, goes no further.
            bool late = w.logon && n.res != DbResult::ok;
            endwait(w, late, n.res == DbResult::ok ? n.balance : w.account.credits);
            break;
        }
        break;
    case ChargeNote::journal:
        note("JOURNAL", n.why);
        break;
    case ChargeNote::trouble:
        if (c.seq)
            console("CHARGE LOST", (who + ": " + n.why).c_str());
        else
            console("ACCOUNTS", n.why.c_str());
        break;
    }
}

// The line of another host, for the callers here.
void busline(const BusLine &l) {
    std::vector<int> to;
    if (l.kind == "tele") {
        for (int c = 0; c < nterms; c++)
            if (sessions[c].stage == Stage::tele) to.push_back(c);
        relay(l.body, to, true);
    } else if (l.kind == "msg") {
        for (int c = 0; c < nterms; c++)
            if (sessions[c].online && strcasecmp(sessions[c].account.userid.c_str(),
                                                 l.target.c_str()) == 0)
                to.push_back(c);
        relay(l.body, to);
    } else if (l.kind == "bcast") {
        for (int c = 0; c < nterms; c++) {
            const Session &o = sessions[c];
            if (o.stage != Stage::idle && o.stage != Stage::ending && !o.gone) to.push_back(c);
        }
        relay(say(KXSYSMSG, l.body.c_str()), to);
        console("SYSOP BROADCAST", (l.body + " (from host " + l.host + ")").c_str());
    } else if (l.kind == "kick") {
        for (int c = 0; c < nterms; c++) {
            Session &s = sessions[c];
            if (!s.online || strcasecmp(s.account.userid.c_str(), l.target.c_str()) != 0)
                continue;
            console("KICKED BY THE SYSOP", (detail(c) + " (from host " + l.host + ")").c_str());
            std::string why = l.body.empty() ? std::string() : say(KXSYSMSG, l.body.c_str());
            end_call(c, EndReason::kicked, why + say(KXKICK));
        }
    }
}

void busnoted(BusNote n) {
    switch (n.kind) {
    case BusNote::users:
        remote = std::move(n.who);
        remote_at = Clock::now();
        break;
    case BusNote::lines:
        for (const BusLine &l : n.got) busline(l);
        break;
    case BusNote::lapsed: {
        // This host did not renew its lease in time (frozen, or cut off):
        // a user another host has taken meanwhile is on line there now.
        std::set<std::string> held(n.held.begin(), n.held.end());
        for (int c = 0; c < nterms; c++) {
            Session &s = sessions[c];
            if (!s.online || held.count(lower(s.account.userid))) continue;
            console("ON LINE ELSEWHERE", (detail(c) + ": taken by another host while this one "
                                                      "did not answer")
                                             .c_str());
            end_call(c, EndReason::kicked, say(KXTWICE, s.account.userid.c_str()));
        }
        break;
    }
    case BusNote::down: dbtrouble(n.why); break;
    case BusNote::up: dbback(); break;
    }
}

} // namespace

bool sharedhosts() {
    return shared;
}

const std::string &thishost() {
    return myhost;
}

const std::vector<RemoteUser> &remoteusers() {
    static const std::vector<RemoteUser> none;
    // Not renewed for a lease's time: unknown, so not shown.
    if (!shared || Clock::now() - remote_at > std::chrono::seconds(PgStore::lease_s)) return none;
    return remote;
}

void teleout(int chan, const std::string &text) {
    if (!shared || !valid(chan)) return;
    BusLine l;
    l.kind = "tele";
    l.sender = sessions[chan].account.userid;
    l.body = text;
    attach();
    if (!bus.post(std::move(l))) dberror("the hosts' thread is queued to the limit: a line is lost");
}

bool msgout(int chan, const std::string &userid, const std::string &text) {
    for (const RemoteUser &u : remoteusers()) {
        if (strcasecmp(u.userid.c_str(), userid.c_str()) != 0) continue;
        BusLine l;
        l.kind = "msg";
        l.sender = sessions[chan].account.userid;
        l.target = u.userid;
        l.body = text;
        attach();
        return bus.post(std::move(l));
    }
    return false;
}

bool kickout(const std::string &userid, const std::string &text) {
    for (const RemoteUser &u : remoteusers()) {
        if (strcasecmp(u.userid.c_str(), userid.c_str()) != 0) continue;
        BusLine l;
        l.kind = "kick";
        l.target = u.userid;
        l.body = text;
        attach();
        return bus.post(std::move(l));
    }
    return false;
}

void bcastout(const std::string &text) {
    if (!shared) return;
    BusLine l;
    l.kind = "bcast";
    l.body = text;
    attach();
    bus.post(std::move(l));
}

void teleplace(int chan, bool in) {
    if (!shared || !valid(chan) || !sessions[chan].online) return;
    dbt.place(sessions[chan].account.userid, chan, in);
}

void audit_settlement(const char *line) {
    if (holding && heldchan == usrnum) {
        held.text = line ? line : "";
        flushheld();
        return;
    }
    writeaudit(0, line ? line : "");
}

size_t charges_waiting() {
    return dbt.unstored() + overflow.size() + (holding ? 1 : 0);
}

bool database_failing() {
    return dbdown || !deferred.empty();
}

bool dbask(DbAsk a) {
    attach();
    return dbt.ask(std::move(a));
}

bool valid(int chan) {
    return chan >= 0 && chan < nterms && static_cast<size_t>(chan) < sessions.size();
}

void note(const char *title, const std::string &detail) {
    console(title, detail.c_str());
    core::auditline(title, detail);
}

bool haskey(std::string_view held, std::string_view key) {
    if (key.empty()) return false;
    while (!held.empty()) {
        size_t s = held.find_first_not_of(' ');
        if (s == std::string_view::npos) break;
        held.remove_prefix(s);
        size_t e = std::min(held.find(' '), held.size());
        if (e == key.size() && strncasecmp(held.data(), key.data(), e) == 0) return true;
        held.remove_prefix(e);
    }
    return false;
}

bool later(int chan, int ms) {
    if (!valid(chan) || !core::base) return false;
    size_t c = static_cast<size_t>(chan);
    if (timers.size() < sessions.size()) {
        timers.resize(sessions.size(), nullptr);
        timercall.resize(sessions.size(), 0);
    }
    if (!timers[c]) {
        void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(chan));
        timers[c] = evtimer_new(core::base, timercb, arg);
        if (!timers[c]) return false;
    }
    timercall[c] = sessions[c].call;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return event_add(timers[c], &tv) == 0;
}

void dberror(const char *what) {
    // Once running, several hosts hear of a failing database once; a start
    // that fails says why plainly.
    if (shared && serving)
        dbtrouble(what);
    else
        console("DATABASE ERROR", what);
}

// The core's event base exists only once the channels are set up, after
// server_start: the pool joins its loop at the first job.
bool hashjob(std::unique_ptr<HashJob> job) {
    if (!hashes.attached() && !hashes.attach(core::base)) return false;
    return hashes.submit(std::move(job));
}

// The User-ID is on line on another channel, or another call's log-on of it
// waits for its balance: that call has it.
bool claimed(int chan, const std::string &userid) {
    for (int c = 0; c < nterms; c++)
        if (c != chan && sessions[c].online &&
            strcasecmp(sessions[c].account.userid.c_str(), userid.c_str()) == 0)
            return true;
    for (const Wait &w : waits)
        if (w.logon && w.chan != chan && valid(w.chan) && sessions[w.chan].call == w.call &&
            sessions[w.chan].stage == Stage::checking && !sessions[w.chan].gone &&
            strcasecmp(w.account.userid.c_str(), userid.c_str()) == 0)
            return true;
    return false;
}

bool logon(int chan, const Account &a) {
    Session &s = sessions[chan];
    // The check and the claim are one step: the wait pushed below is the
    // claim until the log-on completes or fails.
    if (claimed(chan, a.userid)) {
        send(chan, say(KXTWICE, a.userid.c_str()));
        s.stage = Stage::userid;
        prompt(chan, KXUIDP);
        return false;
    }
    // The balance to show and to check is the one stored once the user's
    // last charges are: the accounts thread reads it (endwait goes on).
    Wait w{chan, s.call, Clock::now() + chargewait, true, a};
    w.token = ++lasttoken;
    attach();
    if (!overflow.empty() || !askbalance(w)) {
        console("LOG-ON BUSY",
                ("the accounts thread is queued to the limit; " + detail(chan)).c_str());
        s.stage = Stage::userid;
        send(chan, say(KXSYSERR));
        prompt(chan, KXUIDP);
        return false;
    }
    w.asked = true;
    s.stage = Stage::checking;
    waits.push_back(std::move(w));
    return false;
}

} // namespace kx

namespace kx {
namespace {

// The log-on proper, with the balance as stored.
bool logon_now(int chan, const Account &a) {
    Session &s = sessions[chan];
    s.account = a;
    s.known = true;
    users[chan].usrmrk = nextmark();
    current(chan);
    clrprf();
    vlnwhy = Refusal::denied;
    int r = vallon ? vallon() : 1;
    if ((r & 0xFFFF) == 0) {
        if (prfbuf && prfbuf[0])
            outprf(chan);
        else
            send(chan, say(KXREFUSED));
        clrprf();
        console("LOG-ON REFUSED", detail(chan).c_str());
        users[chan].usrmrk = 0;
        s.known = false;
        s.account = Account{};
        end_call(chan, EndReason::refused, std::string(), vlnwhy);
        return false;
    }
    snprintf(accrecs[chan].userid, sizeof accrecs[chan].userid, "%s", a.userid.c_str());
    s.online = true;
    s.everon = true;
    s.logon = s.charged = s.lastin = Clock::now();
    users[chan].usrstt = STTONLINE;
    current(chan);
    if (loncdi) loncdi();
    send(chan, say(KXWELCOME, s.account.userid.c_str(), credits_text(s.account.credits).c_str()));
    return true;
}

} // namespace

Account logoff(int chan) {
    Session &s = sessions[chan];
    if (!s.online) return Account{};
    leave(chan);
    current(chan);
    if (hdlrlg) hdlrlg();
    flushheld();
    if (!dbt.touch(s.account.userid, time(nullptr)))
        dberror("the accounts thread cannot take the time of a log-off");
    if (shared && !dbt.release(s.account.userid, chan))
        dberror("the accounts thread cannot take a log-off");
    Account last = s.account;
    users[chan].usrmrk = 0;
    users[chan].usrstt = STTENDING;
    accrecs[chan] = accrec{};
    s.online = false;
    s.known = false;
    s.account = Account{};
    current(chan);
    return last;
}

const char *endname(EndReason r) {
    switch (r) {
    case EndReason::logoff: return "log-off";
    case EndReason::hangup: return "hang-up";
    case EndReason::timeout: return "time-out";
    case EndReason::kicked: return "kicked";
    case EndReason::refused: return "refused";
    case EndReason::nocredits: return "no credits";
    case EndReason::stop: return "stop";
    }
    return "?";
}

const char *refusalname(Refusal r) {
    switch (r) {
    case Refusal::none: return "";
    case Refusal::busy: return "every channel busy";
    case Refusal::stopping: return "service stopping";
    case Refusal::peerlimit: return "too many calls from the address";
    case Refusal::telnet: return "refused by the Telnet module";
    case Refusal::blocked: return "address blocked";
    case Refusal::failures: return "too many failed log-ons";
    case Refusal::denied: return "log-on not allowed";
    case Refusal::locked: return "account locked";
    case Refusal::nocredits: return "no credits";
    case Refusal::notbalancer: return "not from a balancer";
    case Refusal::badproxy: return "no good PROXY header";
    case Refusal::banned: return "address banned or blocked";
    case Refusal::crowded: return "too many callers not logged on";
    case Refusal::room: return "made room for a new call";
    case Refusal::pending: return "account awaits approval";
    }
    return "?";
}

namespace {
uint64_t refused[refusals];

// The call log: one line when a call begins and one when it ends, on the
// console and (never rate-limited) in the audit log.  Two lines a call are
// most of what a busy server audits: they are gathered and written a few
// times a second (core::auditsoon), in order with every other audit line.
void calllog(const char *title, const std::string &d) {
    console(title, d.c_str());
    core::auditsoon(title, d);
}

void callbegun(int chan) {
    calllog("CALL", "channel " + std::to_string(chan) + ", from " + peer(chan));
}

void callended(int chan, EndReason why, Refusal r, const std::string &userid) {
    const Session &s = sessions[chan];
    std::string d = "channel " + std::to_string(chan) + ", from " + s.peer;
    if (!userid.empty()) d += ", User-ID: " + userid;
    d += ", " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                   Clock::now() - s.connected)
                                   .count()) +
         " s: ";
    d += endname(why);
    if (why == EndReason::refused && r != Refusal::none) d += std::string(", ") + refusalname(r);
    calllog("CALL ENDED", d);
    // A call that never logged on holds a line for nothing: its address pays.
    if (!s.everon && (why == EndReason::hangup || why == EndReason::timeout ||
                      (why == EndReason::refused && r != Refusal::telnet)))
        front::penalize(s.peer, front::Pen::nologon);
}
} // namespace

void count_refusal(Refusal r) {
    int i = static_cast<int>(r);
    if (i > 0 && i < refusals) refused[i]++;
}

void service_refused(int reason) {
    count_refusal(reason == 1   ? Refusal::busy
                  : reason == 3 ? Refusal::peerlimit
                  : reason == 4 ? Refusal::notbalancer
                  : reason == 5 ? Refusal::badproxy
                                : Refusal::stopping);
}

uint64_t refusal_count(Refusal r) {
    int i = static_cast<int>(r);
    return i > 0 && i < refusals ? refused[i] : 0;
}

bool end_call(int chan, EndReason why, const std::string &text, Refusal refusal) {
    if (!valid(chan)) return false;
    Session &s = sessions[chan];
    if (s.stage == Stage::idle || s.stage == Stage::ending) return false;
    // Lines said before the end still reach the call, before its goodbye.
    relayfor(chan);
    if (!text.empty()) notify(chan, text, false);
    s.prompting = false;
    std::string userid = s.online ? s.account.userid : std::string();
    bool later = false;
    if (s.online) {
        Account last = logoff(chan);
        // The goodbye shows the balance as stored once the charges are (the
        // sysop may have changed it meanwhile): the accounts thread reads it.
        Wait w{chan, s.call, Clock::now() + chargewait, false, last};
        w.token = ++lasttoken;
        attach();
        w.asked = overflow.empty() && askbalance(w);
        waits.push_back(std::move(w));
        later = true;
    }
    if (why == EndReason::refused) count_refusal(refusal);
    callended(chan, why, refusal, userid);
    s.ended = true;
    if (later) {
        // endwait() ends the call after the goodbye.
        s.stage = Stage::ending;
        users[chan].usrstt = STTENDING;
        forget(s);
        return true;
    }
    endcall(chan);
    return true;
}

// usaptr is null while nobody is logged on on the channel: the account record
// exists only from log-on (after vallon) to log-off.
void current(int chan) {
    if (!valid(chan)) return;
    usrnum = chan;
    usrptr = &users[chan];
    usaptr = sessions[chan].online ? &accrecs[chan] : nullptr;
}

bool badsetup;

bool server_start() {
    badsetup = false;
    auditread = false;
    auditedseqs.clear();
    const Settings &set = settings();
    if (set.channels < 1 || set.channels > maxchans) {
        console("HOST SERVER",
                ("cannot serve " + std::to_string(set.channels) + " channels").c_str());
        return false;
    }
    nterms = set.channels;
    sessions.assign(static_cast<size_t>(nterms), Session{});
    users.assign(static_cast<size_t>(nterms), usrrec{});
    accrecs.assign(static_cast<size_t>(nterms), accrec{});
    schema("kxserver.mcv", entries, sizeof entries / sizeof entries[0]);
    forget_guesses();
    std::fill(std::begin(refused), std::end(refused), 0);

    std::filesystem::path dir = set.datadir.empty() ? "." : set.datadir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // SQLite in the data directory, or the database several hosts share.
    shared = !set.database.empty();
    std::string db = shared ? set.database : (dir / "kxserver.db").string();
    std::string where = shared ? "PostgreSQL as host " + hostid() : db;
    if (shared) accounts.choose(std::make_unique<PgStore>(hostid()));
    if (!accounts.open(db)) {
        dberror(accounts.error().c_str());
        badsetup = accounts.foreign();
        return false;
    }
    myhost = shared ? hostid() : std::string();
    remote.clear();
    dbdown = false;
    std::string err;
    // The bus's connection holds this host's id for the whole run: a second
    // host of the same id is refused here, before it touches this one's users.
    if (shared && (!bus.start(db, myhost, busnoted, err) ||
                   !static_cast<PgStore &>(accounts.chosen()).begin_host())) {
        dberror(err.empty() ? accounts.error().c_str() : err.c_str());
        bus.stop();
        accounts.close();
        return false;
    }
    // This connection creates or upgrades the database at start; after that
    // the loop makes no database call: the accounts thread makes them all.
    accounts.busy_timeout(100);
    const core::Limits &lim = core::limits();
    auditpath = lim.audit_log.empty() ? (dir / "audit.log").string() : lim.audit_log;
    std::unique_ptr<Store> own;
    if (shared)
        own = std::make_unique<PgStore>(hostid());
    else
        own = std::make_unique<SqliteStore>();
    if (!dbt.start(std::move(own), db, (dir / "kxserver.journal").string(), dbqueue, noted, err)) {
        dberror(("accounts thread: " + err).c_str());
        bus.stop();
        accounts.close();
        return false;
    }
    nextseq = dbt.nextseq();
    // Damage in the journal cost only the damaged lines: the sysop hears of
    // each, and of what was kept.
    for (const std::string &d : dbt.journal_damage())
        note("JOURNAL DAMAGED", (dir / "kxserver.journal").string() + ": " + d);
    if (!dbt.journal_damage().empty())
        note("JOURNAL DAMAGED", std::to_string(dbt.journal_kept()) +
                                    " intact charge(s) kept from the journal");
    for (const Charge &c : dbt.replayed())
        owed[lower(c.userid)].unstored++;
    if (!dbt.replayed().empty())
        console("CHARGES REPLAYED", (std::to_string(dbt.replayed().size()) +
                                     " charge(s) from the journal, not yet stored")
                                        .c_str());
    // Bans stay with this host's SQLite file even when the accounts are shared.
    if (!front::start((dir / "kxserver.db").string(), err)) {
        dberror(("bans: " + err).c_str());
        bus.stop();
        dbt.stop();
        accounts.close();
        return false;
    }
    if (!hashes.start(hashthreads, hashqueue, checked)) {
        front::stop();
        console("HOST SERVER", "cannot start the password hashing threads");
        bus.stop();
        dbt.stop();
        accounts.close();
        return false;
    }
    current(0);
    serving = true;
    console("HOST SERVER", (std::to_string(nterms) + " channels, accounts in " + where).c_str());
    return true;
}

void server_connect(int chan) {
    if (!valid(chan)) return;
    Session &s = sessions[chan];
    if (users[chan].usrstt == STTREFUSED) return;
    if (s.online) logoff(chan); // a call whose end the host never heard of
    s = Session{};
    callbegun(chan);
    tally_call();
    if (stopping) {
        users[chan].usrstt = STTLOGON;
        s.stage = Stage::userid;
        s.connected = Clock::now();
        s.peer = peer(chan);
        end_call(chan, EndReason::stop, say(KXSHUT));
        return;
    }
    begin(chan);
}

void server_input(int chan) {
    if (!valid(chan)) return;
    // The input is read where the channel keeps it, in pieces of 4 KiB, so
    // that a check begun by one line holds the rest.  The input buffer is
    // bounded and nothing is read into it meanwhile; the cap only guards
    // against a core that reads again while taking input.  While a password
    // is checked the input waits in the channel (reading pauses when it is
    // full); checked() takes it up again.
    size_t total = 0, n;
    const char *p;
    while (total < (1u << 20) && sessions[chan].stage != Stage::checking &&
           sessions[chan].stage != Stage::waiting && (n = input_pinned(chan, &p, 4096)) > 0) {
        total += n;
        typed(chan, p, n);
        input_done(chan);
    }
}

void server_gone(int chan) {
    static std::vector<char> ending;
    if (!valid(chan)) return;
    ending.resize(sessions.size());
    if (ending[chan]) return; // already under way further up the stack
    ending[chan] = 1;
    current(chan);
    if (!sessions[chan].ended) {
        // Ended from outside the host server: the caller, or the module's refusal.
        Session &s = sessions[chan];
        std::string userid = s.online ? s.account.userid : std::string();
        if (users[chan].usrstt == STTREFUSED) {
            s.peer = peer(chan);
            s.connected = Clock::now();
            callbegun(chan);
            count_refusal(Refusal::telnet);
            callended(chan, EndReason::refused, Refusal::telnet, userid);
        } else if (s.stage != Stage::idle) {
            callended(chan, EndReason::hangup, Refusal::none, userid);
        }
    }
    if (module && module[0] && module[0]->huprou) module[0]->huprou();
    flushheld();
    sessions[chan].gone = true;
    if (sessions[chan].online) logoff(chan);
    current(chan);
    if (hdlrst) hdlrst();
    if (static_cast<size_t>(chan) < timers.size() && timers[chan]) event_del(timers[chan]);
    Session &s = sessions[chan];
    forget(s);
    s = Session{};
    users[chan] = usrrec{};
    accrecs[chan] = accrec{};
    current(chan);
    ending[chan] = 0;
}

void server_tick() {
    const Settings &set = settings();
    Clock::time_point now = Clock::now();
    for (int chan = 0; chan < nterms; chan++) {
        Session &s = sessions[chan];
        switch (s.stage) {
        case Stage::idle:
        case Stage::ending: break;
        case Stage::userid:
            if (set.userid_grace > 0 && s.lines == 0 &&
                now - s.connected >= std::chrono::seconds(set.userid_grace)) {
                console("LOG-ON TIME-OUT", (detail(chan) + ": no User-ID within " +
                                            std::to_string(set.userid_grace) + " s")
                                               .c_str());
                end_call(chan, EndReason::timeout, say(KXUIDTMO));
                break;
            }
            [[fallthrough]];
        case Stage::password:
        case Stage::newid:
        case Stage::newpw:
        case Stage::newpw2:
        case Stage::checking:
        case Stage::waiting:
            if (set.logon_timeout > 0 &&
                now - s.connected >= std::chrono::seconds(set.logon_timeout)) {
                console("LOG-ON TIME-OUT", detail(chan).c_str());
                end_call(chan, EndReason::timeout, say(KXLONTMO));
            }
            break;
        case Stage::menu:
        case Stage::tele:
            if (set.idle_timeout > 0 && now - s.lastin >= std::chrono::seconds(set.idle_timeout)) {
                console("IDLE TIME-OUT", detail(chan).c_str());
                end_call(chan, EndReason::timeout, say(KXIDLTMO));
                break;
            }
            if (set.idle_timeout > 60 && !s.idlewarned &&
                now - s.lastin >= std::chrono::seconds(set.idle_timeout - 60)) {
                s.idlewarned = true;
                relay(say(KXIDLWARN), {chan});
            }
            // A balance used up ends the session once the charge is stored.
            const auto minute = std::chrono::seconds(set.charge_interval);
            for (int k = 0; k < catchup && s.online && now - s.charged >= minute; k++) {
                s.charged += minute;
                deduct(chan);
            }
            if (s.online && !s.credwarned && creditsleft(s, now) <= std::chrono::seconds(60)) {
                s.credwarned = true;
                relay(say(KXCREDWARN), {chan});
            }
            break;
        }
    }
    flushheld();
    front::tick();
    attach();
    while (!overflow.empty() && dbt.charge(overflow.front()))
        overflow.pop_front();
    for (Wait &w : waits)
        if (!w.logon && !w.asked && overflow.empty())
            w.asked = askbalance(w);
    size_t written = 0;
    while (written < unaudited.size() && core::auditline(unaudited[written].second.c_str())) {
        if (unaudited[written].first) dbt.audited(unaudited[written].first);
        written++;
    }
    unaudited.erase(unaudited.begin(), unaudited.begin() + static_cast<std::ptrdiff_t>(written));
    release();
}

void server_stop() {
    if (stopping) return;
    stopping = true;
    serving = false;
    control_stop();
    // Lines said before the stop reach their callers before the goodbye.
    relayall();
    for (int chan = 0; chan < nterms; chan++)
        end_call(chan, EndReason::stop, say(KXSHUT));
    flushheld();
    // Goodbyes wait for the charges to be stored, for a bounded time: the
    // loop runs no more, so the notes are taken here.
    Clock::time_point until = Clock::now() + stopwait;
    while ((!waits.empty() || !overflow.empty() || dbt.unstored() > 0) && Clock::now() < until) {
        while (!overflow.empty() && dbt.charge(overflow.front()))
            overflow.pop_front();
        for (Wait &w : waits)
            if (!w.logon && !w.asked && overflow.empty())
                w.asked = askbalance(w);
        dbt.poll(until);
    }
    for (Wait &w : waits)
        w.until = Clock::now();
    release();
    // Checks still under way belong to calls now ending: their results go.
    hashes.stop();
    for (const auto &u : unaudited) {
        if (!core::auditline(u.second.c_str())) break;
        if (u.first) dbt.audited(u.first);
    }
    size_t left = dbt.unstored() + overflow.size();
    bus.stop();
    dbt.stop();
    // Its users are on line no more, at once for the other hosts.
    if (shared && !static_cast<PgStore &>(accounts.chosen()).end_host())
        console("HOST SERVER", ("cannot tell the other hosts: " + accounts.error()).c_str());
    for (const Charge &c : overflow)
        console("CHARGE LOST", (c.userid + ": charge #" + std::to_string(c.seq) + " of " +
                                std::to_string(c.delta) + " credits: not stored, not journaled")
                                   .c_str());
    overflow.clear();
    if (left > 0)
        console("HOST SERVER", (std::to_string(left) +
                                " charge(s) not stored; the journal keeps them for the next start")
                                   .c_str());
    owed.clear();
    waits.clear();
    deferred.clear();
    unaudited.clear();
    droptimers();
    front::stop();
    accounts.close();
    console("HOST SERVER", "stopped; accounts closed");
}

} // namespace kx

extern "C" {

// The key is the entry's text in the selected block.  A user's keys are
// blank-separated names, compared without regard to case; a blank key name
// needs no key.  Only the user whose account is loaded (log-on validation or
// on line) holds keys.
int hasmkey(int entry) {
    const char *p = getasc(entry);
    std::string_view key = p ? std::string_view(p) : std::string_view();
    size_t b = key.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return 1; // no key needed
    key = key.substr(b, key.find_last_not_of(" \t\r\n") - b + 1);
    if (!kx::valid(usrnum) || !kx::sessions[usrnum].known) return 0;
    return kx::haskey(kx::sessions[usrnum].account.keys, key) ? 1 : 0;
}

// rate is in credits per 1000 bytes; the charge is truncated toward zero and
// goes to the user on line on usrnum, if any.
// The charge waits for the audit text that the settlement may write right
// after it (audit_settlement).
void tfcchg(int32_t amount, int32_t rate) {
    kx::flushheld();
    if (!kx::valid(usrnum) || !kx::sessions[usrnum].online) return;
    int64_t cost = kx::traffic_credits(amount, rate);
    if (cost == 0) return;
    kx::count_credits(true, cost);
    kx::held = kx::make(usrnum, cost, "TRAFFIC");
    kx::heldchan = usrnum;
    kx::holding = true;
}
}
