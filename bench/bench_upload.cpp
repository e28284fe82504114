/*
 * bench_upload.cpp - what one report costs the upload stand-in, beside its
 * reference in the same run: a bare write() of the same line to a file held
 * open for appending, the least any spool can do.  Also, alone, the look
 * at the spool path that notices a rotated file, which the stand-in makes
 * at most every 100 ms because it costs about as much as the write.
 * And the report path with forwarding on: the same upload while the
 * forwarder thread sends every line to a collector (a thread of this
 * program on a loopback port that reads and discards), beside the upload
 * without it, to show that forwarding does not slow the caller.
 * Prints each figure and the ratio to the reference; asserts nothing.
 *
 * Both files live in the same throw-away installation (under /tmp) and are
 * cut back to empty every kTrimEvery lines, outside the timing, so a long
 * run does not fill the disk.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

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

/* A collector that takes one connection and discards what comes; its
 * port. */
int start_sink(void)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (sockaddr *)&a, &len) != 0)
        return -1;
    std::thread([fd] {
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                return;
            static char buf[1 << 16];
            while (read(c, buf, sizeof buf) > 0) {
            }
            close(c);
        }
    }).detach();
    return ntohs(a.sin_port);
}

/* The installation and the module, made once for every benchmark; a
 * second installation whose upload2mgr.ini names the sink. */
struct Fixture {
    TestHome forwarding;
    TestHome home;
    void *module = nullptr;
    upload2mgr_fn upload = nullptr;
    std::string line = report_line();

    Fixture()
    {
        int port = start_sink();
        forwarding.write("config/upload2mgr.ini", "[spool]\nmin_free_bytes = 0\n[collector]\naddress = 127.0.0.1\n"
                                                  "port = " + std::to_string(port) + "\n");
        home.write("config/upload2mgr.ini", "[spool]\nmin_free_bytes = 0\n");
        module = dlopen((home.bin() + "/zel_upload2mgr.2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        upload = module ? (upload2mgr_fn)dlsym(module, "_upload2mgr") : nullptr;
    }
    std::string spool() const { return home.path("var/spool/upload2mgr/3.jsonl"); }
    /* Makes INSTALLATION the one "@" names. */
    static void use(const TestHome &installation) { setenv("CLT_AGENT_HOME", installation.bin().c_str(), 1); }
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

/* The upload call in INSTALLATION, its spool cut back now and then; with
 * forwarding, the lines cut away were sent already or are counted as
 * dropped, which costs the caller nothing more. */
void run_uploads(benchmark::State &state, const TestHome &installation)
{
    Fixture &f = fixture();
    if (!f.upload) {
        state.SkipWithError("zel_upload2mgr.2.so not loaded");
        return;
    }
    Fixture::use(installation);
    std::string spool = installation.path("var/spool/upload2mgr/3.jsonl");
    int64_t i = 0;
    for (auto _ : state) {
        if (f.upload(3, f.line.data(), (uint32_t)f.line.size(), 1) != 0) {
            state.SkipWithError("upload failed");
            break;
        }
        trim(state, spool, i++);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)(f.line.size() + 1));
}

void BM_Upload(benchmark::State &state)
{
    run_uploads(state, fixture().home);
}
BENCHMARK(BM_Upload);

void BM_UploadForwarding(benchmark::State &state)
{
    run_uploads(state, fixture().forwarding);
}
BENCHMARK(BM_UploadForwarding);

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
        for (const char *name : {"BM_Upload", "BM_UploadForwarding", "BM_LookAtSpoolPath"})
            if (reporter.ns.count(name))
                printf("%-20s %8.0f ns  %5.2fx a bare write (%.0f ns)\n", name, reporter.ns[name],
                       reporter.ns[name] / ref, ref);
    if (reporter.ns.count("BM_Upload") && reporter.ns.count("BM_UploadForwarding"))
        printf("%-20s %8.0f ns  %5.2fx the upload without forwarding (%.0f ns)\n", "BM_UploadForwarding",
               reporter.ns["BM_UploadForwarding"], reporter.ns["BM_UploadForwarding"] / reporter.ns["BM_Upload"],
               reporter.ns["BM_Upload"]);
    return 0;
}
