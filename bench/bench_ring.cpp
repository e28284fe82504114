/*
 * bench_ring.cpp - the hand-over from the capture thread to the worker,
 * each figure beside its reference of the same run: the event ring's push
 * and drain against boost::lockfree::spsc_queue (two threads, and one),
 * the capture callback against a bare 40-byte copy and against the copy
 * with the ring's two full fences, the callback with its dispatch to a
 * no-op handler, and a full ring: what one dropped record costs the
 * capture thread and the worker, and how many log lines a million of them
 * write.  Prints figures; asserts nothing.
 *
 * The program is its own installation (TestHome): server.ini names a
 * manager so that the default filter fills, and the log goes to a file of
 * its own at the shipped threshold (information).
 */
#include <pthread.h>
#include <sched.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/lockfree/spsc_queue.hpp>

#include "bench/bench_ratio.h"
#include "src/etw_event_impl_test.h"
#include "tests/support/test_home.h"

namespace {

constexpr uint32_t kRing = EVENT_RING_CAPACITY;
/* Records handed over per iteration of a two-thread run: long enough that
 * starting the producer does not count. */
constexpr uint32_t kTwoThreadBatch = 1u << 20;
/* Records pushed, then drained, per iteration of a one-thread run. */
constexpr uint32_t kOneThreadBatch = 256;
/* How many callbacks a one-thread run makes before it frees the ring. */
constexpr uint32_t kCatchUp = 512;
constexpr uint32_t kOverloadDrops = 1000000;

TestHome *g_home = nullptr;

/* The reference: the same capacity, a record of the same size. */
using spsc = boost::lockfree::spsc_queue<net_event_record, boost::lockfree::capacity<kRing>>;

/* A record that differs from the one before it, so no copy is skipped. */
net_event_record numbered(uint32_t n)
{
    net_event_record r = {};
    r.kind = NET_EVENT_KIND_NETWORK;
    r.pid = n;
    return r;
}

uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, bytes, sizeof v);
    return v;
}

/* An outbound connection that passes the default filter. */
etw_record connection()
{
    etw_record r;
    memset(&r, 0, sizeof r);
    r.direction = NET_EVENT_OUTBOUND;
    r.pid = 4321;
    r.saddr = ipv4(192, 168, 1, 10);
    r.sport = htons(50000);
    r.daddr = ipv4(203, 0, 113, 7);
    r.dport = htons(443);
    return r;
}

/* The consumer frees every slot at once: what a worker that kept up would
 * have done, without its cost. */
void free_ring()
{
    g_event_ring->read_count.store(g_event_ring->write_count.load(std::memory_order_relaxed),
                                   std::memory_order_release);
}

/* ---- push and drain: two threads ------------------------------------- */

/* Both two-thread runs put the producer and the consumer on the same two
 * processors (the last two this process may use), so that the ring and its
 * reference cross the same distance between caches. */
struct cpu_pair {
    int producer = -1, consumer = -1;
};

cpu_pair pick_cpus()
{
    cpu_set_t set;
    cpu_pair pair;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return pair;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        if (pair.consumer < 0)
            pair.consumer = cpu;
        else {
            pair.producer = cpu;
            break;
        }
    }
    return pair;
}

void pin_to(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

/* Pins the calling thread for the life of the object, then lets it go. */
struct pinned {
    cpu_set_t saved;
    explicit pinned(int cpu)
    {
        sched_getaffinity(0, sizeof saved, &saved);
        pin_to(cpu);
    }
    ~pinned() { pthread_setaffinity_np(pthread_self(), sizeof saved, &saved); }
};

/* The producer waits for room the way push_event looks for it, by a copy of
 * read_count it refreshes only when the ring looks full by the copy, so
 * that no record is dropped and the waiting adds no reading of its own. */
void produce_into_ring(uint32_t count)
{
    uint32_t seen_read = g_event_ring->read_count.load(std::memory_order_acquire);
    uint32_t written = g_event_ring->write_count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; i++, written++) {
        while (written - seen_read >= kRing)
            seen_read = g_event_ring->read_count.load(std::memory_order_acquire);
        net_event_record r = numbered(i);
        push_event(&r);
    }
}

