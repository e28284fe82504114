/*
 * etw_tcp.bpf.c - the kernel side of the "ebpf" capture source: reports
 * TCP outbound connects, accepted connections and new listening sockets
 * through a BPF ring buffer (CO-RE, compiled at build time).
 *
 * Everything attaches through BTF, so neither tracefs nor kprobes are
 * needed.  Each event carries the process that asked for it, by pid and
 * start time (so that a pid reused before the event is read names nobody
 * else), which is not always the task the kernel runs when the event
 * completes:
 *   - connect: the socket enters SYN_SENT inside connect(), in the caller's
 *     context; the pid is remembered per socket and reported when the
 *     socket leaves SYN_SENT (often in softirq context, on any task):
 *     ESTABLISHED gives status 0, CLOSE gives the socket's error (for
 *     example ECONNREFUSED or ETIMEDOUT), or ECONNABORTED when the caller
 *     closed the socket before the handshake ended.  A run the kernel
 *     skipped there (see connect_reported_late) is made up for at the
 *     socket's next state change;
 *   - listen: the socket enters LISTEN inside listen(), in the caller's
 *     context (a socket that listens without bind() gets its port just
 *     after that, and is reported with port 0);
 *   - accept: three ways, of which the loader keeps one.  on_accept, a
 *     trampoline on the return of inet_csk_accept, runs only for accepts,
 *     in the accepting process.  Kernels that refuse trampolines
 *     (fentry/fexit) load one of the other two:
 *       the listener way (listener_accepts): when a connection's
 *       handshake ends (SYN_RECV -> ESTABLISHED, in softirq context)
 *       on_state leaves a pending record in the new socket with a verdict:
 *       the process that called listen() on the socket of that port if it
 *       provably is the one process that can accept from it (sole_owner
 *       below), otherwise pid 0, which the module reports as a process it
 *       cannot find.  The connection is reported once accepted, not
 *       before: an accept that asks for the peer's address runs on_peer4
 *       or on_peer6 (cgroup getpeername hooks, which accept() calls in
 *       the accepting process's context), which reports the process that
 *       runs, exactly; any other accept is reported with the verdict at
 *       the socket's next state change (usually its end), once the
 *       socket has been handed to a process.  A connection never accepted
 *       is never reported.  When the listener's process forks, the
 *       connections still queued on its listening sockets lose their
 *       verdict (on_owner_fork): the child may accept them;
 *       the system-call way: on_accept_exit, on the BTF tracepoint
 *       sys_exit, runs at the end of every system call of every task,
 *       returns at once unless it is a successful accept or accept4, and
 *       then finds the socket behind the returned descriptor, in the
 *       accepting process.  Exact wherever several processes share a
 *       listening socket, but every system call of the host pays for it.
 *     Accepts that are no system call (io_uring, in-kernel users) reach
 *     the trampoline and the listener way only.
 * An IPv6 socket that carries IPv4 (::ffff:a.b.c.d, or a dual-stack
 * listener on ::) is reported as the IPv4 it carries; pure IPv6 (an
 * IPV6_V6ONLY listener on :: included) with its IPv6 addresses, and
 * protocols other than TCP as such (form), for the loader to count.  Every step is an event of its own, so a connection that lives for
 * a few microseconds is reported like any other.  When the ring buffer is
 * full the event is dropped and counted in lost_events, which the loader
 * reads.
 */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "etw_tcp_event.h"

#define ETW_AF_INET 2
#define ETW_AF_INET6 10
#define ETW_ECONNABORTED 103
#define ETW_ECONNRESET 104

/* The system call numbers of accept and accept4 (native, 64-bit). */
#if defined(__TARGET_ARCH_x86)
#define ETW_NR_ACCEPT 43
#define ETW_NR_ACCEPT4 288
#define ETW_NR_LISTEN 50
#define SYSCALL_NR(regs) ((regs)->orig_ax)
#elif defined(__TARGET_ARCH_arm64)
#define ETW_NR_ACCEPT 202
#define ETW_NR_ACCEPT4 242
#define ETW_NR_LISTEN 201
#define SYSCALL_NR(regs) ((regs)->syscallno)
#else
#error "etw_tcp.bpf.c knows the accept system calls of x86 and arm64 only"
#endif

char LICENSE[] SEC("license") = "Dual BSD/GPL";

/* Set by the loader before loading: 0 watches every network namespace,
 * otherwise only the one with this inode number. */
const volatile __u32 watch_netns = 0;

/* Sized by the loader before the program is loaded. */
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 22);
} events SEC(".maps");

/* A process as the events name it: its pid and its start time, so that a
 * pid reused later is never taken for it. */
struct owner {
    __u32 pid;
    __u32 pad;
    __u64 start_ns;
};

/* Socket in SYN_SENT -> the process that called connect, kept in the
 * socket itself: the kernel frees it with the socket, so a socket whose
 * end was never seen (a run the kernel skipped, see below) leaves nothing
 * behind, and there is no bound to fill. */
struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct owner);
} connecting SEC(".maps");

/* Events dropped because the ring buffer was full. */
__u64 lost_events = 0;
/* Connects not followed because the socket had no room for its owner. */
__u64 untracked_connects = 0;

/* Set by the loader: accepted connections are reported the listener way. */
const volatile __u32 listener_accepts = 0;

/* The listener way's pending record of a connection whose handshake
 * ended and that no accept has reported yet, by the socket's cookie
 * (unique for the host's uptime, so a socket's memory reused for another
 * is never taken for it).  taken is set by whichever path reports it, so
 * that an accept's hook, a state change and the reader's release walk on
 * other CPUs cannot report it twice. */
struct pending_accept {
    struct owner verdict; /* sole_owner() at the handshake's end, or pid 0 */
    __u64 listener;       /* the listening socket's inode */
    __u64 done_ns;        /* bpf_ktime_get_ns() at the handshake's end */
    __u64 sk;             /* the socket's address, for the release walk */
    __u64 taken;          /* 64 bits: this compiler fetches the old value of 64-bit adds only */
};

/* The release walk visits every bucket of the table, some 15 ns each,
 * whatever it holds: the bound is also what a walk costs. */
#define ETW_PENDING 16384

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, ETW_PENDING);
    __type(key, __u64);
    __type(value, struct pending_accept);
} pending SEC(".maps");

/* Handshakes that found the pending table full. */
__u64 untracked_accepts = 0;
/* Records in the pending table: the reader walks it only while there are. */
__u64 pending_count = 0;

static __always_inline void pending_deleted(__u64 *cookie)
{
    if (bpf_map_delete_elem(&pending, cookie) == 0)
        __sync_fetch_and_add(&pending_count, -1);
}

/* The listener way's bounds: listening sockets followed, the waiters of
 * one listening socket looked at, the queued connections of one listening
 * socket looked at when its process forks (past that, every connection
 * queued on it before the fork loses its verdict), and (ETW_PENDING)
 * connections waiting to be accepted. */
#define ETW_LISTENERS 16384
#define ETW_WAITERS 16
#define ETW_QUEUE_WALK 256

/* Start times are kept in clock ticks, as /proc shows them. */
#define ETW_NS_PER_TICK (1000000000ull / 100)

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, ETW_LISTENERS);
    __type(key, __u64);
    __type(value, struct etw_listener);
} listeners SEC(".maps");

/* ino 0 once a second socket listens on the same port (another address,
 * SO_REUSEPORT, IPv4 beside IPv6), as the port alone no longer tells which
 * one a connection came to. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, ETW_LISTENERS);
    __type(key, struct etw_port_key);
    __type(value, struct etw_port_owner);
} ports SEC(".maps");

/* Processes that listened on a followed socket (tgid -> its start in
 * clock ticks and how many times it listened): a fork of any other
 * process returns after one lookup. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, ETW_LISTENERS);
    __type(key, __u32);
    __type(value, struct etw_listening_proc);
} listening_procs SEC(".maps");

/* (tgid, n) -> the socket of the process's n-th listen(), for the first
 * ETW_PROC_SLOTS of them, so that its fork looks at its own listening
 * sockets only: a walk of the whole listener table costs some 300 us, a
 * fork-per-connection server would pay it at every connection.  A slot
 * that is missing (evicted) or a process of more listens makes the fork
 * walk the whole table, which is never wrong, only slow (ETW_PROC_SLOTS
 * in etw_tcp_event.h). */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, ETW_LISTENERS);
    __type(key, struct etw_proc_slot);
    __type(value, __u64);
} proc_listeners SEC(".maps");

extern struct task_struct *bpf_task_from_pid(s32 pid) __ksym;
extern void bpf_task_release(struct task_struct *p) __ksym;

/* Unread bytes past which a record wakes the reader; set by the loader. */
const volatile __u64 wakeup_bytes = 1 << 18;

/* The calling process: the thread group and its leader's start time, the
 * value /proc/PID/stat shows in clock ticks and the process feed keys its
 * records with. */
static __always_inline struct owner current_owner(void)
{
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct owner o = {};
    o.pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    o.start_ns = BPF_CORE_READ(task, group_leader, start_boottime);
    return o;
}

/* The socket's endpoints, in network byte order, and what they are. */
struct endpoints {
    __u32 saddr, daddr;
    __u16 sport, dport;
    __u32 form;
    struct in6_addr saddr6, daddr6; /* ETW_TCP_IPV6 only, otherwise 0 */
};

/* The fields every record has, the IPv6 addresses aside. */
static __always_inline void fill(struct etw_tcp_event *ev, __u32 what, const struct owner *o,
                                 const struct endpoints *e, __u32 status)
{
    ev->what = what;
    ev->pid = o->pid;
    ev->pad = 0;
    ev->start_ns = o->start_ns;
    ev->saddr = e->saddr;
    ev->daddr = e->daddr;
    ev->sport = e->sport;
    ev->dport = e->dport;
    ev->status = status;
    ev->form = e->form;
}

