// The per-channel sessions of kxserver: the line editor that echoes what a
// caller types, the session record, and the state machine of log-on, sign-up,
// main menu and teleconference.
#ifndef HOST_SESSION_H
#define HOST_SESSION_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/server/accounts.h"
#include "host/server/hashpool.h"
#include "platform/host.h"

namespace kx {

// Edits one input line as the caller types it and says what to echo.
//   printable (32-126; 160-255 for UTF-8 or another 8-bit set; 128-159
//   only inside a UTF-8 sequence, never as C1 controls)
//                             appended and echoed, up to cap bytes; beyond
//                             that dropped
//   BS (8), DEL (127)         erase the last character (a whole UTF-8
//                             sequence when the line ends in one): BS SP BS
//   CAN (24)                  erase the whole line, BS SP BS for each character
//   CR (13)                   ends the line (CR LF echoed); an LF or NUL right
//                             after it is part of the line end
//   LF (10)                   ends the line, unless it follows a CR
//   15 (Abort Output)         nothing: no partial output is kept to discard
//   anything else             ignored
// A hidden line (passwords) echoes nothing but the line end.  The Telnet
// module turns an Interrupt Process into CAN x8, BS x12, 'X', CR, BS: the line
// so far is erased, "X" is entered as a line, and the last BS finds an empty
// line and does nothing.
class LineEditor {
  public:
    static constexpr size_t cap = 200;

    LineEditor() { buf_.reserve(cap); }
    // One byte; appends its echo.  True when it ended a line: take() it.
    bool feed(unsigned char c, std::string &echo) {
        if (crseen_) {
            crseen_ = false;
            if (c == '\n' || c == 0) return false;
        }
        switch (c) {
        case '\r':
            crseen_ = true;
            echo += "\r\n";
            return true;
        case '\n': echo += "\r\n"; return true;
        case 8:
        case 127:
            if (!buf_.empty()) {
                buf_.resize(lastchar());
                if (!hidden_) echo += "\b \b";
            }
            return false;
        case 0x18:
            if (!hidden_)
                for (size_t i = 0; i < buf_.size(); i++)
                    if (!iscont(buf_[i])) echo += "\b \b";
            wipe();
            return false;
        default:
            if (printable(c) && buf_.size() < cap) {
                buf_ += static_cast<char>(c);
                if (!hidden_) echo += static_cast<char>(c);
            }
            return false;
        }
    }
    // Moves the finished line into out and leaves the editor empty.
    void take(std::string &out) {
        out.assign(buf_);
        wipe();
    }
    // Hidden input echoes nothing; it stays hidden until changed.
    void hide(bool h) { hidden_ = h; }
    bool hidden() const { return hidden_; }
    // What the caller sees of the partial line.
    std::string shown() const { return hidden_ ? std::string() : buf_; }
    // Forgets the partial line, overwriting it (it may be a password).
    void wipe() {
        std::fill(buf_.begin(), buf_.end(), '\0');
        buf_.clear();
    }
    // Forgets everything, a pending CR included.
    void reset() {
        wipe();
        crseen_ = false;
        hidden_ = false;
    }

  private:
    // A byte from 128 to 159 is a C1 control on an 8-bit terminal, unless it
    // continues the UTF-8 sequence that the line ends with.
    bool printable(unsigned char c) const {
        if (c >= 0x20 && c < 0x7F) return true;
        if (c < 0x80) return false;
        if (c >= 0xA0) return true;
        size_t k = buf_.size();
        size_t conts = 0;
        while (k > 0 && iscont(buf_[k - 1]) && conts < 3) {
            k--;
            conts++;
        }
        if (k == 0) return false;
        unsigned char lead = static_cast<unsigned char>(buf_[k - 1]);
        size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
        return conts < need;
    }
    static bool iscont(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }
    // Where the last character begins: the lead byte of a UTF-8 sequence of
    // up to four bytes that ends the line, else the last byte alone.
    size_t lastchar() const {
        size_t k = buf_.size() - 1;
        while (k > 0 && iscont(buf_[k]) && buf_.size() - k < 4)
            k--;
        return static_cast<unsigned char>(buf_[k]) >= 0xC0 ? k : buf_.size() - 1;
    }

    std::string buf_;
    bool crseen_ = false;
    bool hidden_ = false;
};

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
    busy,       // every channel is busy
    stopping,   // the service is stopping
    peerlimit,  // the address already holds max_calls_per_addr channels
    telnet,     // the Telnet module refused the caller (disabled, or full)
    blocked,    // the address is blocked after too many failed log-ons
    failures,   // too many failed log-ons in this call
    denied,     // log-on validation refused (no credits, no key)
    locked,     // the account is locked
};
constexpr int refusals = 9;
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
    bool known = false;     // account is loaded (log-on validation or on line)
    Account account;
    std::string typed; // User-ID typed at the prompt or chosen at sign-up
    std::string newpw; // first entry of the password at sign-up
    std::string held;  // input that came after the line being checked
    int failures = 0;  // failed passwords of this call
    std::string peer;  // dotted address of the caller
    Clock::time_point connected, logon, lastin, charged;
    bool ended = false; // end_call ran for this call: its end is logged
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
    // The sysop's messages and the locked account.
    KXSYSMSG = 60,
    KXKICK = 61,
    KXSHUTIN = 62,
    KXSHUTCAN = 63,
    KXLOCKED = 64,
    // The goodbye while the last charges wait to be stored.
    KXBYEWAIT = 45
};

// ---- State shared by server.cpp and session.cpp ----

extern std::vector<Session> sessions; // one per channel
extern std::vector<usrrec> users;     // user records
extern std::vector<accrec> accrecs;   // account records of the users on line
extern Accounts accounts;
extern HashPool hashes; // password hashing off the event loop
extern bool stopping;   // server_stop() has begun

// True for a channel number the tables hold.
bool valid(int chan);

// The text of a host entry formatted with its arguments.
std::string say(int entry, ...);
// Sends text to the caller on chan unless the caller is gone.
void send(int chan, const std::string &text);
// Sends text to a caller who may be at a prompt with a line half typed: the
// prompt line is cleared, the text shown, and (when again) the prompt and
// partial line shown again after it.
void notify(int chan, const std::string &text, bool again = true);
// Shows a prompt entry and starts a new input line; hidden for passwords.
void prompt(int chan, int entry, bool hidden = false, int arg = 0);

// Session: the greeting and the log-on prompt.
void begin(int chan);
// Session: bytes the caller typed.
void typed(int chan, const char *p, size_t n);
// Session: the main menu.
void menu(int chan);
// Session: leaves the teleconference, telling the others.
void leave(int chan);
// Session: the call is to end once its output has left.
void endcall(int chan);
// Session: the result of a password hash; the session goes on from where it
// waited, or, when its call has ended or moved on, the result is dropped.
void checked(std::unique_ptr<HashJob> job);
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
bool end_call(int chan, EndReason why, const std::string &text,
              Refusal refusal = Refusal::none);
// Server: reports a database failure on the console.
void dberror(const char *what);
// Server: hands a job to the hashing pool; false when the pool is full or
// cannot run.
bool hashjob(std::unique_ptr<HashJob> job);

} // namespace kx

#endif
