/*
 * bench_pipeline.cpp - what the worker pays per event against the real
 * stand-ins of a throw-away installation, each figure beside its reference
 * of the same run:
 *  - a suppressed repeat through the router and both gates, against the two
 *    bare table lookups that the gates cannot do without;
 *  - a unique report (a new destination each event) of a process whose tree
 *    has 3 or 16 ancestors, real processes read by the process-capture
 *    stand-in and spooled by the upload stand-in, against formatting the
 *    same report alone;
 *  - the resident memory after a million distinct destinations, against
 *    the memory once the tables have filled;
 *  - each of those three for IPv6 events as well, against the IPv4 figure
 *    of the same run.
 *
 * `bench_pipeline --probe-reports=N --depth=D` makes N unique reports and
 * exits, for bench/run to count their system calls (strace -c -f of two
 * such runs, the difference divided by the difference of N).
 * Prints figures; asserts nothing.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/tavbase/tavbase_test.h"
#include "bench/bench_header.h"
#include "bench/bench_ratio.h"
#include "src/clt_net_impl6.h"
#include "src/clt_net_impl_test.h"
#include "src/dns_query6_test.h"
#include "src/dns_query_test.h"
#include "src/common6.h"
#include "src/flags.h"
#include "src/network_upload6.h"
#include "src/network_upload_test.h"
#include "src/stats.h"
#include "tests/support/test_home.h"

namespace {

/* Destinations a run of distinct events goes through: every address of
 * 10.0.0.0/8 once, with a port of its own, before any repeats. */
constexpr uint32_t kRssDestinations = 1000000;
/* By then every table has filled up (each holds 1024 at most). */
constexpr uint32_t kRssTablesFull = 65536;

TestHome *g_home = nullptr;

uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, bytes, sizeof v);
    return v;
}

/* The I-th distinct destination: an address of 10/8 in network order. */
uint32_t destination(uint32_t i)
{
    return ipv4(10, (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i);
}

net_event_record outbound(uint32_t pid, uint32_t daddr, uint16_t dport)
{
    net_event_record r;
    memset(&r, 0, sizeof r);
    r.kind = NET_EVENT_KIND_NETWORK;
    r.type = NET_EVENT_OUTBOUND;
    r.pid = pid;
    r.saddr = ipv4(192, 168, 1, 10);
    r.sport = htons(50000);
    r.daddr = daddr;
    r.dport = htons(dport);
    return r;
}

/* The I-th distinct IPv6 destination: 2001:db8::I. */
ipv6_addr destination6(uint32_t i)
{
    ipv6_addr a = {{0x20, 0x01, 0x0d, 0xb8}};
    a.b[12] = (uint8_t)(i >> 24);
    a.b[13] = (uint8_t)(i >> 16);
    a.b[14] = (uint8_t)(i >> 8);
    a.b[15] = (uint8_t)i;
    return a;
}

net_event_record6 outbound6(uint32_t pid, const ipv6_addr &daddr, uint16_t dport)
{
    static const ipv6_addr source = {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}};
    net_event_record6 r;
    memset(&r, 0, sizeof r);
    r.kind = NET_EVENT_KIND_NETWORK;
    r.type = NET_EVENT_OUTBOUND;
    r.pid = pid;
    memcpy(r.saddr, source.b, 16);
    r.sport = htons(50000);
    memcpy(r.daddr, daddr.b, 16);
    r.dport = htons(dport);
    return r;
}

void no_pause(DWORD) {}

/* The module's tables and bindings as a started worker has them. */
struct worker_state {
    bool ok = false;
    worker_state()
    {
        g_net_pause = no_pause;
        ok = init_clt_net_impl() == 0 && init_dns_query() == 0 && init_clt_net_impl6() == 0 &&
             init_dns_query6() == 0;
    }
    ~worker_state()
    {
        release_dns_tables6();
        release_dns_tables();
        free_clt_net_impl6();
        free_clt_net_impl();
        g_net_pause = Sleep;
    }
};

