/*
 * etw_ebpf.cpp - the "ebpf" capture source: loads etw_tcp.bpf.c (embedded
 * as a libbpf skeleton at build time), attaches it, and turns the records
 * of its ring buffer into etw_records on the capture thread.
 *
 * The object holds two programs for accepts, and one load keeps only one of
 * them.  The first attempt loads the trampoline (fexit on inet_csk_accept,
 * which runs only when a connection is accepted); a kernel that refuses
 * trampolines (EPERM even as root on some hosts) fails that load, and a
 * second attempt with a fresh object loads the BTF tracepoint on sys_exit
 * instead, which runs at the end of every system call and costs each one a
 * little.  ebpf_programs() names the set that runs; libbpf's complaints
 * about the first attempt go to the log at debug level only.
 *
 * The kernel side never waits for us, nor wakes us for each record: the
 * ring buffer is read every kRingPollMs, and at once only when it fills
 * past a sixteenth.  While the sink holds an event back
 * (the module's ring has no room), the records behind it stay in the BPF
 * ring buffer (kEbpfRingBytes, about 100,000 events); when that is full
 * the kernel drops them and counts them.  The count is read after every
 * poll; each increase is logged and reported to the sink, so a loss is
 * never silent.  So are the runs of the programs that the kernel skipped
 * (read from the programs' recursion_misses; logged at most every
 * kSkippedLogMs) and connects whose socket had no room for their owner.
 *
 * Built without clang, bpftool, libbpf or kernel BTF, this source is absent
 * and ebpf_open says so.
 */
#include "agent/modules/etw/etw_sources.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "agent/tavbase/tavbase.h"

#if CLT_ETW_EBPF

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <time.h>

#include "agent/modules/etw/etw_tcp_event.h"
#include "etw_tcp.skel.h"

/* Owned by the capture thread that runs the source. */
struct ebpf_source {
    etw_tcp *skel = nullptr;
    ring_buffer *ring = nullptr;
    const capture_sink *sink = nullptr; /* set while ebpf_run runs */
    bool ended = false;                 /* the sink ended the run */
    uint64_t lost_logged = 0;           /* lost_events already logged */
    uint64_t untracked_logged = 0;      /* untracked_connects already counted */
    uint64_t skipped_counted = 0;       /* the programs' recursion_misses already counted */
    uint64_t skipped_logged_ms = 0;     /* when skipped runs were last logged */
    uint64_t skipped_unlogged = 0;      /* counted since */
    std::string programs;
};

