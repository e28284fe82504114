/*
 * bench_ratio.h - a console reporter that keeps each benchmark's time and,
 * after the runs, prints the ratio of every BM_X_tav to its reference
 * BM_X_libc (the library or bare operation it is measured against, run in
 * the same process), since the machine is shared and absolute times wander.
 */
#ifndef CLT_BENCH_RATIO_H
#define CLT_BENCH_RATIO_H

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration)
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const
    {
        for (const auto &[name, ns] : ns_) {
            size_t at = name.find("_tav");
            if (at == std::string::npos)
                continue;
            auto ref = ns_.find(name.substr(0, at) + "_libc" + name.substr(at + 4));
            if (ref != ns_.end() && ref->second > 0)
                printf("ratio %s / reference: %.2f\n", name.c_str(), ns / ref->second);
        }
    }

private:
    std::map<std::string, double> ns_;
};

#define BENCH_MAIN_WITH_RATIOS()                                                                  \
    int main(int argc, char **argv)                                                              \
    {                                                                                            \
        benchmark::Initialize(&argc, argv);                                                      \
        RatioReporter reporter;                                                                  \
        benchmark::RunSpecifiedBenchmarks(&reporter);                                            \
        reporter.PrintRatios();                                                                  \
        benchmark::Shutdown();                                                                   \
        return 0;                                                                                \
    }

#endif