/* ---- a chain of processes ---------------------------------------------- */

/* DEPTH processes of ours under init: the leaf is the one reported, and it
 * has DEPTH ancestors, init the last of them.  They sleep in one process
 * group until the chain is dropped. */
class process_chain {
public:
    explicit process_chain(int depth)
    {
        int fds[2];
        if (depth < 1 || pipe(fds) != 0)
            return;
        pid_t first = fork();
        if (first == 0) {
            /* Leaves at once, so that its child is handed to init. */
            if (fork() == 0) {
                setpgid(0, 0);
                for (int level = 1; level < depth; level++)
                    if (fork() != 0)
                        for (;;)
                            pause();
                uint32_t leaf = (uint32_t)getpid();
                if (write(fds[1], &leaf, sizeof leaf) != (ssize_t)sizeof leaf)
                    _exit(1);
                for (;;)
                    pause();
            }
            _exit(0);
        }
        close(fds[1]);
        if (first > 0) {
            waitpid(first, nullptr, 0);
            if (read(fds[0], &leaf_, sizeof leaf_) != (ssize_t)sizeof leaf_)
                leaf_ = 0;
        }
        close(fds[0]);
    }
    ~process_chain()
    {
        if (leaf_ != 0)
            kill(-getpgid((pid_t)leaf_), SIGKILL);
    }
    uint32_t leaf() const { return leaf_; }

    /* The ancestors the process-capture module will find: parents up to
     * the one whose parent is 0. */
    int ancestors() const
    {
        int n = 0;
        for (uint32_t pid = leaf_; pid != 0; n++) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            size_t close_paren = text.rfind(')');
            if (close_paren == std::string::npos)
                return -1;
            char state = 0;
            unsigned parent = 0;
            if (sscanf(text.c_str() + close_paren + 1, " %c %u", &state, &parent) != 2)
                return -1;
            pid = parent;
        }
        return n - 1;
    }

private:
    uint32_t leaf_ = 0;
};

/* ---- suppressed repeats ------------------------------------------------ */

/* One named connection of this process, reported once, then repeated: the
 * router resolves it from the table and both gates run for each repeat
 * (the limit is lifted so that the repeat check, the costlier gate, is the
 * one that refuses). */
void BM_SuppressedRepeat(benchmark::State &state)
{
    worker_state worker;
    if (!worker.ok) {
        state.SkipWithError("the worker's tables did not start");
        return;
    }
    g_catch_net_cnt_max = INT32_MAX;
    const uint32_t daddr = ipv4(203, 0, 113, 7);
    store_dns_name(daddr, "www.example.com");
    net_event_record r = outbound((uint32_t)getpid(), daddr, 443);
    handle_event(&r, nullptr); /* the first one is reported */
    const uint64_t merged = g_stats.upload_merge.load();
    for (auto _ : state) {
        net_event_record copy = r;
        handle_event(&copy, nullptr);
    }
    state.counters["suppressed"] = (double)(g_stats.upload_merge.load() - merged);
    state.SetItemsProcessed(state.iterations());
    g_catch_net_cnt_max = 1024;
}
BENCHMARK(BM_SuppressedRepeat);

/* The same for an IPv6 connection, through the IPv6 router and gates. */
void BM_SuppressedRepeat6(benchmark::State &state)
{
    worker_state worker;
    if (!worker.ok) {
        state.SkipWithError("the worker's tables did not start");
        return;
    }
    g_catch_net_cnt_max = INT32_MAX;
    const ipv6_addr daddr = destination6(7);
    store_dns_name6(daddr.b, "www.example.com");
    net_event_record6 r = outbound6((uint32_t)getpid(), daddr, 443);
    handle_event6(&r); /* the first one is reported */
    const uint64_t merged = g_stats.upload_merge.load();
    for (auto _ : state) {
        net_event_record6 copy = r;
        handle_event6(&copy);
    }
    state.counters["suppressed"] = (double)(g_stats.upload_merge.load() - merged);
    state.SetItemsProcessed(state.iterations());
    g_catch_net_cnt_max = 1024;
}
BENCHMARK(BM_SuppressedRepeat6);