static __always_inline void submit(void *ev)
{
    __u64 unread = bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA);
    bpf_ringbuf_submit(ev, unread >= wakeup_bytes ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP);
}

/* An IPv6 record is the whole etw_tcp_event; any other ends before the
 * IPv6 addresses (ETW_TCP_EVENT_SHORT_SIZE). */
static __always_inline void emit(__u32 what, const struct owner *o, const struct endpoints *e, __u32 status)
{
    struct etw_tcp_event *ev;
    if (e->form == ETW_TCP_IPV6) {
        ev = bpf_ringbuf_reserve(&events, sizeof *ev, 0);
        if (!ev) {
            __sync_fetch_and_add(&lost_events, 1);
            return;
        }
        fill(ev, what, o, e, status);
        __builtin_memcpy(ev->saddr6, &e->saddr6, sizeof ev->saddr6);
        __builtin_memcpy(ev->daddr6, &e->daddr6, sizeof ev->daddr6);
        submit(ev);
        return;
    }
    ev = bpf_ringbuf_reserve(&events, ETW_TCP_EVENT_SHORT_SIZE, 0);
    if (!ev) {
        __sync_fetch_and_add(&lost_events, 1);
        return;
    }
    fill(ev, what, o, e, status);
    submit(ev);
}

static __always_inline int watched(const struct sock *sk)
{
    if (!watch_netns)
        return 1;
    return BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum) == watch_netns;
}

/* 1 for an IPv4 or IPv6 socket (of any protocol). */
static __always_inline int inet_family(const struct sock *sk)
{
    __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
    return family == ETW_AF_INET || family == ETW_AF_INET6;
}

static __always_inline int is_tcp(const struct sock *sk)
{
    return BPF_CORE_READ(sk, sk_protocol) == IPPROTO_TCP;
}

static __always_inline int v4_mapped(const struct in6_addr *a)
{
    return a->in6_u.u6_addr32[0] == 0 && a->in6_u.u6_addr32[1] == 0 &&
           a->in6_u.u6_addr32[2] == bpf_htonl(0x0000ffff);
}

static __always_inline int v6_any(const struct in6_addr *a)
{
    return (a->in6_u.u6_addr32[0] | a->in6_u.u6_addr32[1] | a->in6_u.u6_addr32[2] |
            a->in6_u.u6_addr32[3]) == 0;
}

/* IPv4 of an IPv6 socket: a listener bound to a mapped address, or to ::
 * without IPV6_V6ONLY (0.0.0.0); a connection whose peer is mapped. */
static __always_inline void v6_endpoints(const struct sock *sk, int listening, struct endpoints *e)
{
    struct in6_addr local = {}, peer = {};
    BPF_CORE_READ_INTO(&local, sk, __sk_common.skc_v6_rcv_saddr);
    e->form = ETW_TCP_IPV6;
    if (listening) {
        if (v4_mapped(&local)) {
            e->saddr = local.in6_u.u6_addr32[3];
            e->form = ETW_TCP_IPV4;
        } else if (v6_any(&local) && !BPF_CORE_READ_BITFIELD_PROBED(&sk->__sk_common, skc_ipv6only)) {
            e->saddr = 0;
            e->form = ETW_TCP_IPV4;
        } else {
            e->saddr6 = local;
        }
        return;
    }
    BPF_CORE_READ_INTO(&peer, sk, __sk_common.skc_v6_daddr);
    if (!v4_mapped(&peer)) {
        e->saddr6 = local;
        e->daddr6 = peer;
        return;
    }
    e->daddr = peer.in6_u.u6_addr32[3];
    /* The IPv4 fields hold the local address as soon as the IPv4 route is
     * chosen, the mapped IPv6 copy only once connect() has finished. */
    e->saddr = v4_mapped(&local) ? local.in6_u.u6_addr32[3] : BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    e->form = ETW_TCP_IPV4;
}

/* A connection's local port is read from inet_sport, which stays when the
 * socket closes: the bound port (skc_num) is released, and reads 0, as
 * soon as a connection is reset, which an accepted one may be before
 * accept() returns it. */
static __always_inline void endpoints_of(const struct sock *sk, int listening, struct endpoints *e)
{
    e->saddr = 0;
    e->daddr = 0;
    __builtin_memset(&e->saddr6, 0, sizeof e->saddr6);
    __builtin_memset(&e->daddr6, 0, sizeof e->daddr6);
    e->sport = listening ? bpf_htons(BPF_CORE_READ(sk, __sk_common.skc_num))
                         : BPF_CORE_READ((const struct inet_sock *)sk, inet_sport);
    e->dport = listening ? 0 : BPF_CORE_READ(sk, __sk_common.skc_dport);
    if (!is_tcp(sk)) {
        e->form = ETW_TCP_NOT_TCP;
        return;
    }
    if (BPF_CORE_READ(sk, __sk_common.skc_family) == ETW_AF_INET6) {
        v6_endpoints(sk, listening, e);
        return;
    }
    e->form = ETW_TCP_IPV4;
    e->saddr = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    if (!listening)
        e->daddr = BPF_CORE_READ(sk, __sk_common.skc_daddr);
}

