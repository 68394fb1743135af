// kxserver's internal interface between its two halves: the platform core
// (TCP/IP service, channel library, message blocks, logs, main loop) and the
// host server proper (accounts, log-on, menus, teleconference, credits).
#ifndef HOST_KX_H
#define HOST_KX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host.h"
#include "platform/tcpip.h"

namespace kx {

// ---- Provided by the core (tcpsvc.cpp, chanlib.cpp, msgblk.cpp, logs.cpp, main.cpp) ----

// Host settings, read from kxserver.toml at start (see etc/kxserver.toml).
struct Settings {
    int channels = 64;              // nterms
    std::string datadir;            // where the database and the logs live
    std::string bind = "0.0.0.0";   // listen address of the TCP/IP service
    int monitor = -1;               // whomon at start; -1 none
    int credits_per_minute = 1;     // deducted through decusr each minute on line
    int charge_interval = 60;       // seconds in such a minute (shorter only for tests)
    int new_credits = 1000;         // credits of a new account
    std::string new_keys = "NORMAL"; // keys of a new account, blank-separated
    int logon_timeout = 120;        // seconds to complete log-on
    int idle_timeout = 1800;        // seconds without input after log-on
    size_t outq_limit = 65536;      // bytes of output a channel may queue
    size_t inbuf_size = 4096;       // bytes of a channel's input buffer
    int logon_attempts = 3;         // failed passwords before the call is ended
    int line_limit = 200;           // bytes of a typed line; a longer one is cut, and the writer told
    int guess_limit = 10;           // failed log-ons from one address in guess_window before it is blocked; 0 never
    int guess_window = 600;         // seconds over which an address's failed log-ons are counted
    int guess_block = 900;          // seconds a blocked address is refused
    std::string reserved_ids;       // User-IDs besides Sysop that sign-up cannot take, blank-separated
    std::string who_addr_key = "SYSOP"; // key that shows callers' addresses in the W list; "" nobody
    std::string database;           // PostgreSQL connection string shared by several hosts; "" SQLite
    std::string host_id;            // this host's name among several; "" the machine's host name
    int http_port = 8023;           // status page, /status.json and /metrics; 0 none
    std::string http_bind = "127.0.0.1"; // its address; any but loopback asks every request to log on
    std::string http_key = "SYSOP"; // key of the accounts that may log on to it; "" nobody
    // The front door: callers not yet logged on, penalties, exemptions, bans.
    int prelogon_share = 50;    // percent of TNTMAX that callers not yet logged on may hold; 0 no bound
    int prelogon_per_addr = 4;  // of them from one address; 0 no limit
    int prelogon_per_net = 8;   // of them from one network block; 0 no limit
    int net_prefix = 24;        // bits of an IPv4 network block
    int userid_grace = 30;      // seconds to type a User-ID (a whole line); 0 no limit
    int penalty_failed = 5;     // penalty seconds of an address: a failed log-on
    int penalty_nologon = 1;    // a call that ended without log-on
    int penalty_refused = 1;    // a call refused by the bounds above
    int penalty_min = 15;       // an address whose penalties pass this is blocked for them
    int penalty_max = 600;      // the most penalty seconds an address adds up
    std::string exempt;         // addresses and blocks free of penalties and the bounds per source
    int ban_limit = 100000;     // bans and blocks held at most
    std::string signup = "open"; // "open", "closed" or "approval"
};
const Settings &settings();
// A host id: 1 to 63 letters, digits, '.', '-' or '_'.
bool valid_hostid(std::string_view id);
// This host's id among several: host_id, else the machine's host name.
std::string hostid();

// Queues output for the caller on chan; it leaves through the channel's output
// slots (the Telnet module's transmit routines).  Returns the bytes accepted:
// fewer than n when the channel's bounded queue is full (the rest is dropped).
size_t output(int chan, const char *p, size_t n);
inline size_t output(int chan, std::string_view s) { return output(chan, s.data(), s.size()); }
// The channel's output queue, for text built in place (an echo as it is
// typed): append to it, then call queued_more with the size it had here.
// nullptr when the channel takes no output.  Nothing else may write to the
// channel in between.
std::string *output_queue(int chan);
// Accounts for what was appended since before, as output() would have taken
// it (beyond the bound it is dropped), and lets it leave; returns the bytes
// kept.
size_t queued_more(int chan, size_t before);
// Takes up to cap bytes of the channel's committed input; returns the count.
// Taking input frees room, and the channel is read again.
size_t input(int chan, char *buf, size_t cap);
// The same without the copy: *p points at the bytes taken, which stay where
// they are until input_done (taking input is then finished as above).  Every
// call that takes bytes is matched by one input_done.
size_t input_pinned(int chan, const char **p, size_t cap);
void input_done(int chan);
// Ends the call on chan once its queued output has left (bounded wait).
void hangup(int chan);
// True while a caller is connected on chan.
bool connected(int chan);
// Dotted peer address of the caller on chan.
std::string peer(int chan);
// A value of the host's mark counter, strictly above every earlier one; the
// TCP/IP service stamps each accepted call's record (tcprec.mark) with it.
uint32_t nextmark();
// Message block of the host's own texts (kxserver.mcv), opened by the core
// after server_start() has registered its schema.  Texts have their line ends
// as CR LF.
mcvhdl hostblk();
// Text of an entry of a block, without changing the selected block.
const char *text(mcvhdl blk, int entry);
// A count that moves on whenever a block is opened or its texts change (a
// reload), so that text formatted from them can be kept until it does.
uint64_t textgen();
// One entry of a message file as the host expects it; the file must hold
// exactly these entries.  kind: 'y' yes/no, 'n' number, 'l' long number,
// 't' text, 'k' key name.  For a text, args lists the printf conversions it
// must take, in order, one letter each ("s", "u", "d"; "" for none): a text
// whose conversions differ stops start-up.  min and max bound numbers.
struct Entry {
    int no;
    const char *name;
    char kind;
    const char *args;
    int32_t min, max;
};
// Registers what a message file must hold; called before opnmsg(file).
void schema(const char *file, const Entry *entries, size_t n);
// Console line and audit entry for the host's own events.
void console(const char *title, const char *detail);
void audit(const char *text, int32_t bytes);
// Begins the orderly stop that SIGINT and SIGTERM make (main.cpp): why goes
// to the console, the event loop ends, and main then logs every user off,
// settles, closes every call and the database, and exits 0.
void requeststop(const char *why);

// ---- Provided by the host server (server.cpp, session.cpp, accounts.cpp) ----

// Once at start, after the settings are read and before the Telnet module
// starts: opens the database, allocates user records, sets the host vectors.
// Returns false (after a console line) when the host cannot run.
bool server_start();
// After a failed server_start: true when the fault is the setup's (the data
// directory holds a database that is not the host's), which a restart does
// not mend.
extern bool badsetup;
// Makes chan the host's current channel: usrnum, usrptr and usaptr.
void current(int chan);
// After bbscon, once the admission call has returned: the session begins
// (greeting, log-on).  The greeting thus follows the opening negotiation.
void server_connect(int chan);
// New input was committed on chan (called outside any module call).
void server_input(int chan);
// The call on chan is over (caller gone, hung up or refused): the host's
// hang-up, log-off and channel reset run here, in that order.
void server_gone(int chan);
// Once a second: credits, time-outs.
void server_tick();
// Orderly stop: every user is told, logged off and settled; the database is closed.
void server_stop();
// The TCP/IP service turned a call away for reason (ijreas: 1 every channel
// busy, 3 too many calls from the address; the service's own, never shown to
// the module: 4 a call to a PROXY listener not from a balancer, 5 no good
// PROXY header; any other the service stopping); counted for the sysop's
// figures.
void service_refused(int reason);
// Before the module sees a call from ip (network byte order): 0 takes it;
// anything else refuses it, and the service closes the socket at once
// (bans and blocks, and the bound on callers not yet logged on, which may
// instead end a waiting caller to make room).  The gate writes its own
// console line and counts the refusal.
int server_gate(uint32_t ip);
// A settlement's audit line (audtcptfc): written when the charge that the
// settlement has just made is stored, at once when it made none.
void audit_settlement(const char *line);

} // namespace kx

#endif