/* The floor of a repeat: the two lookups of its keys, nothing else. */
void BM_Ref_TwoTableLookups(benchmark::State &state)
{
    xhash *counts = xhash_create(free, 0);
    xhash *times = xhash_create(nullptr, 0);
    net_cnt_key nk = {ipv4(203, 0, 113, 7), htons(443)};
    upl_time_key uk = {ipv4(192, 168, 1, 10), ipv4(203, 0, 113, 7), 443, 0x1234u};
    xhash_insert(counts, &nk, sizeof nk, calloc(1, sizeof(net_cnt_value)));
    xhash_insert(times, &uk, sizeof uk, time_value(1000));
    void *value = nullptr;
    for (auto _ : state) {
        benchmark::DoNotOptimize(xhash_search(counts, &nk, sizeof nk, &value));
        benchmark::DoNotOptimize(xhash_search(times, &uk, sizeof uk, &value));
    }
    xhash_destroy(counts);
    xhash_destroy(times);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ref_TwoTableLookups);

/* ---- unique reports ---------------------------------------------------- */

/* The I-th unique connection of PID: a new destination address and port. */
conn_info unique_conn(uint32_t pid, uint32_t i)
{
    conn_info c;
    memset(&c, 0, sizeof c);
    c.pid = pid;
    memcpy(c.protocol, "tcp", sizeof c.protocol);
    c.src_port = 50000;
    c.dst_port = 1024 + (i & 0x7FFF);
    c.saddr = ipv4(192, 168, 1, 10);
    c.daddr = destination(i >> 15);
    return c;
}

void BM_UniqueReport(benchmark::State &state)
{
    process_chain chain((int)state.range(0));
    worker_state worker;
    if (!chain.leaf() || !worker.ok) {
        state.SkipWithError("no process chain or no worker tables");
        return;
    }
    const uint64_t reports = g_stats.upload_count.load();
    uint32_t i = 0;
    for (auto _ : state) {
        conn_info c = unique_conn(chain.leaf(), i++);
        report_connection(&c, CONN_KIND_UNNAMED, nullptr, 0);
    }
    state.counters["reports"] = (double)(g_stats.upload_count.load() - reports);
    state.counters["tree_depth"] = chain.ancestors();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniqueReport)->Arg(3)->Arg(16);

conn_info6 unique_conn6(uint32_t pid, uint32_t i)
{
    conn_info6 c;
    memset(&c, 0, sizeof c);
    c.conn.pid = pid;
    memcpy(c.conn.protocol, "tcp", sizeof c.conn.protocol);
    c.conn.src_port = 50000;
    c.conn.dst_port = 1024 + (i & 0x7FFF);
    net_event_record6 r = outbound6(pid, destination6(i >> 15), 0);
    memcpy(c.saddr, r.saddr, 16);
    memcpy(c.daddr, r.daddr, 16);
    return c;
}

void BM_UniqueReport6(benchmark::State &state)
{
    process_chain chain((int)state.range(0));
    worker_state worker;
    if (!chain.leaf() || !worker.ok) {
        state.SkipWithError("no process chain or no worker tables");
        return;
    }
    const uint64_t reports = g_stats.upload_count.load();
    uint32_t i = 0;
    for (auto _ : state) {
        conn_info6 c = unique_conn6(chain.leaf(), i++);
        report_connection6(&c, CONN_KIND_UNNAMED, nullptr, 0);
    }
    state.counters["reports"] = (double)(g_stats.upload_count.load() - reports);
    state.counters["tree_depth"] = chain.ancestors();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniqueReport6)->Arg(3)->Arg(16);

