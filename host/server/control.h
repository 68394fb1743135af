// The sysop's control socket of a running kxserver: who is on, kick, broadcast,
// a shutdown with warnings, and the figures of calls and refusals, for kxctl.
#ifndef HOST_CONTROL_H
#define HOST_CONTROL_H

#include <string>

struct event_base;

namespace kx {

// The socket's name in the data directory.
constexpr const char *control_name = "kxserver.ctl";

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

} // namespace kx

#endif
