/*
 * bench_format.cpp - what the base library's formatter costs next to the C
 * library's snprintf: an ordinary log line, and pieces whose width or
 * precision is far larger than the destination, each against the
 * snprintf call that renders what fits of it.  After the runs it prints
 * each pair's ratio (ours / reference).  Asserts nothing.
 */
#include <stdio.h>

#include <benchmark/benchmark.h>

#include "agent/tavbase/tavbase.h"
#include "bench/bench_ratio.h"

namespace {

using format_fn = int (*)(char *, size_t, const char *, ...);

/* FORMAT renders TEXT with ARGS into a buffer of SIZE bytes, again and again. */
template <size_t Size, class... Args>
void format_loop(benchmark::State &state, format_fn format, const char *text, Args... args)
{
    char buf[Size];
    for (auto _ : state) {
        int n = format(buf, sizeof buf, text, args...);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

/* The same line in each dialect (%ld is 32 bits and %I64u 64 in ours). */
void BM_LogLine_tav(benchmark::State &state)
{
    format_loop<2048>(state, str_snprintf, "%s-%s:%u-->%u, pid %ld, seq %I64u", "10.0.0.2", "93.184.216.34",
                      443u, 1714979289u, (int32_t)4242, (uint64_t)123456789012ull);
}
BENCHMARK(BM_LogLine_tav);

void BM_LogLine_libc(benchmark::State &state)
{
    format_loop<2048>(state, snprintf, "%s-%s:%u-->%u, pid %d, seq %llu", "10.0.0.2", "93.184.216.34", 443u,
                      1714979289u, 4242, 123456789012ull);
}
BENCHMARK(BM_LogLine_libc);

/* A width of a billion into 64 bytes; the reference renders the 63 bytes
 * that can be seen. */
void BM_HugeWidth_tav(benchmark::State &state) { format_loop<64>(state, str_snprintf, "%999999999d", 42); }
BENCHMARK(BM_HugeWidth_tav);

void BM_HugeWidth_libc(benchmark::State &state) { format_loop<64>(state, snprintf, "%63d", 42); }
BENCHMARK(BM_HugeWidth_libc);

/* A precision of a billion into 64 bytes, against the visible 61 digits. */
void BM_HugePrecision_tav(benchmark::State &state) { format_loop<64>(state, str_snprintf, "%.999999999f", 1.5); }
BENCHMARK(BM_HugePrecision_tav);

void BM_HugePrecision_libc(benchmark::State &state) { format_loop<64>(state, snprintf, "%.61f", 1.5); }
BENCHMARK(BM_HugePrecision_libc);

} // namespace

int main(int argc, char **argv)
{
    return bench_ratio::main(argc, argv,
                             {{"BM_LogLine_tav", "BM_LogLine_libc", 0},
                              {"BM_HugeWidth_tav", "BM_HugeWidth_libc", 0},
                              {"BM_HugePrecision_tav", "BM_HugePrecision_libc", 0}});
}
