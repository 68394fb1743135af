// The status page of a running kxserver, on its event loop over HTTP: "/"
// (an HTML page with plots), "/status.json" (the same figures for scripts)
// and "/metrics" (the Prometheus text format).
#ifndef HOST_STATUS_H
#define HOST_STATUS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct event_base;

namespace kx {

struct ChargeNote;
struct HashJob;

// The channel number the status page's questions to the accounts thread and
// the hashing pool carry, so that their answers come back here.
constexpr int http_chan = -2;

// Listens on http_bind:http_port (no listener when the port is 0).  A port
// that cannot be bound is said on the console; the server runs without the
// page.  False only when the listener cannot be set up at all.
bool status_start(event_base *b);
// Answers what is still waiting (503) and closes the listener.
void status_stop();

// Answers of the accounts thread and the hashing pool for a log-on to the page.
void status_answered(ChargeNote n);
void status_checked(std::unique_ptr<HashJob> job);

// The host server's part of the figures (server.cpp): charges made and not
// yet stored, and whether the database takes writes now.
size_t charges_waiting();
bool database_failing();

} // namespace kx

#endif