namespace {

/* The program does not wake us for each record (etw_tcp.bpf.c), so this
 * is how long a record may wait to be read, and how soon a stop is
 * noticed. */
constexpr int kRingPollMs = 10;
/* Runs the kernel skipped come in storms: logged at most this often. */
constexpr uint64_t kSkippedLogMs = 10000;

/* Set while a load is only a first try: its failure is expected on some
 * kernels, and libbpf's verifier dump would only alarm whoever reads the
 * log.  libbpf's printer is process-wide, hence the atomic. */
std::atomic<bool> g_libbpf_quiet{false};

/* libbpf's own diagnostics go to the agent log; its debug chatter does not. */
int libbpf_log(enum libbpf_print_level level, const char *format, va_list args)
{
    if (level == LIBBPF_DEBUG)
        return 0;
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    int as = level == LIBBPF_WARN ? LOG_WARNING : LOG_INFO;
    if (g_libbpf_quiet.load(std::memory_order_relaxed))
        as = LOG_DEBUG;
    error_output(as, __FILE_NAME__, __LINE__, "etw: %s", line);
    return 0;
}

capture_kind kind_of(const etw_tcp_event &e)
{
    if (e.what == ETW_TCP_LISTEN)
        return capture_kind::listen;
    return e.what == ETW_TCP_ACCEPT ? capture_kind::accepted : capture_kind::outbound;
}

etw_record to_record(const etw_tcp_event &e, int32_t &type)
{
    etw_record r{};
    r.pid = e.pid;
    r.saddr = e.saddr;
    r.sport = e.sport;
    if (e.what == ETW_TCP_LISTEN) {
        type = ETW_EVENT_LISTEN;
        r.direction = 0; /* TCP */
        return r;
    }
    type = ETW_EVENT_NETWORK;
    r.direction = e.what == ETW_TCP_ACCEPT ? 1 : 0;
    r.daddr = e.daddr;
    r.dport = e.dport;
    r.connect_status = e.status;
    carry_set_start(r.carry, e.start_ns);
    return r;
}

/* One record of the ring buffer; a negative answer stops the poll. */
int on_ring_record(void *ctx, void *data, size_t size)
{
    auto *src = static_cast<ebpf_source *>(ctx);
    const capture_sink &sink = *src->sink;
    if (size < sizeof(etw_tcp_event))
        return 0;
    etw_tcp_event e;
    memcpy(&e, data, sizeof e);
    if (e.what != ETW_TCP_CONNECT && e.what != ETW_TCP_ACCEPT && e.what != ETW_TCP_LISTEN)
        return 0;
    if (e.form != ETW_TCP_IPV4) {
        sink.cannot_carry(sink.ctx, kind_of(e), e.form == ETW_TCP_IPV6 ? uncarried::ipv6 : uncarried::not_tcp);
        return 0;
    }
    int32_t type = 0;
    etw_record r = to_record(e, type);
    if (!sink.deliver(sink.ctx, type, &r, sizeof r)) {
        src->ended = true;
        return -1;
    }
    return 0;
}

/* Runs of the loaded programs that the kernel skipped because the same
 * program already ran on that CPU: a state change in an interrupt that
 * came while the program handled another one.  The kernel counts them in
 * each program's recursion_misses. */
uint64_t kernel_skipped_runs(const ebpf_source &src)
{
    uint64_t n = 0;
    bpf_program *prog;
    bpf_object__for_each_program(prog, src.skel->obj)
    {
        int fd = bpf_program__fd(prog);
        bpf_prog_info info;
        memset(&info, 0, sizeof info);
        uint32_t len = sizeof info;
        if (fd >= 0 && bpf_obj_get_info_by_fd(fd, &info, &len) == 0)
            n += info.recursion_misses;
    }
    return n;
}

uint64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void count_skipped(ebpf_source &src)
{
    uint64_t skipped = kernel_skipped_runs(src);
    if (skipped > src.skipped_counted) {
        src.sink->skipped(src.sink->ctx, skipped - src.skipped_counted);
        src.skipped_unlogged += skipped - src.skipped_counted;
        src.skipped_counted = skipped;
    }
    uint64_t now = now_ms();
    if (src.skipped_unlogged && now - src.skipped_logged_ms >= kSkippedLogMs) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "etw: ebpf: the kernel skipped %I64u runs of the capture programs (%I64u in all): each may "
                     "have been an event",
                     (unsigned long long)src.skipped_unlogged, (unsigned long long)skipped);
        src.skipped_unlogged = 0;
        src.skipped_logged_ms = now;
    }
}

void count_losses(ebpf_source &src)
{
    uint64_t untracked = __atomic_load_n(&src.skel->bss->untracked_connects, __ATOMIC_RELAXED);
    if (untracked != src.untracked_logged) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "etw: ebpf: %I64u connects not followed: their sockets had no room for the owner",
                     (unsigned long long)(untracked - src.untracked_logged));
        src.sink->lost(src.sink->ctx, untracked - src.untracked_logged);
        src.untracked_logged = untracked;
    }
    count_skipped(src);
    uint64_t lost = __atomic_load_n(&src.skel->bss->lost_events, __ATOMIC_RELAXED);
    if (lost == src.lost_logged)
        return;
    error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                 "etw: ebpf: %I64u events lost because the ring buffer was full (%I64u in all)",
                 (unsigned long long)(lost - src.lost_logged), (unsigned long long)lost);
    src.sink->lost(src.sink->ctx, lost - src.lost_logged);
    src.lost_logged = lost;
}

std::string failure(const char *step, int err)
{
    return std::string(step) + ": " + strerror(err < 0 ? -err : err);
}

