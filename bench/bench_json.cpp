/*
 * bench_json.cpp - what a report text costs the JSON facility now that it
 * checks (and where needed mends) UTF-8: cJSON_CreateString2 into a buffer
 * against cJSON's own cJSON_CreateString, which copies without a check, for
 * ASCII text, valid multi-byte text and text with bad bytes, at a short
 * and at a report body's length.  Prints the ratios.  Asserts nothing.
 */
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/tavbase/tavbase.h"
#include "bench/bench_ratio.h"

namespace {

alignas(16) char g_buffer[64 * 1024];

std::string text_of(int kind, size_t length)
{
    const char *unit = kind == 0 ? "/usr/lib/app --flag " : kind == 1 ? "/home/\xC3\xA9t\xC3\xA9/\xE6\x97\xA5 "
                                                                      : "/opt/\xFF\xFE/bin ";
    std::string s;
    while (s.size() < length)
        s += unit;
    s.resize(length);
    return s;
}

void args(benchmark::internal::Benchmark *b)
{
    for (int kind : {0, 1, 2})
        for (int length : {64, 6800})
            b->Args({kind, length});
}

void BM_CreateString_tav(benchmark::State &state)
{
    std::string text = text_of((int)state.range(0), (size_t)state.range(1));
    for (auto _ : state) {
        cJSON *root = cJSON_CreateArray2(g_buffer, sizeof g_buffer);
        benchmark::DoNotOptimize(cJSON_CreateString2(text.c_str(), cJSON_Buffer(root)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateString_tav)->Apply(args);

void BM_CreateString_libc(benchmark::State &state)
{
    std::string text = text_of((int)state.range(0), (size_t)state.range(1));
    for (auto _ : state) {
        cJSON *item = cJSON_CreateString(text.c_str());
        benchmark::DoNotOptimize(item);
        cJSON_Delete(item);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateString_libc)->Apply(args);

} // namespace

int main(int argc, char **argv)
{
    std::vector<bench_comparison> list;
    /* Names outlive the runs: the comparisons point at them. */
    static std::vector<std::string> names;
    for (int kind : {0, 1, 2})
        for (int length : {64, 6800})
            for (const char *side : {"tav", "libc"})
                names.push_back(std::string("BM_CreateString_") + side + "/" + std::to_string(kind) +
                                "/" + std::to_string(length));
    for (size_t i = 0; i < names.size(); i += 2)
        list.push_back({names[i].c_str(), names[i + 1].c_str(), 0});
    return bench_ratio::main(argc, argv, list);
}
