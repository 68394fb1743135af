// The figures kxserver keeps for its status page and /metrics: counters the
// server bumps as things happen, latency histograms, and bounded rings of
// per-interval figures over the last hour and the last day, for the plots.
#ifndef HOST_METRICS_H
#define HOST_METRICS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

struct event_base;

namespace kx {

// A histogram with fixed upper bounds in seconds, safe to add to from any
// thread (the accounts thread times its database calls).
class Histogram {
  public:
    static constexpr size_t nbounds = 12;
    static constexpr std::array<double, nbounds> bounds = {
        0.0001, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5};
    void add(int64_t ns);
    // Counts per bucket (not cumulative; the last is above every bound), the
    // sum in nanoseconds and the count.
    void read(std::array<uint64_t, nbounds + 1> &counts, uint64_t &sum_ns, uint64_t &n) const;

  private:
    std::array<std::atomic<uint64_t>, nbounds + 1> counts_{};
    std::atomic<uint64_t> sum_ns_{0}, n_{0};
};

// One interval of a ring: what happened in it.
struct Slot {
    int64_t at = 0;                   // its start, seconds since the epoch; 0: no figures
    uint64_t calls = 0;               // calls begun
    uint32_t users = 0;               // most users on line at once
    uint64_t in = 0, out = 0;         // bytes the callers' sockets took in and gave out
    uint64_t echo_ns = 0, echoes = 0; // echo latencies: their sum and count
    int64_t echo_max = 0;             // the longest, in nanoseconds
};

// The last n intervals of step seconds, oldest first when read.
class Ring {
  public:
    Ring(int step, size_t n) : step_(step), slots_(n) {}
    int step() const { return step_; }
    size_t size() const { return slots_.size(); }
    // The slot of the interval that holds the time t, begun afresh when t has
    // moved on (the slots skipped stay without figures).
    Slot &at(int64_t t);
    // The n slots ending with the one that holds now, oldest first; slots
    // without figures have at == 0 and count as zeros.
    std::vector<Slot> read(int64_t now) const;

  private:
    int step_;
    std::vector<Slot> slots_;
};

// Why a counter counts.  Labels of /metrics follow these names.
enum class Route { page, json, metrics, other };

struct Figures {
    uint64_t logons_failed = 0;
    uint64_t addresses_blocked = 0;
    uint64_t credits_time = 0, credits_traffic = 0; // credits charged by kind
    uint64_t charges_deferred = 0;
    std::map<std::pair<int, int>, uint64_t> http; // HTTP requests by route and status code
    Histogram db, lag, echo;
    Ring hour{10, 360}, day{300, 288};
};
Figures &figures();

// Starts the event-loop lag timer and the once-a-second sampling into the
// rings on the loop b; stops them.
void metrics_start(event_base *b);
void metrics_stop();
// Samples the rings now (the sampler calls it each second; tests call it).
void metrics_sample();

// Counted where they happen.
void count_logon_failed();
void count_address_blocked();
void count_credits(bool traffic, int64_t credits);
void count_deferred();
// The time of one database call on the accounts thread.
void time_db(int64_t ns);

} // namespace kx

#endif
