/*
 * bench_upload.cpp - what one report costs the upload stand-in, beside its
 * reference in the same run: a bare write() of the same line to a file held
 * open for appending, the least any spool can do.  Also, alone, the look
 * at the spool path that notices a rotated file, which the stand-in makes
 * at most every 100 ms because it costs about as much as the write.
 * Prints each figure and the ratio to the reference; asserts nothing.
 *
 * Both files live in the same throw-away installation (under /tmp) and are
 * cut back to empty every kTrimEvery lines, outside the timing, so a long
 * run does not fill the disk.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "clt_net/upload.h"
#include "tests/support/test_home.h"

namespace {

/* Lines between two cuts of the spool files back to empty. */
constexpr int kTrimEvery = 8192;

/* A report of about the size of a connection report with a short tree. */
std::string report_line()
{
    std::string s = "{\"seq_id\":123456,\"time\":\"2024-05-06 07:08:09\",\"host_ip\":\"192.168.1.10\",";
    while (s.size() < 1000)
        s += "\"cmd_line\":\"C:\\\\Program Files\\\\Browser\\\\browser.exe --type=renderer\",";
    s += "\"end\":1}";
    return s;
}

/* The installation and the module, made once for every benchmark. */
struct Fixture {
    TestHome home;
    void *module = nullptr;
    upload2mgr_fn upload = nullptr;
    std::string line = report_line();

    Fixture()
    {
        module = dlopen((home.bin() + "/zel_upload2mgr.2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        upload = module ? (upload2mgr_fn)dlsym(module, "_upload2mgr") : nullptr;
    }
    std::string spool() const { return home.path("var/spool/upload2mgr/3.jsonl"); }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void trim(benchmark::State &state, const std::string &path, int64_t i)
{
    if (i % kTrimEvery != kTrimEvery - 1)
        return;
    state.PauseTiming();
    truncate(path.c_str(), 0);
    state.ResumeTiming();
}

void BM_BareWrite(benchmark::State &state)
{
    Fixture &f = fixture();
    std::string path = f.home.path("var/spool/upload2mgr/bare.jsonl");
    std::string line = f.line + "\n";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open the reference file");
        return;
    }
    int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
        trim(state, path, i++);
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * (int64_t)line.size());
}
BENCHMARK(BM_BareWrite);

void BM_Upload(benchmark::State &state)
{
    Fixture &f = fixture();
    if (!f.upload) {
        state.SkipWithError("zel_upload2mgr.2.so not loaded");
        return;
    }
    int64_t i = 0;
    for (auto _ : state) {
        if (f.upload(3, f.line.data(), (uint32_t)f.line.size(), 1) != 0) {
            state.SkipWithError("upload failed");
            break;
        }
        trim(state, f.spool(), i++);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)(f.line.size() + 1));
}
BENCHMARK(BM_Upload);

/* The look that notices a rotated spool: the path's identity, without
 * following a link. */
void BM_LookAtSpoolPath(benchmark::State &state)
{
    Fixture &f = fixture();
    std::string path = f.spool();
    struct stat st;
    for (auto _ : state)
        benchmark::DoNotOptimize(fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW));
}
BENCHMARK(BM_LookAtSpoolPath);

/* Keeps each benchmark's CPU time per iteration for the ratios. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double ref = reporter.ns.count("BM_BareWrite") ? reporter.ns["BM_BareWrite"] : 0;
    if (ref > 0)
        for (const char *name : {"BM_Upload", "BM_LookAtSpoolPath"})
            if (reporter.ns.count(name))
                printf("%-20s %8.0f ns  %5.2fx a bare write (%.0f ns)\n", name, reporter.ns[name],
                       reporter.ns[name] / ref, ref);
    return 0;
}