void BM_RingTwoThreads(benchmark::State &state)
{
    const cpu_pair cpus = pick_cpus();
    pinned consumer_cpu(cpus.consumer);
    create_event_ring();
    for (auto _ : state) {
        const uint32_t target = g_event_ring->read_count.load() + kTwoThreadBatch;
        std::thread producer([&] {
            pin_to(cpus.producer);
            produce_into_ring(kTwoThreadBatch);
        });
        /* The worker's own step: it waits on the event when it finds the
         * ring empty, as the main loop does. */
        while (g_event_ring->read_count.load(std::memory_order_relaxed) != target)
            drain_event_ring();
        producer.join();
    }
    release_event_ring();
    state.SetItemsProcessed(state.iterations() * kTwoThreadBatch);
}
BENCHMARK(BM_RingTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Ref_SpscTwoThreads(benchmark::State &state)
{
    const cpu_pair cpus = pick_cpus();
    pinned consumer_cpu(cpus.consumer);
    auto queue = std::make_unique<spsc>();
    for (auto _ : state) {
        std::thread producer([&] {
            pin_to(cpus.producer);
            for (uint32_t i = 0; i < kTwoThreadBatch; i++) {
                net_event_record r = numbered(i);
                while (!queue->push(r)) {
                }
            }
        });
        net_event_record r;
        for (uint32_t taken = 0; taken < kTwoThreadBatch;) {
            if (queue->pop(r)) {
                benchmark::DoNotOptimize(r);
                taken++;
            }
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kTwoThreadBatch);
}
BENCHMARK(BM_Ref_SpscTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

/* ---- push and drain: one thread --------------------------------------- */

void BM_RingOneThread(benchmark::State &state)
{
    create_event_ring();
    for (auto _ : state) {
        for (uint32_t i = 0; i < kOneThreadBatch; i++) {
            net_event_record r = numbered(i);
            push_event(&r);
        }
        for (uint32_t i = 0; i < kOneThreadBatch; i++)
            drain_event_ring();
    }
    release_event_ring();
    state.SetItemsProcessed(state.iterations() * kOneThreadBatch);
}
BENCHMARK(BM_RingOneThread);

void BM_Ref_SpscOneThread(benchmark::State &state)
{
    auto queue = std::make_unique<spsc>();
    for (auto _ : state) {
        for (uint32_t i = 0; i < kOneThreadBatch; i++)
            queue->push(numbered(i));
        net_event_record r;
        for (uint32_t i = 0; i < kOneThreadBatch; i++) {
            queue->pop(r);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * kOneThreadBatch);
}
BENCHMARK(BM_Ref_SpscOneThread);

/* ---- the capture callback ---------------------------------------------- */

void BM_CaptureCallback(benchmark::State &state)
{
    create_event_ring();
    etw_record in = connection();
    uint32_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(capture_callback(ETW_EVENT_NETWORK, &in));
        if (++n == kCatchUp) {
            n = 0;
            free_ring();
        }
    }
    release_event_ring();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureCallback);

/* A slot array of the ring's size, so the copies go where the ring's go. */
struct bare_slots {
    alignas(EVENT_RING_LINE) unsigned char slots[kRing][EVENT_RING_RECORD_SIZE];
    alignas(EVENT_RING_LINE) std::atomic<uint32_t> count{0};
};

void BM_Ref_Copy40(benchmark::State &state)
{
    auto s = std::make_unique<bare_slots>();
    net_event_record r = numbered(1);
    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&r);
        memcpy(s->slots[i++ & (kRing - 1)], &r, sizeof r);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ref_Copy40);

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
void BM_Ref_Copy40TwoFences(benchmark::State &state)
{
    auto s = std::make_unique<bare_slots>();
    net_event_record r = numbered(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(&r);
        uint32_t n = s->count.load(std::memory_order_relaxed);
        memcpy(s->slots[n & (kRing - 1)], &r, sizeof r);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        s->count.store(n + 1, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    state.SetItemsProcessed(state.iterations());
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
BENCHMARK(BM_Ref_Copy40TwoFences);

/* ---- callback, ring and dispatch to a no-op handler ------------------- */

void noop_handler(net_event_record *record, handler_node *) { benchmark::DoNotOptimize(record); }

void BM_CallbackToNoopHandler(benchmark::State &state)
{
    create_event_ring();
    init_handler_registry();
    register_network_event_handler(noop_handler, "noop");
    etw_record in = connection();
    for (auto _ : state) {
        capture_callback(ETW_EVENT_NETWORK, &in);
        drain_event_ring();
    }
    release_handler_registry();
    release_event_ring();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallbackToNoopHandler);

/* The fastest queue and a call through a pointer, as the floor of a
 * hand-over to a handler. */
void BM_Ref_SpscPushPopCall(benchmark::State &state)
{
    auto queue = std::make_unique<spsc>();
    void (*volatile handler)(net_event_record *, handler_node *) = noop_handler;
    net_event_record in = numbered(1), out;
    for (auto _ : state) {
        queue->push(in);
        queue->pop(out);
        handler(&out, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ref_SpscPushPopCall);

/* ---- a full ring ------------------------------------------------------- */

/* What the capture thread pays for a record that finds the ring full.  The
 * drops it counts are the worker's to log; their lines are measured below,
 * so here the worker is told they were logged. */
void BM_DropPath(benchmark::State &state)
{
    create_event_ring();
    etw_record in = connection();
    for (uint32_t i = 0; i < kRing; i++)
        capture_callback(ETW_EVENT_NETWORK, &in);
    for (auto _ : state)
        benchmark::DoNotOptimize(capture_callback(ETW_EVENT_NETWORK, &in));
    g_event_ring->drops_logged = g_event_ring->dropped.load();
    release_event_ring();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DropPath);

size_t count_lines(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

/* A million records against a full ring, as one overload: the capture
 * thread's cost per drop, the worker's cost of logging them all, and the
 * log lines that the whole of it leaves in a fresh log file. */
void BM_Overload1M(benchmark::State &state)
{
    const std::string dir = g_home->path("var/log/agent/clt_net");
    double capture_ns = 0, worker_ns = 0;
    size_t lines = 0;
    for (auto _ : state) {
        g_home->remove("var/log/agent/clt_net/clt_net.log");
        autolog_init(dir.c_str(), 5);
        create_event_ring();
        etw_record in = connection();
        for (uint32_t i = 0; i < kRing; i++)
            capture_callback(ETW_EVENT_NETWORK, &in);
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kOverloadDrops; i++)
            capture_callback(ETW_EVENT_NETWORK, &in);
        auto t1 = std::chrono::steady_clock::now();
        drain_event_ring(); /* the worker finds the drops and logs them */
        auto t2 = std::chrono::steady_clock::now();
        free_ring();
        release_event_ring();
        autolog_deinit();
        capture_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / kOverloadDrops;
        worker_ns = std::chrono::duration<double, std::nano>(t2 - t1).count() / kOverloadDrops;
        lines = count_lines(g_home->read("var/log/agent/clt_net/clt_net.log"));
    }
    state.counters["capture_ns_per_drop"] = capture_ns;
    state.counters["worker_ns_per_drop"] = worker_ns;
    state.counters["log_lines"] = (double)lines;
    state.SetItemsProcessed(state.iterations() * kOverloadDrops);
}
BENCHMARK(BM_Overload1M)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    TestHome home;
    g_home = &home;
    home.write("config/server.ini", "[config]\naddr = 10.1.2.3\n");
    autolog_init(home.path("var/log/agent/clt_net").c_str(), 5);
    int rc = bench_ratio::main(
        argc, argv,
        {
            /* Throughput as cost: 0.7x the speed is 1/0.7 the cost. */
            {"BM_RingTwoThreads/real_time", "BM_Ref_SpscTwoThreads/real_time", 1 / 0.7},
            {"BM_RingOneThread", "BM_Ref_SpscOneThread", 0},
            {"BM_CaptureCallback", "BM_Ref_Copy40TwoFences", 3.0},
            {"BM_CaptureCallback", "BM_Ref_Copy40", 0},
            {"BM_CallbackToNoopHandler", "BM_Ref_SpscPushPopCall", 0},
            {"BM_DropPath", "BM_Ref_Copy40TwoFences", 0},
            {"BM_DropPath", "", 0, nullptr, 50},
            {"BM_Overload1M/iterations:1", "", 0, "log_lines", 99},
        });
    autolog_deinit();
    return rc;
}
