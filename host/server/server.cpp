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
// usrstt (UsrStt in session.h): 0 no call, 1 log-on in progress, 2 on line,
// 3 the host is ending the call, -3 the Telnet module refused the caller.
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <filesystem>
#include <limits>

#include "host/core/core.h"
#include "host/core/kx.h"
#include "host/server/control.h"
#include "host/server/session.h"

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
Accounts accounts;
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
    {KXWHOLN, "KXWHOLN", 't', "sdsd", 0, 0},   {KXTELIN, "KXTELIN", 't', "", 0, 0},
    {KXTELP, "KXTELP", 't', "", 0, 0},         {KXJOINED, "KXJOINED", 't', "s", 0, 0},
    {KXLEFT, "KXLEFT", 't', "s", 0, 0},        {KXSAYS, "KXSAYS", 't', "ss", 0, 0},
    {KXTWHOHD, "KXTWHOHD", 't', "", 0, 0},     {KXTWHOLN, "KXTWHOLN", 't', "sd", 0, 0},
    {KXALONE, "KXALONE", 't', "", 0, 0},       {KXBYE, "KXBYE", 't', "ss", 0, 0},
    {KXNOCRED, "KXNOCRED", 't', "", 0, 0},     {KXCREDOUT, "KXCREDOUT", 't', "", 0, 0},
    {KXLONTMO, "KXLONTMO", 't', "", 0, 0},     {KXIDLTMO, "KXIDLTMO", 't', "", 0, 0},
    {KXSHUT, "KXSHUT", 't', "", 0, 0},         {KXREFUSED, "KXREFUSED", 't', "", 0, 0},
    {KXSIGNED, "KXSIGNED", 't', "s", 0, 0},    {KXSYSERR, "KXSYSERR", 't', "", 0, 0},
    {KXTWICE, "KXTWICE", 't', "s", 0, 0},      {KXPWMIN, "KXPWMIN", 'n', "", 6, 64},
    {KXSYSMSG, "KXSYSMSG", 't', "s", 0, 0},    {KXKICK, "KXKICK", 't', "", 0, 0},
    {KXSHUTIN, "KXSHUTIN", 't', "s", 0, 0},    {KXSHUTCAN, "KXSHUTCAN", 't', "", 0, 0},
    {KXLOCKED, "KXLOCKED", 't', "", 0, 0},
};

// Charges cost credits to the account of the user on line on chan, the
// database first; a failed write is logged and the balance kept in memory.
void charge(int chan, int64_t cost) {
    Session &s = sessions[chan];
    if (!s.online) return;
    int64_t delta =
        cost == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -cost;
    int64_t now = 0;
    DbResult r = accounts.add_credits(s.account.userid, delta, now);
    if (r == DbResult::ok) {
        s.account.credits = now;
        return;
    }
    if (r == DbResult::error)
        dberror(accounts.error().c_str());
    else
        dberror(("no account " + s.account.userid).c_str());
    s.account.credits = sat_add(s.account.credits, delta);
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
    if (accounts.touch(sessions[usrnum].account.userid, time(nullptr)) == DbResult::error)
        dberror(accounts.error().c_str());
    return 1;
}

// Credit deduction: deccst from the account of channel decusn.
int hostdec() {
    if (decusp) decusp->deccnt = static_cast<int32_t>(static_cast<uint32_t>(decusp->deccnt) + 1);
    if (!valid(decusn)) return 0;
    charge(decusn, deccst);
    return 1;
}

// Log-on validation: a locked account, or one without credits, cannot log on.
int hostvln() {
    if (!valid(usrnum) || !sessions[usrnum].known) return 0;
    if (sessions[usrnum].account.locked) {
        setmbk(hostblk());
        prfmsg(KXLOCKED);
        rstmbk();
        return 0;
    }
    if (sessions[usrnum].account.credits <= 0) {
        setmbk(hostblk());
        prfmsg(KXNOCRED);
        rstmbk();
        return 0;
    }
    return 1;
}

// Log-off: the console line, after the traffic is settled.
int hostlgf() {
    if (!valid(usrnum) || !sessions[usrnum].online) return 0;
    std::string d =
        detail(usrnum) + ", " + std::to_string(sessions[usrnum].account.credits) + " credits left";
    console("USER LOGOFF", d.c_str());
    return 0;
}

} // namespace

bool valid(int chan) {
    return chan >= 0 && chan < nterms && static_cast<size_t>(chan) < sessions.size();
}

void dberror(const char *what) {
    console("DATABASE ERROR", what);
}

// The core's event base exists only once the channels are set up, after
// server_start: the pool joins its loop at the first job.
bool hashjob(std::unique_ptr<HashJob> job) {
    if (!hashes.attached() && !hashes.attach(core::base)) return false;
    return hashes.submit(std::move(job));
}

