/*
 * etw_tcp.bpf.c - the kernel side of the "ebpf" capture source: reports
 * IPv4 TCP outbound connects, accepted connections and new listening
 * sockets through a BPF ring buffer (CO-RE, compiled at build time).
 *
 * Each event carries the process that asked for it, which is not always
 * the task the kernel runs when the event completes:
 * It attaches through BTF (a BTF tracepoint and an fexit trampoline), so it
 * needs neither tracefs nor kprobes.
 *
 *   - connect: the socket enters SYN_SENT inside connect(), in the caller's
 *     context; the pid is remembered per socket and reported when the
 *     socket leaves SYN_SENT (often in softirq context, on any task):
 *     ESTABLISHED gives status 0, CLOSE gives the socket's error (for
 *     example ECONNREFUSED or ETIMEDOUT), or ECONNABORTED when the caller
 *     closed the socket before the handshake ended;
 *   - listen: the socket enters LISTEN inside listen(), in the caller's
 *     context (a socket that listens without bind() gets its port just
 *     after that, and is reported with port 0);
 *   - accept: the return of inet_csk_accept runs in the accepting process.
 * Every step is an event of its own, so a connection that lives for a few
 * microseconds is reported like any other.  When the ring buffer is full
 * the event is dropped and counted in lost_events, which the loader reads.
 */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "etw_tcp_event.h"

#define ETW_AF_INET 2
#define ETW_ECONNABORTED 103

char LICENSE[] SEC("license") = "Dual BSD/GPL";

/* Sized by the loader before the program is loaded. */
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 22);
} events SEC(".maps");

/* Socket in SYN_SENT -> the process that called connect.  LRU, so that a
 * socket whose end was never seen cannot fill the map for good. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, __u32);
} connecting SEC(".maps");

/* Events dropped because the ring buffer was full. */
__u64 lost_events = 0;

static __always_inline __u32 current_pid(void)
{
    return (__u32)(bpf_get_current_pid_tgid() >> 32);
}

static __always_inline void emit(__u32 what, __u32 pid, __u32 saddr, __u16 sport, __u32 daddr, __u16 dport,
                                 __u32 status)
{
    struct etw_tcp_event *e = bpf_ringbuf_reserve(&events, sizeof *e, 0);
    if (!e) {
        __sync_fetch_and_add(&lost_events, 1);
        return;
    }
    e->what = what;
    e->pid = pid;
    e->saddr = saddr;
    e->daddr = daddr;
    e->sport = sport;
    e->dport = dport;
    e->status = status;
    bpf_ringbuf_submit(e, 0);
}

/* The socket's IPv4 endpoints, in network byte order. */
struct endpoints {
    __u32 saddr, daddr;
    __u16 sport, dport;
};

static __always_inline int ipv4_tcp(const struct sock *sk)
{
    return BPF_CORE_READ(sk, __sk_common.skc_family) == ETW_AF_INET && BPF_CORE_READ(sk, sk_protocol) == IPPROTO_TCP;
}

static __always_inline struct endpoints endpoints_of(const struct sock *sk)
{
    struct endpoints e;
    e.saddr = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    e.daddr = BPF_CORE_READ(sk, __sk_common.skc_daddr);
    e.sport = bpf_htons(BPF_CORE_READ(sk, __sk_common.skc_num));
    e.dport = BPF_CORE_READ(sk, __sk_common.skc_dport);
    return e;
}

/* Every TCP state change; BTF-typed, so no tracefs is needed to attach. */
SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(on_state, const struct sock *sk, int oldstate, int newstate)
{
    if (!ipv4_tcp(sk))
        return 0;
    __u64 key = (__u64)sk;

    if (newstate == TCP_SYN_SENT) {
        __u32 pid = current_pid();
        bpf_map_update_elem(&connecting, &key, &pid, BPF_ANY);
        return 0;
    }
    if (newstate == TCP_LISTEN) {
        struct endpoints e = endpoints_of(sk);
        emit(ETW_TCP_LISTEN, current_pid(), e.saddr, e.sport, 0, 0, 0);
        return 0;
    }
    if (oldstate != TCP_SYN_SENT)
        return 0;
    __u32 *pid = bpf_map_lookup_elem(&connecting, &key);
    if (!pid)
        return 0;
    __u32 owner = *pid;
    bpf_map_delete_elem(&connecting, &key);
    __u32 status = 0;
    if (newstate != TCP_ESTABLISHED) {
        int err = BPF_CORE_READ(sk, sk_err);
        status = err > 0 ? (__u32)err : ETW_ECONNABORTED;
    }
    struct endpoints e = endpoints_of(sk);
    emit(ETW_TCP_CONNECT, owner, e.saddr, e.sport, e.daddr, e.dport, status);
    return 0;
}

/* The return of inet_csk_accept, in the accepting process.  The return
 * value is read with bpf_get_func_ret, so the program does not depend on
 * how many arguments this kernel's inet_csk_accept takes. */
SEC("fexit/inet_csk_accept")
int on_accept(unsigned long long *ctx)
{
    __u64 ret = 0;
    if (bpf_get_func_ret(ctx, &ret) != 0 || !ret)
        return 0;
    const struct sock *sk = (const struct sock *)ret;
    if (!ipv4_tcp(sk))
        return 0;
    struct endpoints e = endpoints_of(sk);
    emit(ETW_TCP_ACCEPT, current_pid(), e.saddr, e.sport, e.daddr, e.dport, 0);
    return 0;
}
