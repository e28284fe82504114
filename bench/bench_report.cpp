/*
 * bench_report.cpp - what one event costs the reporting side: formatting a
 * network-connection, DNS-query or listening report (with and without a
 * full process tree), and passing the limiter and the repeat suppression.
 * Prints figures; asserts nothing.
 */
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/tavbase/tavbase_test.h"
#include "bench/bench_header.h"
#include "src/clt_net_impl_test.h"
#include "src/listening_upload_test.h"
#include "src/network_upload_test.h"

namespace {

// Starts from an all-zero record, so every field not set here reads as zero or an empty string.
// The caller owns the result. The pid is added to the guid's base, so different pids give
// different guids.
std::unique_ptr<proc_info> make_proc(int32_t pid, const char *path)
{
    auto p = std::make_unique<proc_info>();
    memset(p.get(), 0, sizeof *p);
    p->pid = pid;
    p->guid = 0x123456789abcull + (uint64_t)pid;
    p->guid_kind = PROC_GUID_PLAIN;
    snprintf(p->path, sizeof p->path, "%s", path);
    snprintf(p->md5, sizeof p->md5, "0123456789abcdef0123456789abcdef");
    snprintf(p->cmd_line, sizeof p->cmd_line,
             "\"%s\" --type=renderer --field-trial-handle=1788,i,1234 /prefetch:1", path);
    snprintf(p->user_name, sizeof p->user_name, "alice");
    snprintf(p->app_type, sizeof p->app_type, "browser");
    return p;
}

/* The tree records the formatters fetch instead of the capture module's. */
std::vector<std::unique_ptr<proc_info>> g_tree;
// How many records of g_tree the two fetchers give out. The vector itself is always filled to
// PROC_TREE_MAX, so this count alone sets the size of the tree a report sees.
int g_tree_size = 0;
// bench_pop's cursor into g_tree. It only moves forward, so it has to go back to 0 before each
// report that is to see the whole tree.
int g_pop_next = 0;
proc_info *bench_pick(int i) { return i < g_tree_size ? g_tree[i].get() : nullptr; }
proc_info *bench_pop(int) { return g_pop_next < g_tree_size ? g_tree[g_pop_next++].get() : nullptr; }

conn_info make_conn(proc_info *proc, uint32_t i)
{
    conn_info c;
    memset(&c, 0, sizeof c);
    c.pid = 4321;
    c.proc = proc;
    strcpy(c.protocol, "tcp");
    c.src_port = 50000;
    c.dst_port = 443 + (i & 255);
    snprintf(c.src_ip, sizeof c.src_ip, "192.168.1.10");
    snprintf(c.dst_ip, sizeof c.dst_ip, "203.0.113.%u", (i >> 8) & 255);
    c.saddr = inet_addr(c.src_ip); /* what the gates key on */
    c.daddr = inet_addr(c.dst_ip);
    return c;
}

// Must run before any formatting, since it installs both fetch hooks. nodes may not exceed
// PROC_TREE_MAX, the number of records built here; with 0 both fetchers return null at once.
void setup_tree(int nodes)
{
    g_tree.clear();
    for (int i = 0; i < PROC_TREE_MAX; i++)
        g_tree.push_back(make_proc(100 + i, "C:\\Windows\\System32\\svchost.exe"));
    g_tree_size = nodes;
    g_net_tree_fetch = bench_pick;
    g_listen_tree_fetch = bench_pop;
}

void BM_FormatNetReport(benchmark::State &state)
{
    setup_tree((int)state.range(0));
    auto proc = make_proc(4321, "C:\\Program Files\\Browser\\browser.exe");
    log_ctm_header header = bench_header();
    conn_info conn = make_conn(proc.get(), 0);
    size_t bytes = 0;
    for (auto _ : state) {
        char *text = format_net_report(&header, &conn, nullptr);
        benchmark::DoNotOptimize(text);
        // The strlen runs inside the timed loop, so its cost is part of the figure. A null report
        // counts as 0 bytes.
        bytes = text ? strlen(text) : 0;
    }
    state.counters["report_bytes"] = (double)bytes;
}
BENCHMARK(BM_FormatNetReport)->Arg(0)->Arg(16);

void BM_FormatDnsReport(benchmark::State &state)
{
    setup_tree((int)state.range(0));
    auto proc = make_proc(4321, "C:\\Program Files\\Browser\\browser.exe");
    log_ctm_header header = bench_header();
    conn_info conn = make_conn(proc.get(), 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(format_net_report(&header, &conn, "www.example.com"));
}
BENCHMARK(BM_FormatDnsReport)->Arg(0)->Arg(16);

void BM_FormatListenReport(benchmark::State &state)
{
    setup_tree((int)state.range(0));
    auto proc = make_proc(4321, "C:\\Windows\\System32\\svchost.exe");
    log_ctm_header header = bench_header();
    listen_info info;
    memset(&info, 0, sizeof info);
    info.src_port = 445;
    strcpy(info.src_ip, "0.0.0.0");
    info.proc = proc.get();
    for (auto _ : state) {
        // Without this rewind the cursor would stay at the end once the records were used up, and
        // later iterations would format a report without its tree.
        g_pop_next = 0;
        benchmark::DoNotOptimize(format_listen_report(&header, &info));
    }
}
BENCHMARK(BM_FormatListenReport)->Arg(0)->Arg(16);

/* The two gates of one connection event over `range(0)` distinct
 * connections, cycled: after the first round every event is a repeat
 * within the upload interval. */
void BM_LimiterAndRepeatCheck(benchmark::State &state)
{
    const uint32_t distinct = (uint32_t)state.range(0);
    tavbase_test_set_clock_ms(10000 * 1000ull);
    g_catch_net_cnt_max = INT32_MAX; /* measure passing events, never refused ones */
    g_net_cnt_build_time = 0;
    g_net_cnt = xhash_create(free, 0);
    g_upl_time = xhash_create(nullptr, 0);
    std::vector<conn_info> conns;
    for (uint32_t i = 0; i < distinct; i++)
        conns.push_back(make_conn(nullptr, i));
    // Unsigned wrap-around does not disturb the cycle, because both registered sizes, 1 and 512,
    // divide 2^32.
    uint32_t i = 0;
    for (auto _ : state) {
        conn_info &c = conns[i++ % distinct];
        if (check_net_cnt(&c) == 0)
            benchmark::DoNotOptimize(check_upl_time(&c, "www.example.com", 15));
    }
    // The library may call this function several times while it settles the iteration count. Each
    // call therefore builds its own tables and leaves no pointer to destroyed ones behind.
    xhash_destroy(g_net_cnt);
    xhash_destroy(g_upl_time);
    g_net_cnt = g_upl_time = nullptr;
    g_catch_net_cnt_max = 1024;
    tavbase_test_clear_clock();
}
BENCHMARK(BM_LimiterAndRepeatCheck)->Arg(1)->Arg(512);

} // namespace

BENCHMARK_MAIN();
