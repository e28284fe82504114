/*
 * bench_ratio.h - the shared main of the benchmarks that compare a figure
 * with a reference measured in the same run.  The machine is shared and
 * noisy, so a figure alone says little; beside the reference that ran a
 * moment before it, under the same load, it says how far the code is from
 * the bare operation or the library it is compared with.
 *
 * Every benchmark reports items (SetItemsProcessed), so that its cost per
 * item is 1e9 / items_per_second whether it ran one item or a batch per
 * iteration.  After Google Benchmark's own table the main prints one line
 * per comparison: the figure's cost, the reference's, the ratio of the two
 * and the target it is held to.  Single-threaded, like the benchmarks.
 */
#ifndef CLT_BENCH_RATIO_H
#define CLT_BENCH_RATIO_H

#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

/* FIGURE's cost per item against REFERENCE's, held to MAX_RATIO (0: shown
 * only).  A reference of "" makes an absolute check: the cost itself, or
 * the counter COUNTER when one is named, held to MAX_VALUE. */
struct bench_comparison {
    const char *figure;
    const char *reference;
    double max_ratio;
    const char *counter = nullptr;
    double max_value = 0;
};

namespace bench_ratio {

struct measured {
    double ns_per_item = 0;
    benchmark::UserCounters counters;
};

/* The console table as usual, and every run's cost kept by its name. */
class reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, measured> runs;

    explicit reporter(bool color)
        : ConsoleReporter(color ? OO_Defaults : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run> &report) override
    {
        ConsoleReporter::ReportRuns(report);
        for (const Run &run : report) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            measured m;
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end() && rate->second.value > 0)
                m.ns_per_item = 1e9 / rate->second.value;
            m.counters = run.counters;
            runs[run.benchmark_name()] = m;
        }
    }
};

inline const measured *find(const reporter &r, const char *name)
{
    auto it = r.runs.find(name);
    return it == r.runs.end() ? nullptr : &it->second;
}

inline void print_comparisons(const reporter &r, const std::vector<bench_comparison> &list)
{
    printf("\n%-44s %12s  %-34s %12s %8s  %s\n", "figure", "ns/item", "reference", "ns/item",
           "ratio", "target");
    for (const bench_comparison &c : list) {
        const measured *f = find(r, c.figure);
        if (!f) {
            printf("%-44s %12s  (not run)\n", c.figure, "-");
            continue;
        }
        if (c.reference[0] == '\0') {
            double value = f->ns_per_item;
            if (c.counter) {
                auto it = f->counters.find(c.counter);
                value = it == f->counters.end() ? -1 : it->second.value;
            }
            printf("%-44s %12.1f  %-34s %12s %8s  %s %.4g: %s\n", c.figure, f->ns_per_item,
                   c.counter ? c.counter : "(cost itself)", "", "",
                   c.counter ? c.counter : "ns/item", value,
                   c.max_value <= 0 ? "shown" : value <= c.max_value ? "met" : "MISSED");
            if (c.max_value > 0)
                printf("%-44s %12s  %-34s %12s %8s  (at most %.4g)\n", "", "", "", "", "",
                       c.max_value);
            continue;
        }
        const measured *ref = find(r, c.reference);
        if (!ref || ref->ns_per_item <= 0) {
            printf("%-44s %12.1f  %-34s %12s\n", c.figure, f->ns_per_item, c.reference, "(not run)");
            continue;
        }
        double ratio = f->ns_per_item / ref->ns_per_item;
        if (c.max_ratio > 0)
            printf("%-44s %12.1f  %-34s %12.1f %7.2fx  cost at most %.2fx: %s\n", c.figure,
                   f->ns_per_item, c.reference, ref->ns_per_item, ratio, c.max_ratio,
                   ratio <= c.max_ratio ? "met" : "MISSED");
        else
            printf("%-44s %12.1f  %-34s %12.1f %7.2fx  shown\n", c.figure, f->ns_per_item,
                   c.reference, ref->ns_per_item, ratio);
    }
}

/* The main of a comparing benchmark program. */
/* Colours as Google Benchmark's own console has them: on a terminal,
 * unless --benchmark_color=false (or no). */
inline bool wants_color(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--benchmark_color=false" || a == "--benchmark_color=no")
            return false;
    }
    return isatty(STDOUT_FILENO) != 0;
}

inline int main(int argc, char **argv, const std::vector<bench_comparison> &list)
{
    const bool color = wants_color(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    reporter r(color);
    benchmark::RunSpecifiedBenchmarks(&r);
    benchmark::Shutdown();
    print_comparisons(r, list);
    return 0;
}

} // namespace bench_ratio

#endif
