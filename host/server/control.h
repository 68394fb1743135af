// The sysop's control socket of a running kxserver: who is on, kick, broadcast,
// a shutdown with warnings, and the figures of calls and refusals, for kxctl.
#ifndef HOST_CONTROL_H
#define HOST_CONTROL_H

#include <cstddef>
#include <cstdint>
#include <string>

struct event_base;

namespace kx {

// The socket's name in the data directory.
constexpr const char *control_name = "kxserver.ctl";
// Bytes of one request line, at most: a broadcast's text and the command with it.
constexpr size_t control_linecap = 1024;

// The seconds a shutdown TIME gives: N or Nm minutes, Ns seconds, or "now";
// -1 for anything else or beyond 24 hours.  kxctl checks with it before it
// asks the server.
inline int64_t shutdown_seconds(const std::string &when) {
    if (when == "now") return 0;
    if (when.empty() || when.size() > 8) return -1;
    size_t digits = when.find_first_not_of("0123456789");
    std::string unit = digits == std::string::npos ? "" : when.substr(digits);
    if (digits == 0 || !(unit.empty() || unit == "m" || unit == "s")) return -1;
    int64_t secs = std::stoll(when.substr(0, digits)) * (unit == "s" ? 1 : 60);
    return secs > 24 * 3600 ? -1 : secs;
}

// Listens on the control socket in datadir (mode 0600; only connections from
// this process's user or root are served) on the event loop b.  stop ends the event
// loop the way SIGTERM does, for a shutdown that has come due.  False with a
// message in err when the socket cannot be made, or another server answers on
// it.
bool control_start(event_base *b, const std::string &datadir, void (*stop)(const char *why),
                   std::string &err);
// Closes the socket and every control connection, and removes the socket file.
void control_stop();
// A call has begun a session (for calls now and today).
void tally_call();
// The warning of a pending shutdown for a caller who has just logged on, with
// the time left; empty when none is pending.
std::string shutdown_notice();
// The figures the sysop's stats show: calls since start and today, the
// time the server started, and the seconds to a pending shutdown (-1 none).
uint64_t calls_since_start();
uint64_t calls_today();
int64_t started_at();
int64_t shutdown_left();

} // namespace kx

#endif