/* The file behind descriptor fd of the task, or null. */
static __always_inline struct file *file_of_fd(struct task_struct *task, unsigned long fd)
{
    struct fdtable *fdt = BPF_CORE_READ(task, files, fdt);
    if (!fdt || fd >= BPF_CORE_READ(fdt, max_fds))
        return 0;
    struct file **fds = BPF_CORE_READ(fdt, fd);
    struct file *file = 0;
    if (bpf_probe_read_kernel(&file, sizeof file, (void *)((unsigned long)fds + fd * sizeof file)))
        return 0;
    return file;
}

static __always_inline __u64 ino_of(const struct file *file)
{
    return BPF_CORE_READ(file, f_inode, i_ino);
}

/* Older kernels count a file's references in f_count, newer ones in f_ref
 * (where 0 stands for one reference). */
struct file___count {
    atomic_long_t f_count;
} __attribute__((preserve_access_index));

static __always_inline long file_refs(const struct file *file)
{
    if (bpf_core_field_exists(((struct file___count *)0)->f_count))
        return BPF_CORE_READ((struct file___count *)file, f_count.counter);
    return BPF_CORE_READ(file, f_ref.refcnt.counter) + 1;
}

static __always_inline struct etw_port_key port_of(const struct sock *sk)
{
    struct etw_port_key k = {BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum), BPF_CORE_READ(sk, __sk_common.skc_num)};
    return k;
}

/* Process tgid (start in ticks) listened on socket ino.  A process whose
 * pid an ended one had starts its own count. */
static __always_inline void listening_proc_add(__u32 tgid, __u64 start, __u64 ino)
{
    struct etw_listening_proc fresh = {start, 0};
    struct etw_listening_proc *p = bpf_map_lookup_elem(&listening_procs, &tgid);
    if (!p || p->start != start) {
        bpf_map_update_elem(&listening_procs, &tgid, &fresh, p ? BPF_EXIST : BPF_NOEXIST);
        p = bpf_map_lookup_elem(&listening_procs, &tgid);
        if (!p)
            return;
    }
    __s64 n = __sync_fetch_and_add(&p->listens, 1);
    if (n < ETW_PROC_SLOTS) {
        struct etw_proc_slot k = {tgid, (__u32)n};
        bpf_map_update_elem(&proc_listeners, &k, &ino, BPF_ANY);
    }
}

/* listen() on sk, in the caller's context. */
static __always_inline void listener_started(const struct sock *sk)
{
    struct file *file = BPF_CORE_READ(sk, sk_socket, file);
    if (!file)
        return;
    __u64 ino = ino_of(file);
    struct etw_listener l = {0, 0, -1};
    struct task_struct *task = bpf_get_current_task_btf();
    struct pt_regs *regs = (struct pt_regs *)bpf_task_pt_regs(task);
    if (SYSCALL_NR(regs) == ETW_NR_LISTEN) {
        long fd = PT_REGS_PARM1_CORE_SYSCALL(regs);
        if (fd >= 0 && file_of_fd(task, fd) == file) {
            l.tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
            l.fd = fd;
            l.start = BPF_CORE_READ(task, group_leader, start_boottime) / ETW_NS_PER_TICK;
            listening_proc_add(l.tgid, l.start, ino);
        }
    }
    bpf_map_update_elem(&listeners, &ino, &l, BPF_ANY);
    struct etw_port_key k = port_of(sk);
    struct etw_port_owner first = {ino, 1};
    if (bpf_map_update_elem(&ports, &k, &first, BPF_NOEXIST) == 0)
        return;
    struct etw_port_owner *p = bpf_map_lookup_elem(&ports, &k);
    if (!p)
        return;
    __sync_fetch_and_add(&p->count, 1);
    p->ino = 0;
}

/* sk stops listening (closed, or shut down). */
static __always_inline void listener_ended(const struct sock *sk)
{
    struct etw_port_key k = port_of(sk);
    struct etw_port_owner *p = bpf_map_lookup_elem(&ports, &k);
    if (p && __sync_fetch_and_add(&p->count, -1) <= 1)
        bpf_map_delete_elem(&ports, &k);
    struct file *file = BPF_CORE_READ(sk, sk_socket, file);
    if (file) {
        __u64 ino = ino_of(file);
        bpf_map_delete_elem(&listeners, &ino);
    }
}

