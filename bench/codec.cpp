// Codec micro-benchmarks. Each iteration copies the input into the work
// buffer, since the codecs change it in place; BM_copy times that copy alone.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "engine/tno.h"

namespace {

enum Fill { PLAIN, MARKS, MIXED };

// PLAIN has none of 255, CR, NUL; MARKS is nothing but what the codec acts on;
// MIXED ends every sixteen bytes with one sequence of them.
std::vector<char> input(size_t n, Fill fill, const char *marks, size_t nmarks) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<char>('a' + i % 26);
        if (fill == MARKS) v[i] = marks[i % nmarks];
        if (fill == MIXED && i % 16 >= 16 - nmarks) v[i] = marks[i % 16 - (16 - nmarks)];
    }
    return v;
}

int nohandler(int, int) {
    return -1;
}

template <typename F>
void run(benchmark::State &st, const std::vector<char> &src, size_t room, F fn) {
    std::vector<char> buf(room);
    for (auto _ : st) {
        memcpy(buf.data(), src.data(), src.size());
        benchmark::DoNotOptimize(fn(buf.data()));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * src.size()));
}

const char IAC2[] = {'\xff', '\xff'}; // IAC IAC: one data byte 255 to the decoder
const char IAC1[] = {'\xff'};
const char CR1[] = {'\r'};
const char CRNUL[] = {'\r', '\0'};

void BM_copy(benchmark::State &st) {
    size_t n = static_cast<size_t>(st.range(0));
    run(st, input(n, PLAIN, IAC1, 1), n, [](char *b) { return b[0]; });
}

void dec(benchmark::State &st, Fill fill) {
    size_t n = static_cast<size_t>(st.range(0));
    tnoctl blk = {};
    tnoscb = &blk;
    tnoini(10, nohandler);
    run(st, input(n, fill, IAC2, 2), n, [n](char *b) { return iacdec(b, static_cast<int>(n)); });
    tnoscb = nullptr;
}

void enc(benchmark::State &st, Fill fill) {
    size_t n = static_cast<size_t>(st.range(0));
    run(st, input(n, fill, IAC1, 1), 2 * n,
        [n](char *b) { return iacenc(b, static_cast<int>(n), static_cast<int>(2 * n)); });
}

void add(benchmark::State &st, Fill fill) {
    size_t n = static_cast<size_t>(st.range(0));
    run(st, input(n, fill, CR1, 1), 2 * n,
        [n](char *b) { return crnadd(b, static_cast<unsigned>(n), static_cast<unsigned>(2 * n)); });
}

void stp(benchmark::State &st, Fill fill) {
    size_t n = static_cast<size_t>(st.range(0));
    run(st, input(n, fill, CRNUL, 2), n, [n](char *b) {
        int16_t crpend = 0;
        return crnstp(&crpend, b, static_cast<unsigned>(n));
    });
}

// Sizes eight times apart: a linear codec keeps its bytes per second.
void sizes(benchmark::internal::Benchmark *b) {
    b->RangeMultiplier(8)->Range(512, 1 << 18);
}

} // namespace

BENCHMARK(BM_copy)->Apply(sizes);
BENCHMARK_CAPTURE(dec, plain, PLAIN)->Apply(sizes);
BENCHMARK_CAPTURE(dec, mixed, MIXED)->Apply(sizes);
BENCHMARK_CAPTURE(dec, iac, MARKS)->Apply(sizes);
BENCHMARK_CAPTURE(enc, plain, PLAIN)->Apply(sizes);
BENCHMARK_CAPTURE(enc, mixed, MIXED)->Apply(sizes);
BENCHMARK_CAPTURE(enc, iac, MARKS)->Apply(sizes);
BENCHMARK_CAPTURE(add, plain, PLAIN)->Apply(sizes);
BENCHMARK_CAPTURE(add, mixed, MIXED)->Apply(sizes);
BENCHMARK_CAPTURE(add, cr, MARKS)->Apply(sizes);
BENCHMARK_CAPTURE(stp, plain, PLAIN)->Apply(sizes);
BENCHMARK_CAPTURE(stp, mixed, MIXED)->Apply(sizes);
BENCHMARK_CAPTURE(stp, crnul, MARKS)->Apply(sizes);

BENCHMARK_MAIN();
