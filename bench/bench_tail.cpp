/*
 * bench_tail.cpp - clt-netctl tail's query over a large spool beside grep:
 * a filtered -n 10 (--process of a name that 1 report in 100 has) over
 * CLT_BENCH_TAIL_MB (default 1024) MiB of spool in 64 MiB segments of both
 * kinds, against `grep -c` of the same name over the same files, in one
 * run, each timed from warm caches (grep runs first once to warm them).
 * The goal is within 2x of grep.
 *
 * Not a Google Benchmark: one run of each is seconds long, and what is
 * compared is two whole programs' worth of reading.  bench/run passes its
 * options, which this ignores.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/host/ctl_tail.h"
#include "tests/support/spool_lines.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t SEGMENT_BYTES = 64u << 20;

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

/* Writes about TOTAL bytes of both kinds; the count of lines. */
size_t make_spool(const std::string &dir, size_t total)
{
    const char *names[] = {"/usr/bin/firefox", "/usr/sbin/sshd", "/usr/lib/systemd/systemd-resolved",
                           "/usr/bin/python3.11", "/usr/bin/apt-get"};
    size_t written = 0, lines = 0, seq = 1;
    int segment[2] = {1, 1};
    std::string buf[2];
    auto flush = [&](int k, bool last) {
        std::string name = std::string(k ? "5" : "3") + ".jsonl";
        if (!last) {
            char num[16];
            snprintf(num, sizeof num, ".%010d", segment[k]++);
            name += num;
        }
        std::ofstream(dir + "/" + name, std::ios::binary) << buf[k];
        buf[k].clear();
    };
    while (written < total) {
        spool_report r;
        r.seq = std::to_string(seq);
        r.pid = 1000 + (long)(seq % 5000);
        r.path = seq % 100 == 7 ? "/usr/bin/curl" : names[seq % 5];
        r.src_port = 32768 + (long)(seq % 20000);
        r.dst_ip = "10." + std::to_string(seq % 200) + ".1." + std::to_string(seq % 250);
        r.name = "host" + std::to_string(seq % 977) + ".example.org";
        for (int k = 0; k < 2; k++) {
            r.event = k ? "DNS_QUERY" : "NETWORK_CONNECTION";
            std::string line = r.line() + "\n";
            buf[k] += line;
            written += line.size();
            lines++;
            if (buf[k].size() >= SEGMENT_BYTES)
                flush(k, false);
        }
        seq++;
    }
    flush(0, true);
    flush(1, true);
    return lines;
}

double time_grep(const std::string &dir, long *count)
{
    std::string cmd = "cd '" + dir + "' && cat_count=$(grep -c -h curl 3.jsonl* 5.jsonl* | "
                                      "awk '{s+=$1} END {print s}'); echo $cat_count";
    auto t = std::chrono::steady_clock::now();
    FILE *p = popen(cmd.c_str(), "r");
    if (!p || fscanf(p, "%ld", count) != 1)
        *count = -1;
    if (p)
        pclose(p);
    return seconds_since(t);
}

double time_query(const std::string &dir, size_t *shown)
{
    tail_options o;
    o.spool = dir;
    o.initial = 10;
    o.filter.process = "curl";
    auto t = std::chrono::steady_clock::now();
    spool_tail tail(o);
    *shown = tail.start().size();
    return seconds_since(t);
}

} // namespace

int main()
{
    const char *mb = getenv("CLT_BENCH_TAIL_MB");
    size_t total = (size_t)(mb ? atol(mb) : 1024) << 20;
    char tmpl[] = "/tmp/clt_bench_tail_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    size_t lines = make_spool(dir, total);
    long matched = 0;
    time_grep(dir, &matched); /* warms the page cache */
    double best_grep = 1e9, best_query = 1e9;
    size_t shown = 0;
    for (int round = 0; round < 3; round++) {
        best_grep = std::min(best_grep, time_grep(dir, &matched));
        best_query = std::min(best_query, time_query(dir, &shown));
    }
    fs::remove_all(dir);
    printf("spool: %zu MiB, %zu lines in 64 MiB segments of 3.jsonl and 5.jsonl\n", total >> 20, lines);
    printf("grep -c curl (reference)        %8.3f s  %12.0f lines/s  (%ld lines match)\n", best_grep,
           lines / best_grep, matched);
    printf("tail -n 10 --process curl       %8.3f s  %12.0f lines/s  (%zu shown)\n", best_query,
           lines / best_query, shown);
    printf("ratio tail/grep: %.2f (goal: at most 2)\n", best_query / best_grep);
    return 0;
}