/* The same report formatted alone, from records already in memory. */
std::vector<proc_info> g_tree;
int g_tree_size = 0;
proc_info *tree_pick(int i) { return i < g_tree_size ? &g_tree[i] : nullptr; }

void fill_proc(proc_info *p, int32_t pid)
{
    memset(p, 0, sizeof *p);
    p->pid = pid;
    p->guid = 0x123456789abcull + (uint64_t)pid;
    p->guid_kind = PROC_GUID_PLAIN;
    snprintf(p->path, sizeof p->path, "/usr/lib/bench/bench_pipeline");
    snprintf(p->md5, sizeof p->md5, "0123456789abcdef0123456789abcdef");
    snprintf(p->cmd_line, sizeof p->cmd_line, "/usr/lib/bench/bench_pipeline --level=%d", pid);
    snprintf(p->user_name, sizeof p->user_name, "root");
}

void BM_Ref_FormatReport(benchmark::State &state)
{
    g_tree_size = (int)state.range(0);
    g_tree.assign(PROC_TREE_MAX, proc_info{});
    for (int i = 0; i < PROC_TREE_MAX; i++)
        fill_proc(&g_tree[i], 100 + i);
    proc_info proc;
    fill_proc(&proc, 4321);
    log_ctm_header header = bench_header();
    conn_info c = unique_conn(4321, 0);
    conn_fill_ip_texts(&c);
    c.proc = &proc;
    g_net_tree_fetch = tree_pick;
    for (auto _ : state)
        benchmark::DoNotOptimize(format_net_report(&header, &c, nullptr));
    g_net_tree_fetch = net_tree_pick;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ref_FormatReport)->Arg(3)->Arg(16);

/* ---- memory over a million destinations -------------------------------- */

double resident_mib()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long size = 0, resident = 0;
    statm >> size >> resident;
    return (double)resident * (double)sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
}

size_t count_lines(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

/* A resolver cache with nothing in it: every destination is a miss, which
 * is what fills g_internal_ip. */
BOOL empty_cache(DNS_CACHE_ENTRY **first)
{
    *first = nullptr;
    return TRUE;
}

/* Every destination goes through the router and both gates; the host
 * header is made to fail right after them, so that a million events take
 * seconds, not the minutes a million uploads would, while every table the
 * worker keeps sees each of them. */
void BM_Rss1MDestinations(benchmark::State &state)
{
    worker_state worker;
    if (!worker.ok) {
        state.SkipWithError("the worker's tables did not start");
        return;
    }
    g_home->write("config/host_state.ini", "[host_state]\nfail = 1\n");
    DnsGetCacheDataTable_fn real_listing = g_dns_get_cache_table;
    g_dns_get_cache_table = empty_cache;
    const std::string log_file = "var/log/agent/clt_net/clt_net.log";
    const size_t lines_before = count_lines(g_home->read(log_file));
    double full = 0, end = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kRssDestinations; i++) {
            net_event_record r = outbound((uint32_t)getpid(), destination(i), (uint16_t)(1024 + (i & 0x3FFF)));
            handle_event(&r, nullptr);
            if (i + 1 == kRssTablesFull)
                full = resident_mib();
        }
        end = resident_mib();
    }
    g_dns_get_cache_table = real_listing;
    g_home->write("config/host_state.ini", "[host_state]\n");
    state.counters["rss_full_MiB"] = full;
    state.counters["rss_1M_MiB"] = end;
    state.counters["growth_MiB"] = end - full;
    /* A warning per event, collapsed: "get common header failed" and
     * "internal ip reach max size: 1024". */
    state.counters["log_lines"] = (double)(count_lines(g_home->read(log_file)) - lines_before);
    state.SetItemsProcessed(state.iterations() * kRssDestinations);
}
BENCHMARK(BM_Rss1MDestinations)->Iterations(1)->Unit(benchmark::kMillisecond);

