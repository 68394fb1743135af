// The figures behind the status page's plots and /metrics: the rings of
// per-interval slots and the latency histograms.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/server/metrics.h"

namespace {

using kx::Histogram;
using kx::Ring;
using kx::Slot;

std::vector<uint64_t> calls(const std::vector<Slot> &v) {
    std::vector<uint64_t> out;
    for (const Slot &s : v)
        out.push_back(s.calls);
    return out;
}

TEST(Ring, ReadsOldestFirstEndingWithTheSlotOfNow) {
    Ring r(10, 4);
    const int64_t t = 1000000; // a multiple of the step
    r.at(t + 3).calls = 1;     // slot [t, t+10)
    r.at(t + 15).calls = 2;    // [t+10, t+20)
    r.at(t + 19).calls += 1;   // the same slot again
    std::vector<Slot> v = r.read(t + 25);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(calls(v), (std::vector<uint64_t>{0, 1, 3, 0}));
    EXPECT_EQ(v.front().at, t - 10);
    EXPECT_EQ(v.back().at, t + 20);
}

TEST(Ring, SlotsOnceRoundAreBegunAfreshAndSkippedOnesReadAsZero) {
    Ring r(10, 4);
    const int64_t t = 1000000;
    for (int k = 0; k < 4; k++)
        r.at(t + 10 * k).calls = static_cast<uint64_t>(k + 1);
    // Once round, and a gap of two slots: the slot of t+40 reuses the first.
    r.at(t + 40).calls += 7;
    EXPECT_EQ(calls(r.read(t + 40)), (std::vector<uint64_t>{2, 3, 4, 7}));
    // Nothing for two slots: those left over from the last round read as 0.
    EXPECT_EQ(calls(r.read(t + 60)), (std::vector<uint64_t>{4, 7, 0, 0}));
    // Far ahead, every slot is stale.
    EXPECT_EQ(calls(r.read(t + 10000)), (std::vector<uint64_t>{0, 0, 0, 0}));
}

TEST(Histogram, BucketsByUpperBoundInSeconds) {
    Histogram h;
    h.add(50'000);        // 50 µs: the first bucket (≤ 0.1 ms)
    h.add(100'000);       // exactly 0.1 ms: still the first (le is inclusive)
    h.add(3'000'000);     // 3 ms: ≤ 5 ms
    h.add(9'000'000'000); // 9 s: above every bound
    h.add(-5);            // a clock step back counts as 0
    std::array<uint64_t, Histogram::nbounds + 1> counts{};
    uint64_t sum = 0, n = 0;
    h.read(counts, sum, n);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(counts[0], 3u);
    EXPECT_EQ(counts[4], 1u); // 0.005
    EXPECT_EQ(counts[Histogram::nbounds], 1u);
    EXPECT_EQ(sum, 50'000u + 100'000u + 3'000'000u + 9'000'000'000u);
}

} // namespace
