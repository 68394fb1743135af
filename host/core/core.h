// What the platform core's own units share: the per-channel state of the TCP/IP
// service and the channel library, the configuration source, the message-file
// loader, the logs and the start-up failure path.
#ifndef HOST_CORE_H
#define HOST_CORE_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "host/core/kx.h"

struct event;
struct event_base;

namespace core {

// ---- Settings of the core beyond kx::Settings, read from the same kxserver.toml ----
struct Limits {
    int max_calls_per_addr = 8; // channels one peer address may hold at once; 0: no limit
    int hangup_drain = 10;      // seconds a hung-up call may take to send its last output
    int input_rate = 0;         // optional receive budget: bytes a second per channel; 0: off
    int input_burst = 32768;    // bytes a channel may send at once beyond input_rate
    int tls_port = 2992;        // Telnet inside TLS; 0: any free port; -1: no TLS listener
    int tls_timeout = 10;       // seconds for a TLS handshake, and for a record once begun
    std::string tls_cert;       // certificate chain (PEM); empty with tls_key: self-signed
    std::string tls_key;        // its private key (PEM)
    std::string console_log;    // empty: console.log in the data directory
    std::string audit_log;      // empty: audit.log in the data directory
    std::string monitor_log;    // empty: monitor.log in the data directory
    // Listeners (server names, blank-separated) whose calls begin with a
    // PROXY protocol header, the balancers' addresses that may send one
    // (IPv4 blocks: address and mask, network byte order), and the seconds
    // a header may take to come.
    std::string proxy_protocol;
    std::vector<std::pair<uint32_t, uint32_t>> proxy_from;
    int proxy_timeout = 5;
};
// True when server name's calls begin with a PROXY header (proxy_protocol).
bool proxied(const std::string &name);
// True when a PROXY header may come from ip (network byte order).
bool balancer(uint32_t ip);
const Limits &limits();
kx::Settings &mutsettings();
Limits &mutlimits();

// Parses kxserver.toml text; "" when good, else one message naming file, line and key.
std::string loadsettings(std::string_view text, const std::string &file, kx::Settings &s,
                         Limits &l);
// The text of kxserver.toml that the running settings were loaded from
// (main, once they are in place): what reload compares a new text with.
void settingsloaded(std::string_view text);
// The sysop's reload: kxserver.toml, kxserver.mcv and keltntd.mcv are read
// again and checked whole, as at start; a fault in any of them changes
// nothing and is returned, the message start-up would show.  Otherwise what
// can change while callers are on changes now, each listed in changed as
// "FILE\tNAME", and what only a restart puts in effect (channels, the
// listener, buffers, log paths, the module's settings) is listed in restart
// and keeps its running value.  The TLS certificate's files, which SIGHUP
// loads, go to sighup when they differ from those in use.
std::string reload(std::vector<std::string> &changed, std::vector<std::string> &restart,
                   std::vector<std::string> &sighup);

// ---- Configuration source: a directory, or the files built into the binary ----
struct EmbeddedFile {
    const char *name;
    const unsigned char *data;
    size_t size;
};
extern const EmbeddedFile embedded[];
extern const size_t nembedded;

// An empty dir selects the built-in files.
void setconfdir(const std::string &dir);
const std::string &confdir();
// Reads a configuration file; false with a message in err when it cannot.
bool readconf(const std::string &name, std::string &text, std::string &err);
// The name under which messages show a configuration file.
std::string confname(const std::string &name);
bool hasconf(const std::string &name);

// ---- Message files ----
// One loaded entry of a message file.
struct Ent {
    bool present = false;
    int no = 0;
    std::string name;
    char kind = 0;
    int line = 0;     // line of its value, for messages
    int64_t num = 0;  // numbers, longs and yes/no (0 or 1)
    std::string text; // texts (line ends as CR LF) and key names
};
struct Schema {
    std::vector<kx::Entry> entries;
    std::vector<std::string> names, args; // storage the entries point into
};
// Loads and validates a message file against its schema; "" when good, else the
// one message that stops start-up.  out is indexed by entry number.
std::string loadmcv(std::string_view text, const std::string &file, const Schema &sc,
                    std::vector<Ent> &out);
// Loads file again (reload): "" when good, with its entries in out.
std::string mcvreload(const std::string &file, std::vector<Ent> &out);
// Puts entries that mcvreload loaded in place in every block opened from
// file.  Texts and key names change; so do numbers and yes/no settings,
// unless fixed (read once at start): those keep their running values, and
// their names go to restart.  The names of the entries changed go to changed.
void mcvswap(const std::string &file, std::vector<Ent> &loaded, bool fixed,
             std::vector<std::string> &changed, std::vector<std::string> &restart);
// Checks a text's printf conversions against the letters expected; "" when good.
std::string checkfmt(const std::string &text, const std::string &want);
// The schema registered for a file, null when none is.
const Schema *schemafor(const std::string &file);
// --port: the value numopt returns for keltntd.mcv entry 6; -1 when not given.
void setportoverride(int port);
// Registers the schema of keltntd.mcv, the module's message file.
void regkeltntd();
// A number or yes/no entry of the first block opened from file, as loaded;
// fallback when there is none.  For reports: it selects no block.
int64_t mcvnumber(const std::string &file, int entry, int64_t fallback);
// The block kx::hostblk() returns; resetblocks forgets every selection (tests).
void sethostblk(mcvhdl blk);
void resetblocks();

// ---- Start-up failures ----
// While starting, a configuration fault ends the process with status 2 after
// this message; once running, it is logged and the caller falls back.
void fatal(const std::string &msg);
// A start-up failure: "kxserver: msg" on standard error, and the line under
// title in console.log.
void startfault(const char *title, const std::string &msg);
void setrunning(bool on);
bool running();
// Runs before a start-up failure ends the process (main: the server's orderly stop).
extern void (*onfatal)();

// ---- Logs ----
bool openlogs(std::string &err);
// SIGHUP: opens every log afresh under its configured name (after log
// rotation); false, with the old files kept, when one cannot be opened.
bool reopenlogs(std::string &err);
// Writes the counts of console lines held back, and closes the logs.
void closelogs();
// Once a second: writes the count of each title's held-back console lines
// once its window has ended.
void logtick();
// Writes the count of every title's held-back console lines now.
void writeheld();
// A line for standard error that never blocks the caller (a writer thread
// takes it); errflush waits a bounded time for what is queued to be written.
void errtext(const std::string &line);
void errflush();
void conline(const char *title, const char *detail);
// Written at once, after the lines auditsoon gathered; false when the line
// could not be written.
bool auditline(const char *text);
bool auditline(const char *title, const std::string &detail); // "title: detail"
// "title: detail", gathered while the event loop runs and written within a
// few hundredths of a second, in order with every other audit line.  A kill
// of the process (not a stop) loses what is gathered.
void auditsoon(const char *title, const std::string &detail);
// Writes what auditsoon gathered and lets go of its timer: before the event
// loop it uses goes.
void auditdetach();
void monline(const char *text);
// The time stamp logs begin with.
std::string stamp();
// The text of an errno value, as strerror gives it in the C locale, without
// strerror's message-catalogue lookup (a failed send is frequent: callers
// hang up).
const char *oserror(int e);
// A send on the channel failed (errno tells why): the console hears it and
// the call ends.
void sendfailed(int ch);

// ---- Channels: the TCP/IP service and the channel library ----
enum ChanState { FREE, BOUND, CONNECTED };

// Input buffers a caller who keeps sending is read in one turn of the loop,
// each once the server has taken the last: the fair share of a turn.
constexpr int TURNREADS = 4;

struct Chan {
    ChanState state = FREE;
    int fd = -1;
    bool gone = false;       // bbsdsc, svrfail or a send failure: end when the call returns
    bool hanging = false;    // kx::hangup: end once output has left
    bool connectnow = false; // bbscon during admission
    time_t deadline = 0;     // hangup: end at this time even if output waits
    // readable and writable notifications asked for by the module
    tcprou rdrou = nullptr, wrrou = nullptr;
    tcprec *rdrec = nullptr, *wrrec = nullptr;
    event *rd = nullptr, *wr = nullptr, *work = nullptr;
    // The storage rd and wr use while the channel holds a call, made once
    // with the channel and assigned each call's socket.
    event *rdev = nullptr, *wrev = nullptr;
    bool rdarmed = false, wrarmed = false, rdstalled = false;
    // Optional receive budget (tcpsvc.cpp, input_rate above 0): the raw bytes
    // the socket may still give, in billionths of a byte, as of budgetat
    // (steady clock, nanoseconds).  rdspent: a recv was cut short by it;
    // rdthrottled: reading waits for the refill event.
    int64_t budget = 0, budgetat = 0;
    bool rdspent = false, rdthrottled = false;
    // rdfull: the last read filled the input buffer, so more may be waiting.
    bool rdfull = false;
    // Bytes the module has sent during a flush that the socket has not taken
    // yet, from sendhead on: they leave together when the flush ends, ahead
    // of anything sent later.
    std::string sendbuf;
    size_t sendhead = 0;
    event *refill = nullptr;
    // Fair share: raw bytes read in turn shareturn of the event loop.
    uint64_t shareturn = 0;
    size_t shareused = 0;
    // The peer has closed or reset: reading goes on until closeby, then the
    // call ends.  watch is that deadline, or while reading is paused the
    // check for the peer's close.
    bool peerclosed = false;
    event *watch = nullptr;
    // The first bytes are still to be looked at for a PROXY header (tcpsvc.cpp).
    bool sniff = false;
    // Output gathered during the turn, flushed at its end (tcpsvc.cpp).
    bool dirty = false;
    int noprogress = 0; // writable wake-ups in a row that moved nothing
    // input buffer: committed input at [rpos, wpos), free room from wpos
    std::vector<char> in;
    size_t rpos = 0, wpos = 0;
    size_t inhigh = 0; // the furthest wpos of the call: what its end wipes
    bool inpending = false; // input committed since the server last heard
    int pinned = 0;         // input taken in place and still being read: no compaction
    // output queue: bytes at [qhead, q.size()) not yet taken by the slots
    std::string q;
    size_t qhead = 0;
    bool locked = false; // btuolk
    bool pumping = false;
    uint32_t tin = 0, tout = 0; // traffic since the call began
    // Echo latency: when input was first read and not yet answered by a send
    // (steady clock, nanoseconds; 0 none), and in which turn.
    int64_t echoat = 0;
    uint64_t echoturn = 0;
};

extern std::vector<Chan> chans;
extern inbufobj *inobjs; // one per channel; tcpipinf[i].inbuf == &inobjs[i]
extern event_base *base;
extern int serving;    // the channel whose input or greeting the server handles, -1 none
extern int inmod;      // depth of the core's calls into the module
extern int iskdepth;   // depth of the module's iskopen brackets
extern bool checkonly; // --check: start up without listening
extern bool stopping;

// Allocates tcpipinf, the input buffers and the per-channel events for n channels.
bool tcpsetup(event_base *b, int n);
// Closes every call without the server (after server_stop) and frees everything.
void tcpshutdown();
// Runs the channel's deferred work (input to the server, output, ending) soon.
void schedule(int ch);
// Output waits for the channel: it leaves at the end of this turn of the loop.
void gather(int ch);
// Sends the channel's waiting output now (outbuf, then the queue through the
// slots), corking the socket while it takes more than one send.  writable:
// the socket has just become writable, and the module's writable routine
// runs first.  Does nothing while another flush is under way.
// p, n: a block written behind the queue, offered from where it is (pump).
void flushchan(int ch, bool writable = false, const char *p = nullptr, size_t n = 0);
// Output another channel's work writes, a line's worth, to a channel with
// nothing waiting goes to its slot from the writer's block, outside a flush:
// the slot sends it at once in one send, so there is nothing to gather or
// cork (a line said reaches every member so).  What the socket does not take
// is queued.  False, with nothing done, when the channel is not in that state.
bool senddirect(int ch, const char *p, size_t n);
// Between batchbegin and batchend, output for many channels (a line said to
// a room) is written the way another channel's work writes it, and what the
// slots send is kept for each socket; batchend then writes each socket's
// bytes in one tight run of sends.  The work of making every notice is done
// before the first send instead of between sends.  Not nested.
void batchbegin();
void batchend();
// Whether output that leaves the channel's queue holding n bytes leaves at
// once: a socket's worth, or output another channel's work writes, but never
// from inside a call into the module, nor while the socket is full.
bool flushnow(int ch, size_t n);
// Every send on a channel's socket calls it first: the second send of a
// flush corks the socket.
void beforesend(int fd);
// Writes to call sockets so far, each of them a system call (beforesend
// counts them).
extern uint64_t socketwrites;
// Bytes queued on one channel that make it flush before the turn ends.
size_t flushat();
// Arms or disarms the channel's writable event by whether output waits.
void updwrite(int ch);
// Re-enables reading of a channel whose input buffer had filled up, once it
// has room and its receive budget is not spent.
void readagain(int ch);
// True when the channel's queue and outbuf are both empty.
bool drained(int ch);
// Once a second: ends hung-up calls whose output is overdue.
void tcptick();
// The port a registered server listens on (after --port 0), 0 when none.
int boundport(const char *name);
// The outcome of the last regtcpsvr of a server: where it was to listen and,
// when it cannot, why (in --check the port is only bound and let go again).
struct Listener {
    std::string name, where, error;
    bool ok = false;
};
// Null when the server never asked to listen.
const Listener *listener(const char *name);
// The channel whose socket fd is, -1 when none.
int sockchan(int fd);
// send(2) on a call's socket (MSG_NOSIGNAL), through its TLS session when it has one.
ssize_t callsend(int fd, const char *p, size_t n);
// The call on socket fd is to end, as if its caller had gone (the TLS layer's
// faults that no read or send of the module sees).
void sockgone(int fd);
// Number of the channel whose record this is, -1 when none.
int recchan(const tcprec *rec);

// Channel library hooks for the service.
void chanopen(int ch);
void chanclose(int ch);
// Moves queued output into the channel's slots (or to the socket) while it
// goes, then the n bytes at p that belong behind it.
void pump(int ch, const char *p = nullptr, size_t n = 0);
// One offer of n bytes to the record's block transmit routine (or, without
// one, to the socket): the bytes it took.
size_t offer(int ch, const char *p, size_t n);
// Appends n bytes at p to the channel's queue, bounds already applied.
void queueblock(int ch, const char *p, size_t n);
size_t queued(int ch);
size_t committed(int ch);
// Makes every committed byte taken, as the server would (hang-up discards input).
void dropinput(int ch);
// Moves committed input to the start of the buffer when no bracket is open.
void compactin(int ch);
// Free bytes at the channel's inwptr.
size_t inroomof(int ch);

// Byte-stream helpers of the module's host routines.
size_t stripansi(const char *in, char *out, size_t cap);
size_t boundfmt(const char *in, char *out, size_t cap);

// Bytes the callers' sockets took in and gave out since start, and the Telnet
// overhead bytes of the calls that have ended (the module counts the live
// ones in each record's ovhcnt).
struct Wire {
    uint64_t in = 0, out = 0, overhead = 0;
};
extern Wire wire;
// Called with the time from a read of a caller's input to the next send on
// that socket within a turn, in nanoseconds; none when null.
extern void (*onecho)(int64_t ns);

// The value of wsk::WSAGetLastError for a POSIX errno.
int wsaerr(int err);

} // namespace core

#endif
