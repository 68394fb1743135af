// kxserver's figures: counters, histograms and the rings of the plots, and
// the two timers that feed them (event-loop lag, and a once-a-second sample
// of calls, users and traffic).
#include "host/server/metrics.h"

#include <algorithm>
#include <chrono>

#include <event2/event.h>

#include "host/core/core.h"
#include "host/server/control.h"
#include "host/server/session.h"

namespace kx {

void Histogram::add(int64_t ns) {
    if (ns < 0) ns = 0;
    double s = static_cast<double>(ns) / 1e9;
    size_t i = 0;
    while (i < nbounds && s > bounds[i])
        i++;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
    n_.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::read(std::array<uint64_t, nbounds + 1> &counts, uint64_t &sum_ns,
                     uint64_t &n) const {
    // The count is read last and made to agree with the buckets, so that the
    // text never shows a count below its +Inf bucket.
    uint64_t total = 0;
    for (size_t i = 0; i <= nbounds; i++) {
        counts[i] = counts_[i].load(std::memory_order_relaxed);
        total += counts[i];
    }
    sum_ns = sum_ns_.load(std::memory_order_relaxed);
    n = total;
}

Slot &Ring::at(int64_t t) {
    int64_t start = t - t % step_;
    Slot &s = slots_[static_cast<size_t>((start / step_) % static_cast<int64_t>(slots_.size()))];
    if (s.at != start) {
        s = Slot{};
        s.at = start;
    }
    return s;
}

std::vector<Slot> Ring::read(int64_t now) const {
    std::vector<Slot> out(slots_.size());
    int64_t last = now - now % step_;
    int64_t n = static_cast<int64_t>(slots_.size());
    for (int64_t k = 0; k < n; k++) {
        int64_t start = last - (n - 1 - k) * step_;
        const Slot &s = slots_[static_cast<size_t>((start / step_) % n)];
        if (s.at == start) out[static_cast<size_t>(k)] = s;
        out[static_cast<size_t>(k)].at = start;
    }
    return out;
}

namespace {

Figures figs;
event *lagev, *sampleev;
constexpr int lag_ms = 250; // the lag timer's period
std::chrono::steady_clock::time_point lagdue;

// What the sampler saw last, to turn running totals into per-interval figures.
uint64_t lastcalls, lastin, lastout;
bool sampled;

void armlag() {
    lagdue = std::chrono::steady_clock::now() + std::chrono::milliseconds(lag_ms);
    timeval tv{0, lag_ms * 1000};
    event_add(lagev, &tv);
}

// How late the timer fires is how long the loop was busy elsewhere.
void lagcb(evutil_socket_t, short, void *) {
    figs.lag.add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - lagdue)
                     .count());
    armlag();
}

void samplecb(evutil_socket_t, short, void *) {
    metrics_sample();
}

void echocb(int64_t ns) {
    figs.echo.add(ns);
    int64_t now = time(nullptr);
    for (Ring *r : {&figs.hour, &figs.day}) {
        Slot &s = r->at(now);
        s.echo_ns += static_cast<uint64_t>(ns);
        s.echoes++;
        s.echo_max = std::max(s.echo_max, ns);
    }
}

} // namespace

Figures &figures() {
    return figs;
}

void metrics_sample() {
    uint64_t calls = calls_since_start(), in = core::wire.in, out = core::wire.out;
    if (!sampled) {
        sampled = true;
        lastcalls = lastin = lastout = 0;
    }
    uint32_t users = 0;
    for (int c = 0; valid(c); c++)
        if (sessions[c].online) users++;
    int64_t now = time(nullptr);
    for (Ring *r : {&figs.hour, &figs.day}) {
        Slot &s = r->at(now);
        s.calls += calls - lastcalls;
        s.in += in - lastin;
        s.out += out - lastout;
        s.users = std::max(s.users, users);
    }
    lastcalls = calls;
    lastin = in;
    lastout = out;
}

void metrics_start(event_base *b) {
    core::onecho = echocb;
    lagev = evtimer_new(b, lagcb, nullptr);
    sampleev = event_new(b, -1, EV_PERSIST, samplecb, nullptr);
    if (lagev) armlag();
    timeval second{1, 0};
    if (sampleev) event_add(sampleev, &second);
    metrics_sample();
}

void metrics_stop() {
    core::onecho = nullptr;
    for (event **e : {&lagev, &sampleev}) {
        if (*e) event_free(*e);
        *e = nullptr;
    }
}

void count_logon_failed() {
    figs.logons_failed++;
}

void count_address_blocked() {
    figs.addresses_blocked++;
}

void count_credits(bool traffic, int64_t credits) {
    if (credits <= 0) return;
    (traffic ? figs.credits_traffic : figs.credits_time) += static_cast<uint64_t>(credits);
}

void count_deferred() {
    figs.charges_deferred++;
}

void time_db(int64_t ns) {
    figs.db.add(ns);
}

} // namespace kx