bool logon(int chan, const Account &a) {
    Session &s = sessions[chan];
    s.account = a;
    s.known = true;
    users[chan].usrmrk = nextmark();
    current(chan);
    clrprf();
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
        end_call(chan, EndReason::refused, std::string(),
                 a.locked ? Refusal::locked : Refusal::denied);
        return false;
    }
    snprintf(accrecs[chan].userid, sizeof accrecs[chan].userid, "%s", a.userid.c_str());
    s.online = true;
    s.logon = s.charged = s.lastin = Clock::now();
    users[chan].usrstt = STTONLINE;
    current(chan);
    if (loncdi) loncdi();
    send(chan, say(KXWELCOME, s.account.userid.c_str(), std::to_string(s.account.credits).c_str()));
    return true;
}

Account logoff(int chan) {
    Session &s = sessions[chan];
    if (!s.online) return Account{};
    leave(chan);
    current(chan);
    if (hdlrlg) hdlrlg();
    if (accounts.touch(s.account.userid, time(nullptr)) == DbResult::error)
        dberror(accounts.error().c_str());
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
    }
    return "?";
}

namespace {
uint64_t refused[refusals];

// The call log: one line when a call begins and one when it ends, on the
// console and (never rate-limited) in the audit log.
void calllog(const char *title, const std::string &d) {
    console(title, d.c_str());
    core::auditline((std::string(title) + ": " + d).c_str());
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
}
} // namespace

void count_refusal(Refusal r) {
    int i = static_cast<int>(r);
    if (i > 0 && i < refusals) refused[i]++;
}

void service_refused(int reason) {
    count_refusal(reason == 1   ? Refusal::busy
                  : reason == 3 ? Refusal::peerlimit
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
    if (!text.empty()) notify(chan, text, false);
    s.prompting = false;
    std::string userid = s.online ? s.account.userid : std::string();
    if (s.online) {
        Account last = logoff(chan);
        send(chan, say(KXBYE, last.userid.c_str(), std::to_string(last.credits).c_str()));
    }
    if (why == EndReason::refused) count_refusal(refusal);
    callended(chan, why, refusal, userid);
    s.ended = true;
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

bool server_start() {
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

    std::filesystem::path dir = set.datadir.empty() ? "." : set.datadir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string db = (dir / "kxserver.db").string();
    if (!accounts.open(db)) {
        dberror(accounts.error().c_str());
        return false;
    }
    if (!hashes.start(hashthreads, hashqueue, checked)) {
        console("HOST SERVER", "cannot start the password hashing threads");
        accounts.close();
        return false;
    }
    current(0);
    console("HOST SERVER", (std::to_string(nterms) + " channels, accounts in " + db).c_str());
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
    char buf[512];
    // The input buffer is bounded and nothing is read into it meanwhile; the
    // cap only guards against a core that reads again while taking input.
    // While a password is checked the input waits in the channel (reading
    // pauses when it is full); checked() takes it up again.
    size_t total = 0, n;
    while (total < (1u << 20) && sessions[chan].stage != Stage::checking &&
           (n = input(chan, buf, sizeof buf)) > 0) {
        total += n;
        typed(chan, buf, n);
    }
    explicit_bzero(buf, sizeof buf);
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
    sessions[chan].gone = true;
    if (sessions[chan].online) logoff(chan);
    current(chan);
    if (hdlrst) hdlrst();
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
        case Stage::password:
        case Stage::newid:
        case Stage::newpw:
        case Stage::newpw2:
        case Stage::checking:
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
            const auto minute = std::chrono::seconds(set.charge_interval);
            for (int k = 0; k < catchup && s.online && now - s.charged >= minute; k++) {
                s.charged += minute;
                deduct(chan);
                if (s.online && s.account.credits <= 0) {
                    console("CREDITS USED UP", detail(chan).c_str());
                    end_call(chan, EndReason::nocredits, say(KXCREDOUT));
                }
            }
            break;
        }
    }
}

void server_stop() {
    if (stopping) return;
    stopping = true;
    control_stop();
    for (int chan = 0; chan < nterms; chan++)
        end_call(chan, EndReason::stop, say(KXSHUT));
    // Checks still under way belong to calls now ending: their results go.
    hashes.stop();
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
    std::string_view held = kx::sessions[usrnum].account.keys;
    while (!held.empty()) {
        size_t s = held.find_first_not_of(' ');
        if (s == std::string_view::npos) break;
        held.remove_prefix(s);
        size_t e = std::min(held.find(' '), held.size());
        if (e == key.size() && strncasecmp(held.data(), key.data(), e) == 0) return 1;
        held.remove_prefix(e);
    }
    return 0;
}

// rate is in credits per 1000 bytes; the charge is truncated toward zero and
// goes to the user on line on usrnum, if any.
void tfcchg(int32_t amount, int32_t rate) {
    if (kx::valid(usrnum)) kx::charge(usrnum, kx::traffic_credits(amount, rate));
}
}
