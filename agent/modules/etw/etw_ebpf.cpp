/*
 * etw_ebpf.cpp - the "ebpf" capture source: loads etw_tcp.bpf.c (embedded
 * as a libbpf skeleton at build time), attaches it, and turns the records
 * of its ring buffer into etw_records on the capture thread.
 *
 * The kernel side never waits for us: when the registered callback is slow,
 * records queue in the ring buffer (kEbpfRingBytes), and when that is full
 * the kernel drops them and counts them.  The count is read after every
 * poll and each increase is logged, so a loss is never silent.
 *
 * Built without clang, bpftool, libbpf or kernel BTF, this source is absent
 * and ebpf_open says so.
 */
#include "agent/modules/etw/etw_sources.h"

#include <errno.h>
#include <string.h>

#include "agent/tavbase/tavbase.h"

#if CLT_ETW_EBPF

#include <bpf/libbpf.h>

#include "agent/modules/etw/etw_tcp_event.h"
#include "etw_tcp.skel.h"

/* Owned by the capture thread that runs the source. */
struct ebpf_source {
    etw_tcp *skel = nullptr;
    ring_buffer *ring = nullptr;
    const capture_sink *sink = nullptr; /* set while ebpf_run runs */
    uint64_t lost_logged = 0;           /* lost_events already logged */
};

namespace {

constexpr int kRingPollMs = 100; /* how soon a stop is noticed */

/* libbpf's own diagnostics go to the agent log; its debug chatter does not. */
int libbpf_log(enum libbpf_print_level level, const char *format, va_list args)
{
    if (level == LIBBPF_DEBUG)
        return 0;
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    error_output(level == LIBBPF_WARN ? LOG_WARNING : LOG_INFO, __FILE_NAME__, __LINE__, "etw: %s", line);
    return 0;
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
    return r;
}

int on_ring_record(void *ctx, void *data, size_t size)
{
    auto *src = static_cast<ebpf_source *>(ctx);
    if (size < sizeof(etw_tcp_event))
        return 0;
    etw_tcp_event e;
    memcpy(&e, data, sizeof e);
    if (e.what != ETW_TCP_CONNECT && e.what != ETW_TCP_ACCEPT && e.what != ETW_TCP_LISTEN)
        return 0;
    int32_t type = 0;
    etw_record r = to_record(e, type);
    src->sink->deliver(src->sink->ctx, type, &r, sizeof r);
    return 0;
}

void log_losses(ebpf_source &src)
{
    uint64_t lost = __atomic_load_n(&src.skel->bss->lost_events, __ATOMIC_RELAXED);
    if (lost == src.lost_logged)
        return;
    error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                 "etw: ebpf: %I64u events lost because the ring buffer was full (%I64u in all)",
                 (unsigned long long)(lost - src.lost_logged), (unsigned long long)lost);
    src.lost_logged = lost;
}

std::string failure(const char *step, int err)
{
    return std::string(step) + ": " + strerror(err < 0 ? -err : err);
}

} // namespace

ebpf_source *ebpf_open(std::string &why)
{
    libbpf_set_print(libbpf_log);
    auto *src = new ebpf_source;
    src->skel = etw_tcp__open();
    if (!src->skel) {
        why = failure("opening the eBPF program", errno);
        ebpf_close(src);
        return nullptr;
    }
    bpf_map__set_max_entries(src->skel->maps.events, kEbpfRingBytes);
    int err = etw_tcp__load(src->skel);
    if (err) {
        why = failure("loading the eBPF program", err);
        ebpf_close(src);
        return nullptr;
    }
    err = etw_tcp__attach(src->skel);
    if (err) {
        why = failure("attaching the eBPF program", err);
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

void ebpf_run(ebpf_source *src, const capture_sink &sink)
{
    src->sink = &sink;
    bool failing = false;
    while (!sink.wait(sink.ctx, 0)) {
        int n = ring_buffer__poll(src->ring, kRingPollMs);
        if (n < 0 && n != -EINTR) {
            if (!failing)
                error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: ebpf: polling the ring buffer failed: %s",
                             strerror(-n));
            failing = true;
            if (sink.wait(sink.ctx, kRingPollMs))
                break;
        } else {
            failing = false;
        }
        log_losses(*src);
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

struct ebpf_source {};

ebpf_source *ebpf_open(std::string &why)
{
    why = "this build has no eBPF source (clang, bpftool, libbpf or /sys/kernel/btf/vmlinux was missing "
          "when it was built)";
    return nullptr;
}

void ebpf_run(ebpf_source *, const capture_sink &) {}
void ebpf_close(ebpf_source *src) { delete src; }

#endif
