// Host tests drive the real event loop: run it in short turns until a
// condition holds, within a bound.
#ifndef TESTS_HOST_LOOP_H
#define TESTS_HOST_LOOP_H

#include <event2/event.h>

#include <chrono>
#include <functional>

namespace kxtest {

// Runs base until cond holds; false once bound has passed without it.
inline bool rununtil(event_base *base, const std::function<bool()> &cond,
                     std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        timeval tv{0, 10000};
        event_base_loopexit(base, &tv);
        event_base_loop(base, EVLOOP_ONCE);
    }
    return true;
}

} // namespace kxtest

#endif
