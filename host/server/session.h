// The per-channel sessions of kxserver: the session record, the call log and
// the state machine of log-on, sign-up, main menu and teleconference.
#ifndef HOST_SESSION_H
#define HOST_SESSION_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "host/server/accounts.h"
#include "host/server/store/pgbus.h"
#include "host/server/dbthread.h"
#include "host/server/hashpool.h"
#include "host/server/lineedit.h"
#include "platform/host.h"

namespace kx {

// Where a caller is.  usrstt of the user record follows it coarsely (see
// UsrStt).
enum class Stage {
    idle,     // no call on the channel
    userid,   // log-on: "User-ID" prompt
    password, // log-on: password of the User-ID typed
    newid,    // sign-up: choosing a User-ID
    newpw,    // sign-up: choosing a password
    newpw2,   // sign-up: the password once more
    checking, // log-on or sign-up: a worker hashes the password; input is held
    waiting,  // after a failed log-on or a sign-up probe: the delay; input is held
    menu,     // on line, main menu
    tele,     // on line, in the teleconference
    ending,   // the call is being ended; input is ignored
};

// Values of usrstt in the host's user record.
enum UsrStt : int32_t {
    STTIDLE = 0,    // no call, or not yet greeted
    STTLOGON = 1,   // log-on or sign-up in progress
    STTONLINE = 2,  // a user is logged on
    STTENDING = 3,  // the host is ending the call
    STTREFUSED = -3 // the Telnet module refused the caller; the core ends the call
};

using Clock = std::chrono::steady_clock;

// Why a call ended, as the call log and the sysop's figures name it.
enum class EndReason : int {
    logoff,    // the user logged off
    hangup,    // the caller hung up (or the connection failed)
    timeout,   // log-on or idle time-out
    kicked,    // the sysop ended the call
    refused,   // the call or the log-on was refused (see Refusal)
    nocredits, // the credits were used up
    stop,      // the server is stopping
};
constexpr int endreasons = 7;
// The word the call log uses for a reason ("log-off", "hang-up", ...).
const char *endname(EndReason r);

// Why a call or a log-on was refused.  The first three are the TCP/IP
// service's own (ijreas 1, 2, 3); the rest are the host server's.
enum class Refusal : int {
    none,
    busy,      // every channel is busy
    stopping,  // the service is stopping
    peerlimit, // the address already holds max_calls_per_addr channels
    telnet,    // the Telnet module refused the caller (disabled, or full)
    blocked,   // the address is blocked after too many failed log-ons
    failures,  // too many failed log-ons in this call
    denied,    // log-on validation refused (the Telnet module: no key)
    locked,    // the account is locked
    nocredits, // the account has no credits (or is in debt)
    notbalancer, // a call to a PROXY listener from elsewhere than proxy_from
    badproxy,    // a PROXY header malformed, late, unexpected or for an IPv6 caller
    banned,    // at accept: the address is banned or blocked
    crowded,   // at accept: too many callers not yet logged on (from the address, its network, or all)
    room,      // ended to make room for a new call among those not yet logged on
    pending,   // the account awaits the sysop's approval
};
constexpr int refusals = 16;
// A short text for a refusal ("address blocked", ...); "" for none.
const char *refusalname(Refusal r);
// Counts one refusal; the count of a reason since start.
void count_refusal(Refusal r);
uint64_t refusal_count(Refusal r);

struct Session {
    Stage stage = Stage::idle;
    uint64_t call = 0; // which call this is: a result for another one is stale
    LineEditor ed;
    std::string prompt;     // last line of the prompt on show, to show it again
    bool prompting = false; // the prompt and the partial line are on the screen
    bool gone = false;      // the caller hung up: nothing more is sent
    bool online = false;    // a user is logged on: account holds it
    bool everon = false;    // a user has logged on during this call
    bool known = false;     // account is loaded (log-on validation or on line)
    Account account;
    std::string typed; // User-ID typed at the prompt or chosen at sign-up
    std::string newpw; // first entry of the password at sign-up
    std::string held;  // input that came after the line being checked
    Stage asked = Stage::idle; // the step whose question to the accounts thread is out
    std::string pwheld; // log-on: the password, while the account is read
    bool pwcut = false; // log-on: the password typed was longer than any can be
    Account looked;     // log-on: the account read for the password check
    int failures = 0;  // failed passwords of this call
    int lines = 0;     // non-empty lines typed before log-on (a User-ID, a password, ...)
    int strikes = 0;   // failed log-ons and sign-up probes of this call
    std::string peer;  // dotted address of the caller
    Clock::time_point connected, logon, lastin, charged;
    time_t since = 0; // the wall-clock time of connected, as the sysop's who shows it
    bool ended = false; // end_call ran for this call: its end is logged
    // What follows the delay of Stage::waiting: a text, then the stage and
    // its prompt; or, when waitend, the end of the call with the text.
    std::string waittext;
    Stage waitstage = Stage::userid;
    int waitprompt = 0;
    bool waitend = false;
    bool idlewarned = false, credwarned = false; // the minute's warnings are shown
    int64_t lastcost = 0;                        // credits the last minute's deduction took
};

// Numbered entries of kxserver.mcv.
enum {
    KXGREET = 1,
    KXUIDP = 2,
    KXPWP = 3,
    KXBADLON = 4,
    KXMANY = 5,
    KXNEWIDP = 6,
    KXBADID = 7,
    KXTAKEN = 8,
    KXNEWPWP = 9,
    KXNEWPW2 = 10,
    KXPWSHORT = 11,
    KXPWDIFF = 12,
    KXWELCOME = 13,
    KXMENU = 14,
    KXMENUP = 15,
    KXHELP = 16,
    KXBADSEL = 17,
    KXWHOHD = 18,
    KXWHOLN = 19,
    KXTELIN = 20,
    KXTELP = 21,
    KXJOINED = 22,
    KXLEFT = 23,
    KXSAYS = 24,
    KXTWHOHD = 25,
    KXTWHOLN = 26,
    KXALONE = 27,
    KXBYE = 28,
    KXNOCRED = 29,
    KXCREDOUT = 30,
    KXLONTMO = 31,
    KXIDLTMO = 32,
    KXSHUT = 33,
    KXREFUSED = 34,
    KXSIGNED = 35,
    KXSYSERR = 36,
    KXTWICE = 37,
    KXPWMIN = 38,
    KXPWLONG = 39,
    KXCANCEL = 40,
    KXCUT = 41,
    KXBLOCKED = 42,
    KXWHOHDS = 43,
    KXWHOLNS = 44,
    KXWTELE = 45,
    KXWMENU = 46,
    KXTHELP = 47,
    KXTBADCMD = 48,
    KXACTS = 49,
    KXPRIV = 50,
    KXPRIVOK = 51,
    KXNOUSER = 52,
    KXMSGUSE = 53,
    KXIDLWARN = 54,
    KXCREDWARN = 55,
    KXTWHOLS = 56,
    KXMEUSE = 57,
    // The sysop's messages and the locked account.
    KXSYSMSG = 60,
    KXKICK = 61,
    KXSHUTIN = 62,
    KXSHUTCAN = 63,
    KXLOCKED = 64,
    // The goodbye while the last charges wait to be stored.
    KXBYEWAIT = 65,
    // Several hosts: the W list with each user's host; a member of the
    // teleconference at another host.
    KXWHOHDH = 66,
    KXWHOLNH = 67,
    KXTWHOLH = 68,
    // The goodbye in debt.
    KXBYEDEBT = 69,
    // The front door and sign-up.
    KXROOM = 70,
    KXUIDTMO = 71,
    KXNOSIGN = 72,
    KXHELD = 73,
    KXPENDING = 74,
    KXNOSIGNADDR = 75
};

// ---- State shared by server.cpp and session.cpp ----

extern std::vector<Session> sessions; // one per channel
extern std::vector<usrrec> users;     // user records
extern std::vector<accrec> accrecs;   // account records of the users on line
extern AnyStore accounts;
extern HashPool hashes; // password hashing off the event loop
extern bool stopping;   // server_stop() has begun

// True for a channel number the tables hold.
bool valid(int chan);

// The text of a host entry formatted with its arguments.
std::string say(int entry, ...);
// "1 credit", "0 credits", "-1 credit", "25 credits": what the texts with a
// count of credits take.
inline std::string credits_text(int64_t n) {
    return std::to_string(n) + (n == 1 || n == -1 ? " credit" : " credits");
}
// "1 minute", "15 minutes".
inline std::string minutes_text(int64_t n) {
    return std::to_string(n) + (n == 1 || n == -1 ? " minute" : " minutes");
}
// Sends text to the caller on chan unless the caller is gone.
void send(int chan, const std::string &text);
// Sends text to a caller who may be at a prompt with a line half typed: the
// prompt line is cleared, the text shown, and (when again) the prompt and
// partial line shown again after it.
void notify(int chan, const std::string &text, bool again = true);
// Notifies the calls now on the channels of to: at once for the first of
// them, the rest a few callers per turn of the event loop, each caller
// getting the lines relayed for it in their order, all that wait in one
// send.  tele: only those still in the teleconference when their turn comes.
// A call that ends meanwhile gets nothing.
void relay(const std::string &text, const std::vector<int> &to, bool tele = false);
// How many callers a relayed line reaches at once, and then per turn of the
// loop.
extern size_t relaypiece;
// At most this many pieces' worth of notices wait: past it, a line relayed
// first gives the lines of the callers who have waited longest, so that a
// caller who floods a room pays for their delivery in his own turn instead of
// growing the queue without bound.
constexpr size_t relaybacklog = 64;
// Gives the call on chan, now, the relayed lines still waiting for it: before
// its goodbye when it ends.
void relayfor(int chan);
// Gives every relayed line still waiting (a stop), and lets go of the timer.
void relayall();
// The notices still waiting their turn.
size_t relaywaiting();
// Shows a prompt entry and starts a new input line; hidden for passwords.
void prompt(int chan, int entry, bool hidden = false, int arg = 0);

// Session: the greeting and the log-on prompt.
void begin(int chan);
// Session: bytes the caller typed.
void typed(int chan, const char *p, size_t n);
// Session: a log-on is complete; a shutdown already set is told at once,
// then the main menu.
void loggedon(int chan);
// Session: the main menu.
void menu(int chan);
// Session: leaves the teleconference, telling the others.
void leave(int chan);
// Session: the call is to end once its output has left.
void endcall(int chan);
// Session: the result of a password hash; the session goes on from where it
// waited, or, when its call has ended or moved on, the result is dropped.
void checked(std::unique_ptr<HashJob> job);
// Session: a failed log-on from the address elsewhere (the status page) is
// counted with the callers' own: the wait in milliseconds before it is
// answered, or -1 when the address is blocked from now on.
int guess_failed(const std::string &peer);
// Session: seconds for which the address is still blocked, 0 when none.
int guess_blocked(const std::string &peer);
// Session: forgets the failed log-ons of every address (at start).
void forget_guesses();
// Session: failed log-ons and sign-up probes from the address (dotted) in
// the current guess_window.
int recent_failures(const std::string &peer);
// Session: overwrites what of the session may hold a password.
void forget(Session &s);

// Server: logs the account on (vallon, loncdi); false when refused, and the
// call is then being ended.
bool logon(int chan, const Account &a);
// Server: logs the user off (hdlrlg) and persists the account; returns the
// account as it was at the end, traffic charged.
Account logoff(int chan);
// Server: ends the call on chan for the reason given.  The text (if any) is
// shown first, in place of a half-typed line; a user on line is logged off,
// settled and shown the goodbye; the call-end line goes to the console and
// the audit log; the call closes once its output has left.  refusal names
// why, for EndReason::refused.  False (nothing done) when the channel holds
// no call or its call is already ending.
bool end_call(int chan, EndReason why, const std::string &text, Refusal refusal = Refusal::none);
// Server: a line for the console and the audit log alike.
void note(const char *title, const std::string &detail);
// Server: true when keys (blank-separated names) hold key, without regard to
// case; an empty key is held by nobody.
bool haskey(std::string_view keys, std::string_view key);
// Server: in ms milliseconds, waited(chan) runs for the call now on chan
// (a later call on the channel replaces it); false when no timer can be set.
bool later(int chan, int ms);
// Session: the delay of Stage::waiting is over.
void waited(int chan, uint64_t call);
// Server: reports a database failure on the console.
void dberror(const char *what);
// Server: hands a job to the hashing pool; false when the pool is full or
// cannot run.
bool hashjob(std::unique_ptr<HashJob> job);
// Server: a question for the accounts thread; its answer goes to answered().
// False when the thread's queue is full.
bool dbask(DbAsk a);
// Session: the answer to a lookup or a create that chan asked for (token:
// the call); dropped when the call has ended or moved on.
void answered(ChargeNote n);

// ---- Several hosts on one database (server.cpp); on one box these do nothing ----
// True when this host shares its users with others.
bool sharedhosts();
// This host's id among them.
const std::string &thishost();
// Users on line at the other hosts, as last read (empty once that is old).
const std::vector<RemoteUser> &remoteusers();
// A line of the teleconference said on chan, for the members at the others.
void teleout(int chan, const std::string &text);
// A /msg for userid at another host: false when no other host has it on line.
bool msgout(int chan, const std::string &userid, const std::string &text);
// The user on chan went into or out of the teleconference.
void teleplace(int chan, bool in);
// The sysop's kick of userid on line at another host (text shown first):
// false when no other host has it.
bool kickout(const std::string &userid, const std::string &text);
// The sysop's broadcast, for the callers at the other hosts.
void bcastout(const std::string &text);

} // namespace kx

#endif