/* Whether an entry of a socket's wait queue is a task of the process
 * whose leader is `leader`: accept() queues the task itself; poll() and
 * select() a poll_wqueues, which names its task (epoll holds no reference
 * to the file, and queues neither).  What the entry is is not told, so
 * both are tried; the leader's address, not a number that any memory may
 * hold, says whose task it is. */
static __always_inline int waiter_of(const struct wait_queue_entry *w, unsigned long leader)
{
    void *private = BPF_CORE_READ(w, private);
    if (!private)
        return 0;
    if ((unsigned long)BPF_CORE_READ((struct task_struct *)private, group_leader) == leader)
        return 1;
    struct task_struct *polling = BPF_CORE_READ((struct poll_wqueues *)private, polling_task);
    return polling && (unsigned long)BPF_CORE_READ(polling, group_leader) == leader;
}

/* Tasks of the process waiting on the listening socket in accept(),
 * poll() or select(): each holds a reference to its file while it waits
 * (a process of several threads takes one per system call on a
 * descriptor; this kernel's poll() takes one also in a process of one). */
static __always_inline long waiting_in(const struct sock *sk, unsigned long leader)
{
    struct socket_wq *wq = BPF_CORE_READ(sk, sk_wq);
    if (!wq)
        return 0;
    struct list_head *head = &wq->wait.head;
    struct list_head *at = BPF_CORE_READ(head, next);
    long n = 0;
    for (int i = 0; i < ETW_WAITERS && at && at != head; i++) {
        struct wait_queue_entry *w = container_of(at, struct wait_queue_entry, entry);
        n += waiter_of(w, leader);
        at = BPF_CORE_READ(at, next);
    }
    return n;
}

/* Whether another process shares the descriptor table of the process
 * whose leader is task (clone with CLONE_FILES but not a thread): it
 * reaches the listening socket through the same descriptor, which counts
 * one reference for all of them.  Every task that shares the table counts
 * in it, the process's own threads included; a thread starting or ending
 * meanwhile can only make the answer yes, and the verdict none. */
static __always_inline int table_shared(struct task_struct *task)
{
    int tasks = BPF_CORE_READ(task, files, count.counter);
    int threads = BPF_CORE_READ(task, signal, nr_threads);
    return tasks > threads;
}

/* The process that alone can accept the connection to the listening
 * socket ino, or 0.  It is the one that called listen() on it if that
 * process still runs (same start time), still holds the socket at the
 * same descriptor, and nothing else holds it: every reference to the file
 * beyond its descriptor is one of its own tasks waiting in accept().  A
 * child forked with the socket, a process sharing the descriptor table,
 * a descriptor passed on, or a thread busy with the socket in another
 * call all make it 0. */
static __always_inline struct owner sole_owner(__u64 ino, __u32 port)
{
    struct owner owner = {};
    struct etw_listener *l = bpf_map_lookup_elem(&listeners, &ino);
    if (!l || !l->tgid || l->fd < 0)
        return owner;
    __u32 tgid = l->tgid;
    __u64 start = l->start;
    long fd = l->fd;
    struct task_struct *task = bpf_task_from_pid(tgid);
    if (!task)
        return owner;
    __u64 start_ns = BPF_CORE_READ(task, start_boottime);
    struct file *file = start_ns / ETW_NS_PER_TICK == start ? file_of_fd(task, fd) : 0;
    if (file && ino_of(file) == ino) {
        struct socket *sock = BPF_CORE_READ(file, private_data);
        struct sock *sk = sock && BPF_CORE_READ(sock, file) == file ? BPF_CORE_READ(sock, sk) : 0;
        if (sk && BPF_CORE_READ(sk, __sk_common.skc_num) == port && !table_shared(task) &&
            file_refs(file) - 1 <= waiting_in(sk, (unsigned long)task)) {
            owner.pid = tgid;
            owner.start_ns = start_ns;
        }
    }
    bpf_task_release(task);
    return owner;
}

/* The handshake of a connection to a listening socket ended (softirq):
 * the verdict waits for its accept. */
static __always_inline void handshake_done(const struct sock *sk)
{
    if (!is_tcp(sk))
        return;
    struct etw_port_key k = port_of(sk);
    struct etw_port_owner *p = bpf_map_lookup_elem(&ports, &k);
    struct pending_accept rec = {};
    if (p && p->ino && p->count == 1) {
        rec.verdict = sole_owner(p->ino, k.port);
        rec.listener = p->ino;
    }
    rec.done_ns = bpf_ktime_get_ns();
    rec.sk = (__u64)(unsigned long)sk;
    __u64 cookie = bpf_get_socket_cookie((struct sock *)sk);
    if (bpf_map_update_elem(&pending, &cookie, &rec, BPF_NOEXIST) == 0)
        __sync_fetch_and_add(&pending_count, 1);
    else
        __sync_fetch_and_add(&untracked_accepts, 1);
}

/* A pending connection is reported once, by whichever path takes it
 * first; the record goes with it. */