/* The same million through the IPv6 router, its gates and tables. */
void BM_Rss1MDestinations6(benchmark::State &state)
{
    worker_state worker;
    if (!worker.ok) {
        state.SkipWithError("the worker's tables did not start");
        return;
    }
    g_home->write("config/host_state.ini", "[host_state]\nfail = 1\n");
    DnsGetCacheDataTable_fn real_listing = g_dns_get_cache_table;
    g_dns_get_cache_table = empty_cache;
    double full = 0, end = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kRssDestinations; i++) {
            net_event_record6 r = outbound6((uint32_t)getpid(), destination6(i), (uint16_t)(1024 + (i & 0x3FFF)));
            handle_event6(&r);
            if (i + 1 == kRssTablesFull)
                full = resident_mib();
        }
        end = resident_mib();
    }
    g_dns_get_cache_table = real_listing;
    g_home->write("config/host_state.ini", "[host_state]\n");
    state.counters["rss_full_MiB"] = full;
    state.counters["rss_1M_MiB"] = end;
    state.counters["growth_MiB"] = end - full;
    state.counters["tables_entries"] = (double)(net_cnt6_count() + upl_time6_count() +
                                                xhash_count(g_internal_ip6));
    state.SetItemsProcessed(state.iterations() * kRssDestinations);
}
BENCHMARK(BM_Rss1MDestinations6)->Iterations(1)->Unit(benchmark::kMillisecond);

/* ---- the system-call probe --------------------------------------------- */

/* N unique reports of a depth-D process and nothing else. */
int probe(int reports, int depth)
{
    process_chain chain(depth);
    worker_state worker;
    if (!chain.leaf() || !worker.ok) {
        fprintf(stderr, "bench_pipeline: no process chain or no worker tables\n");
        return 1;
    }
    for (int i = 0; i < reports; i++) {
        conn_info c = unique_conn(chain.leaf(), (uint32_t)i);
        report_connection(&c, CONN_KIND_UNNAMED, nullptr, 0);
    }
    printf("reports: %llu, tree depth: %d\n", (unsigned long long)g_stats.upload_count.load(),
           chain.ancestors());
    return 0;
}

/* The value of --NAME=VALUE among the arguments, or -1. */
int flag(int argc, char **argv, const char *name)
{
    std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return atoi(argv[i] + prefix.size());
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    TestHome home;
    g_home = &home;
    home.write("config/host_state.ini", "[host_state]\n");
    home.write("config/upload2mgr.ini", "[upload]\n");
    autolog_init(home.path("var/log/agent/clt_net").c_str(), 5);
    int rc;
    int reports = flag(argc, argv, "probe-reports");
    if (reports >= 0) {
        int depth = flag(argc, argv, "depth");
        rc = probe(reports, depth > 0 ? depth : 3);
    } else {
        rc = bench_ratio::main(argc, argv,
                               {
                                   {"BM_SuppressedRepeat", "BM_Ref_TwoTableLookups", 0},
                                   {"BM_SuppressedRepeat", "", 0, nullptr, 200},
                                   {"BM_UniqueReport/3", "BM_Ref_FormatReport/3", 0},
                                   {"BM_UniqueReport/3", "", 0, nullptr, 20000},
                                   {"BM_UniqueReport/16", "BM_Ref_FormatReport/16", 0},
                                   {"BM_Rss1MDestinations/iterations:1", "", 0, "growth_MiB", 1},
                                   {"BM_Rss1MDestinations/iterations:1", "", 0, "log_lines", 0},
                                   {"BM_UniqueReport6/3", "BM_UniqueReport/3", 1.2},
                                   {"BM_UniqueReport6/16", "BM_UniqueReport/16", 1.2},
                                   {"BM_SuppressedRepeat6", "BM_SuppressedRepeat", 1.5},
                                   {"BM_Rss1MDestinations6/iterations:1", "", 0, "growth_MiB", 1},
                               });
    }
    autolog_deinit();
    return rc;
}
