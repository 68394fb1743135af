// Latency histogram of kxload: log-linear buckets in nanoseconds, fixed size,
// under 1.6% relative error per bucket, exact count and maximum.
#ifndef BENCH_LOAD_HIST_H
#define BENCH_LOAD_HIST_H

#include <array>
#include <cmath>
#include <cstdint>

namespace kxload {

class Hist {
  public:
    void add(uint64_t ns) {
        counts_[index(ns)]++;
        n_++;
        if (ns > max_) max_ = ns;
    }
    void clear() {
        counts_.fill(0);
        n_ = 0;
        max_ = 0;
    }
    void merge(const Hist &o) {
        for (size_t i = 0; i < counts_.size(); i++)
            counts_[i] += o.counts_[i];
        n_ += o.n_;
        if (o.max_ > max_) max_ = o.max_;
    }
    uint64_t count() const { return n_; }
    uint64_t max() const { return max_; }
    // The upper bound of the bucket holding the p-th fraction of the values
    // (p in 0..1), never more than the maximum seen; 0 when empty.
    uint64_t quantile(double p) const {
        if (n_ == 0) return 0;
        // Nearest rank: the smallest value with at least p of them at or below.
        uint64_t rank = static_cast<uint64_t>(std::ceil(p * static_cast<double>(n_)));
        if (rank < 1) rank = 1;
        if (rank > n_) rank = n_;
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); i++) {
            seen += counts_[i];
            if (seen >= rank) {
                uint64_t top = upper(i);
                return top < max_ ? top : max_;
            }
        }
        return max_;
    }

  private:
    // Values below 128 have a bucket each; above, every power of two is cut
    // into 64 buckets.
    static constexpr size_t buckets = 128 + 57 * 64;

    static size_t index(uint64_t v) {
        if (v < 128) return static_cast<size_t>(v);
        int b = 63 - __builtin_clzll(v);
        int shift = b - 6;
        size_t i =
            128 + static_cast<size_t>(shift - 1) * 64 + static_cast<size_t>((v >> shift) - 64);
        return i < buckets ? i : buckets - 1;
    }
    static uint64_t upper(size_t i) {
        if (i < 128) return i;
        size_t shift = (i - 128) / 64 + 1;
        uint64_t q = 64 + (i - 128) % 64;
        return ((q + 1) << shift) - 1;
    }

    std::array<uint64_t, buckets> counts_{};
    uint64_t n_ = 0;
    uint64_t max_ = 0;
};

} // namespace kxload

#endif