static __always_inline int taken(struct pending_accept *rec)
{
    return __sync_fetch_and_add(&rec->taken, 1) == 0;
}

/* The verdict, unless a fork past the bound of the walk made every
 * connection then queued on the listening socket lose its own. */
static __always_inline struct owner verdict_of(const struct pending_accept *rec)
{
    struct owner none = {};
    struct etw_listener *l = rec->listener ? bpf_map_lookup_elem(&listeners, &rec->listener) : 0;
    if (l && l->forked_past_ns > rec->done_ns)
        return none;
    return rec->verdict;
}

/* The accept of a pending connection that no hook saw, reported with its
 * verdict: at a state change (closed gives the socket's error, as
 * report_accept), or by the release walk. */
static __always_inline void report_pending(const struct sock *sk, __u64 cookie, struct pending_accept *rec,
                                           int closed)
{
    struct owner o = verdict_of(rec);
    pending_deleted(&cookie);
    __u32 status = 0;
    if (closed) {
        int err = BPF_CORE_READ(sk, sk_err);
        status = err > 0 ? (__u32)err : ETW_ECONNRESET;
    }
    struct endpoints e;
    endpoints_of(sk, 0, &e);
    emit(ETW_TCP_ACCEPT, &o, &e, status);
}

/* A state change of a pending connection: once a process holds it
 * (accept() grafted it onto a socket of its own) it is reported, before a
 * close can free it.  One already closed when it changes state now was
 * accepted closed: the peer had reset it before accept() returned it. */
static __always_inline void accept_seen_late(const struct sock *sk, int oldstate)
{
    /* Read, not bpf_get_socket_cookie(), which would give every socket of
     * the host a cookie (a shared counter): a pending one got its cookie
     * at its handshake. */
    if (!pending_count)
        return;
    __u64 cookie = BPF_CORE_READ(sk, __sk_common.skc_cookie.counter);
    struct pending_accept *rec = cookie ? bpf_map_lookup_elem(&pending, &cookie) : 0;
    if (rec && BPF_CORE_READ(sk, sk_socket) && taken(rec))
        report_pending(sk, cookie, rec, oldstate == TCP_CLOSE);
}

/* A connect has ended: its owner is taken from the socket and reported.
 * pid 0 first, so that a delete that fails leaves nothing to report twice. */
static __always_inline void connect_ended(const struct sock *sk, struct owner *found, int made)
{
    struct owner o = *found;
    found->pid = 0;
    bpf_sk_storage_delete(&connecting, (struct sock *)sk);
    __u32 status = 0;
    if (!made) {
        int err = BPF_CORE_READ(sk, sk_err);
        status = err > 0 ? (__u32)err : ETW_ECONNABORTED;
    }
    struct endpoints e;
    endpoints_of(sk, 0, &e);
    emit(ETW_TCP_CONNECT, &o, &e, status);
}

/* The kernel skips a run of this program that comes while it already runs
 * on that CPU: a handshake that ends in an interrupt which came during
 * another state change.  Such a connect still has its owner in the socket
 * at the next state change, which for a connection that was made is at
 * the latest its close, in the caller's context (never skipped so); it is
 * reported then, as made.  One that failed (SYN_SENT -> CLOSE skipped)
 * changes state no more and stays a skipped run. */
static __always_inline void connect_reported_late(const struct sock *sk, int oldstate)
{
    if (!inet_family(sk) || !watched(sk) || !is_tcp(sk))
        return;
    struct owner *found = bpf_sk_storage_get(&connecting, (struct sock *)sk, 0, 0);
    if (found && found->pid)
        connect_ended(sk, found, oldstate != TCP_CLOSE);
}

