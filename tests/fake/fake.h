// The recording fake platform: every platform call appends one line to the
// call log, and the results a test needs are scripted here.
#ifndef TESTS_FAKE_FAKE_H
#define TESTS_FAKE_FAKE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/tcpip.h"
#include "platform/winsock.h"

namespace fake {

// What one recv returns: bytes, or SOCKET_ERROR with err (WSAGetLastError).
struct Read {
    std::string data;
    int err = 0;    // non-zero: recv fails with this code
    bool eof = false;
    int over = 0;   // recv reports this many bytes more than it copied
};
inline Read bytes(std::string d) { return Read{std::move(d), 0, false, 0}; }
inline Read failure(int err) { return Read{"", err, false, 0}; }
inline Read eof() { return Read{"", 0, true, 0}; }
// A recv that copies d and claims over bytes more: a platform fault.
inline Read overcount(std::string d, int over) { return Read{std::move(d), 0, false, over}; }

struct State {
    std::vector<std::string> log;

    // Windows Sockets.
    std::deque<Read> reads;          // recv results in order; empty: WSAEWOULDBLOCK
    std::deque<int> sends;           // send results in order; empty: the whole length
    int lasterr = 0;
    int senderr = 10035;             // the cause given when a scripted send result is -1
    std::map<wsksock, std::string> wire; // per socket: what reached the client, in order

    // TCP/IP service.
    std::deque<int> sndops;          // sndop results; empty: take when outbuf has room
    std::deque<int> tcpsndtake;      // bytes each tcpsnd gets out; empty: all waiting
    int regresult = 1;
    std::map<int, tcprou> notify0, notify1; // per socket: routines asked for
    int brackets = 0, bracketmax = 0, cdi = 0, cdimax = 0;
    int nexttoken = 1;
    int violations = 0;              // bracket misuse seen (input buffer outside iskopen, bad token)
    void (*admit)(int) = nullptr;    // the routine given to regtcpsvr
    int tcpipchans = 32;             // numcdi result

    // Channel input.
    std::deque<unsigned> rooms;      // inroom results; empty: the free part of the buffer
    std::map<int, std::string> input; // per channel: committed input

    // Host.
    std::map<int, int> numbers;      // numopt/lngopt/ynopt values per entry
    std::map<int, std::string> texts; // message texts per entry, used as formats
    bool mdf = true;                 // isfile result
    int keyheld = 1;                 // hasmkey result
    std::map<std::string, int> hookres; // result of each saved host vector
    int32_t traffic = 0;             // bturep result
    std::string prepared;            // prepared output (prfmsg appends, clrprf empties)
    int selected = 0;                // depth of setmbk selections
    std::vector<std::string> blocks; // message block stack: "module" or "host"
    void (*onbyendl)(int entry) = nullptr; // runs inside byendl, after its log line
    void (*onregister)() = nullptr;  // runs inside regtcpsvr, after its log line
    // Runs at every platform call, right after its log line: what the module
    // has done by the time of each call can be looked at there.
    std::function<void(const std::string &line)> onlog;
    bool ntoanull = false;           // inet_ntoa gives no text
    int scanbias = 0;                // added to every scanch answer: out of range when not 0
};

extern State st;

// Resets the platform for nterms channels: records, input buffers, host variables.
void reset(int nterms = 8);
// Bytes shown as hex pairs, as the log shows them: "FF FB 03".
std::string hex(const void *p, int n);
std::string hex(const std::string &s);
// Log lines that begin with prefix, in order.
std::vector<std::string> calls(const std::string &prefix);
// The log since the last clear, then cleared.
std::vector<std::string> take();
// Storage of a channel's input buffer (its inwptr points here).
char *inbase(int chan);
unsigned inbufsize();
// Count of scanch calls since reset.
extern long scans;

} // namespace fake

#endif