/* Opens, loads and attaches a fresh object with one of the two accept
 * programs; on failure nothing is left and `why` says which step failed. */
bool load_set(ebpf_source &src, bool trampoline, uint32_t netns, std::string &why)
{
    src.skel = etw_tcp__open();
    if (!src.skel) {
        why = failure("opening the eBPF program", errno);
        return false;
    }
    bpf_map__set_max_entries(src.skel->maps.events, kEbpfRingBytes);
    src.skel->rodata->watch_netns = netns;
    src.skel->rodata->wakeup_bytes = kEbpfRingBytes / 16;
    bpf_program__set_autoload(src.skel->progs.on_accept, trampoline);
    bpf_program__set_autoload(src.skel->progs.on_accept_exit, !trampoline);
    int err = etw_tcp__load(src.skel);
    if (err)
        why = failure("loading", err);
    else if ((err = etw_tcp__attach(src.skel)) != 0)
        why = failure("attaching", err);
    if (!err)
        return true;
    etw_tcp__destroy(src.skel);
    src.skel = nullptr;
    return false;
}

} // namespace

ebpf_source *ebpf_open(uint32_t netns, std::string &why)
{
    libbpf_set_print(libbpf_log);
    auto *src = new ebpf_source;
    std::string no_trampoline, no_tracepoint;
    g_libbpf_quiet.store(true, std::memory_order_relaxed);
    bool loaded = load_set(*src, true, netns, no_trampoline);
    g_libbpf_quiet.store(false, std::memory_order_relaxed);
    if (loaded) {
        src->programs = "trampolines (tp_btf/inet_sock_set_state, fexit/inet_csk_accept)";
    } else if (load_set(*src, false, netns, no_tracepoint)) {
        src->programs = "tracepoints (tp_btf/inet_sock_set_state, tp_btf/sys_exit for accepts; trampolines: " +
                        no_trampoline + ")";
    } else {
        why = "the eBPF program with trampolines: " + no_trampoline + "; with tracepoints only: " + no_tracepoint;
        ebpf_close(src);
        return nullptr;
    }
    src->ring = ring_buffer__new(bpf_map__fd(src->skel->maps.events), on_ring_record, src, nullptr);
    if (!src->ring) {
        why = failure("opening the ring buffer", errno);
        ebpf_close(src);
        return nullptr;
    }
    return src;
}

const std::string &ebpf_programs(const ebpf_source *src) { return src->programs; }

void ebpf_run(ebpf_source *src, const capture_sink &sink)
{
    src->sink = &sink;
    src->ended = false;
    bool failing = false;
    while (!src->ended && !sink.wait(sink.ctx, 0)) {
        /* The wait ends early only for a forced wakeup; what arrived
         * without one is read by the consume that follows. */
        int n = ring_buffer__poll(src->ring, kRingPollMs);
        if (n >= 0 && !src->ended)
            n = ring_buffer__consume(src->ring);
        if (n < 0 && n != -EINTR && !src->ended) {
            if (!failing)
                error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: ebpf: polling the ring buffer failed: %s",
                             strerror(-n));
            failing = true;
            if (sink.wait(sink.ctx, kRingPollMs))
                break;
        } else {
            failing = false;
        }
        count_losses(*src);
    }
    src->sink = nullptr;
}

void ebpf_close(ebpf_source *src)
{
    if (!src)
        return;
    ring_buffer__free(src->ring);
    etw_tcp__destroy(src->skel);
    delete src;
}

#else /* built without the eBPF source */

struct ebpf_source {
    std::string programs;
};

ebpf_source *ebpf_open(uint32_t, std::string &why)
{
    why = "this build has no eBPF source (clang, bpftool, libbpf or /sys/kernel/btf/vmlinux was missing "
          "when it was built)";
    return nullptr;
}

const std::string &ebpf_programs(const ebpf_source *src) { return src->programs; }
void ebpf_run(ebpf_source *, const capture_sink &) {}
void ebpf_close(ebpf_source *src) { delete src; }

#endif