/* Every TCP state change; BTF-typed, so no tracefs is needed to attach. */
SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(on_state, const struct sock *sk, int oldstate, int newstate)
{
    int listener_way = listener_accepts && (oldstate == TCP_LISTEN || oldstate == TCP_SYN_RECV);
    if (newstate != TCP_SYN_SENT && newstate != TCP_LISTEN && oldstate != TCP_SYN_SENT && !listener_way) {
        connect_reported_late(sk, oldstate);
        if (listener_accepts)
            accept_seen_late(sk, oldstate);
        return 0;
    }
    if (!inet_family(sk) || !watched(sk))
        return 0;
    struct endpoints e;

    if (newstate == TCP_LISTEN) {
        struct owner o = current_owner();
        if (listener_accepts && is_tcp(sk))
            listener_started(sk);
        endpoints_of(sk, 1, &e);
        emit(ETW_TCP_LISTEN, &o, &e, 0);
        return 0;
    }
    if (listener_way) {
        /* A listener's clone enters SYN_RECV from LISTEN: not an end. */
        if (oldstate == TCP_LISTEN && newstate == TCP_CLOSE)
            listener_ended(sk);
        else if (oldstate == TCP_SYN_RECV && newstate == TCP_ESTABLISHED)
            handshake_done(sk);
        return 0;
    }
    if (!is_tcp(sk)) {
        /* Counted once per connect attempt; only TCP is followed further. */
        if (newstate == TCP_SYN_SENT) {
            struct owner o = current_owner();
            endpoints_of(sk, 0, &e);
            emit(ETW_TCP_CONNECT, &o, &e, 0);
        }
        return 0;
    }
    if (newstate == TCP_SYN_SENT) {
        struct owner *slot = bpf_sk_storage_get(&connecting, (struct sock *)sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
        if (slot)
            *slot = current_owner();
        else
            __sync_fetch_and_add(&untracked_connects, 1);
        return 0;
    }
    struct owner *found = bpf_sk_storage_get(&connecting, (struct sock *)sk, 0, 0);
    if (found && found->pid)
        connect_ended(sk, found, newstate == TCP_ESTABLISHED);
    return 0;
}

/* A connection the peer reset before accept() returned it is handed out
 * closed: it is reported with the socket's error (ECONNRESET). */
static __always_inline void report_accept(const struct sock *sk)
{
    if (!sk || !inet_family(sk) || !is_tcp(sk) || !watched(sk))
        return;
    struct endpoints e;
    struct owner o = current_owner();
    endpoints_of(sk, 0, &e);
    __u32 status = 0;
    if (BPF_CORE_READ(sk, __sk_common.skc_state) == TCP_CLOSE) {
        int err = BPF_CORE_READ(sk, sk_err);
        status = err > 0 ? (__u32)err : ETW_ECONNRESET;
    }
    emit(ETW_TCP_ACCEPT, &o, &e, status);
}

/* The listener way's exact path: accept() and accept4() ask the protocol
 * for the peer's address when the caller passes a buffer for it, which
 * runs the getpeername hooks of the caller's cgroup, in the accepting
 * process, on the accepted socket.  The system call's number tells an
 * accept from a getpeername(), which may come from any process the
 * socket was passed to and reports nothing.  A pending record is taken,
 * so that no state change reports the connection again; one the program
 * did not see (its handshake ended before the program was loaded, or in
 * a run the kernel skipped) is reported all the same. */
static __always_inline int in_accept(void)
{
    struct task_struct *task = bpf_get_current_task_btf();
    struct pt_regs *regs = (struct pt_regs *)bpf_task_pt_regs(task);
    long nr = SYSCALL_NR(regs);
    return nr == ETW_NR_ACCEPT || nr == ETW_NR_ACCEPT4;
}

static __always_inline void accepted_here(struct bpf_sock_addr *ctx)
{
    struct bpf_sock *bs = ctx->sk;
    if (!bs || !in_accept())
        return;
    struct tcp_sock *tp = bpf_skc_to_tcp_sock(bs);
    if (!tp)
        return;
    __u64 cookie = bpf_get_socket_cookie(ctx);
    struct pending_accept *rec = bpf_map_lookup_elem(&pending, &cookie);
    if (rec) {
        if (!taken(rec))
            return;
        pending_deleted(&cookie);
    }
    report_accept((struct sock *)tp);
}

SEC("cgroup/getpeername4")
int on_peer4(struct bpf_sock_addr *ctx)
{
    accepted_here(ctx);
    return 1;
}

SEC("cgroup/getpeername6")
int on_peer6(struct bpf_sock_addr *ctx)
{
    accepted_here(ctx);
    return 1;
}

/* A process closes its last descriptor of a socket (the cgroup hook runs
 * in inet_release, before the protocol's close): a pending connection it
 * held was accepted, and is reported now at the latest.  A connection the
 * peer reset before accept() returned it changes state no more, so this
 * is where an accept and a quick close of it is seen. */
SEC("cgroup/sock_release")
int on_release(struct bpf_sock *ctx)
{
    if (ctx->protocol != IPPROTO_TCP || !pending_count)
        return 1;
    __u64 cookie = bpf_get_socket_cookie(ctx);
    struct pending_accept *rec = bpf_map_lookup_elem(&pending, &cookie);
    if (!rec)
        return 1;
    /* The record's socket is this one: the cookie is its own. */
    if (taken(rec))
        report_pending((const struct sock *)(unsigned long)rec->sk, cookie, rec, ctx->state == TCP_CLOSE);
    return 1;
}

/* A connection queued on a listening socket when the process that
 * listened forks may be accepted by either process: each queued one loses
 * its verdict.  Connections the process accepted before the fork are no
 * longer queued and keep it: a server that accepts, then forks a handler,
 * is still named. */
struct fork_walk {
    __u32 tgid;
    __u32 pad;
    __u64 now;
    struct task_struct *parent;
};

static __always_inline void unowned(const struct sock *child)
{
    __u64 cookie = BPF_CORE_READ(child, __sk_common.skc_cookie.counter);
    struct pending_accept *rec = cookie ? bpf_map_lookup_elem(&pending, &cookie) : 0;
    if (rec) {
        rec->verdict.pid = 0;
        rec->verdict.start_ns = 0;
    }
}

static long queued_at(struct bpf_map *map, __u64 *ino, struct etw_listener *l, struct fork_walk *w)
{
    if (l->tgid != w->tgid || l->fd < 0)
        return 0;
    struct file *file = file_of_fd(w->parent, l->fd);
    if (!file || ino_of(file) != *ino)
        return 0;
    struct socket *sock = BPF_CORE_READ(file, private_data);
    if (!sock || BPF_CORE_READ(sock, file) != file)
        return 0;
    struct inet_connection_sock *icsk = (struct inet_connection_sock *)BPF_CORE_READ(sock, sk);
    if (!icsk)
        return 0;
    struct request_sock *req = BPF_CORE_READ(icsk, icsk_accept_queue.rskq_accept_head);
    for (int i = 0; i < ETW_QUEUE_WALK && req; i++) {
        struct sock *child = BPF_CORE_READ(req, sk);
        if (child)
            unowned(child);
        req = BPF_CORE_READ(req, dl_next);
    }
    if (req)
        l->forked_past_ns = w->now;
    return 0;
}

/* The process's own listening sockets, by its slots; 0 when one is
 * missing, and the whole table must be walked. */
static __always_inline int queued_at_own(__u32 tgid, __s64 listens, struct fork_walk *w)
{
    for (__u32 n = 0; n < ETW_PROC_SLOTS && n < listens; n++) {
        struct etw_proc_slot k = {tgid, n};
        __u64 *slot = bpf_map_lookup_elem(&proc_listeners, &k);
        if (!slot)
            return 0;
        __u64 ino = *slot;
        struct etw_listener *l = bpf_map_lookup_elem(&listeners, &ino);
        if (l)
            queued_at(0, &ino, l, w);
    }
    return 1;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(on_owner_fork, struct task_struct *parent, struct task_struct *child)
{
    __u32 tgid = parent->tgid;
    if (child->tgid == tgid)
        return 0;
    struct etw_listening_proc *p = bpf_map_lookup_elem(&listening_procs, &tgid);
    if (!p || p->start != BPF_CORE_READ(parent, group_leader, start_boottime) / ETW_NS_PER_TICK)
        return 0;
    struct fork_walk w = {tgid, 0, bpf_ktime_get_ns(), (struct task_struct *)bpf_get_current_task()};
    __s64 listens = p->listens;
    if (listens > ETW_PROC_SLOTS || !queued_at_own(tgid, listens, &w))
        bpf_for_each_map_elem(&listeners, queued_at, &w, 0);
    return 0;
}

/* The release walk, run by the reader every 50 ms while records wait (a program of its own,
 * run on request, not attached anywhere): a pending connection that a
 * process holds by now was accepted without asking for the peer's address
 * and is reported with its verdict; one whose socket is gone (freed: no
 * references, or its memory taken by another socket) was never accepted
 * and goes unreported; any other waits for its accept. */
static long release_one(struct bpf_map *map, __u64 *cookie, struct pending_accept *rec, void *unused)
{
    const struct sock *sk = (const struct sock *)(unsigned long)rec->sk;
    if (BPF_CORE_READ(sk, __sk_common.skc_cookie.counter) != *cookie ||
        BPF_CORE_READ(sk, __sk_common.skc_refcnt.refs.counter) == 0) {
        pending_deleted(cookie);
        return 0;
    }
    if (BPF_CORE_READ(sk, sk_socket) && taken(rec))
        report_pending(sk, *cookie, rec, BPF_CORE_READ(sk, __sk_common.skc_state) == TCP_CLOSE);
    return 0;
}

SEC("syscall")
int release_accepts(void *ctx)
{
    bpf_for_each_map_elem(&pending, release_one, 0, 0);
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
    report_accept((const struct sock *)ret);
    return 0;
}

/* The end of every system call.  Anything but a successful accept returns
 * after two comparisons; an accept looks up the socket of the descriptor it
 * returned, in the accepting process's own descriptor table.  The socket's
 * back link to its file tells a socket from any other file that may have
 * taken the descriptor since. */
SEC("tp_btf/sys_exit")
int BPF_PROG(on_accept_exit, struct pt_regs *regs, long ret)
{
    if (ret < 0)
        return 0;
    long nr = SYSCALL_NR(regs);
    if (nr != ETW_NR_ACCEPT && nr != ETW_NR_ACCEPT4)
        return 0;
    struct file *file = file_of_fd((struct task_struct *)bpf_get_current_task(), (unsigned long)ret);
    if (!file)
        return 0;
    struct socket *sock = (struct socket *)BPF_CORE_READ(file, private_data);
    if (!sock || BPF_CORE_READ(sock, file) != file)
        return 0;
    report_accept(BPF_CORE_READ(sock, sk));
    return 0;
}
