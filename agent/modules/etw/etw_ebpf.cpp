/*
 * etw_ebpf.cpp - the "ebpf" capture source: loads etw_tcp.bpf.c (embedded
 * as a libbpf skeleton at build time), attaches it, and turns the records
 * of its ring buffer into etw_records on the capture thread.
 *
 * The object knows three ways to find the process that accepted a
 * connection, and one load keeps one of them (etw_tcp.bpf.c).  Unless the
 * setting asks for the listener way, the first attempt loads the
 * trampoline (fexit on inet_csk_accept, which runs only when a connection
 * is accepted); a kernel that refuses trampolines (EPERM even as root on
 * some hosts) fails that load, and a second attempt with a fresh object
 * loads the listener way (accept_owner = auto, the default), which adds
 * nothing to a system call (its accept hooks go on the cgroup2 root where
 * there is one, and the reader runs its release walk at each poll), or
 * the BTF tracepoint on sys_exit (syscall),
 * which runs at the end of every system call and costs each one about a
 * tenth of a microsecond.  ebpf_programs() names the set that runs and what
 * it costs; libbpf's complaints about the first attempt go to the log at
 * debug level only.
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
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <map>
#include <utility>

#include "agent/modules/etw/etw_owners.h"
#include "agent/modules/etw/etw_tcp_event.h"
#include "etw_tcp.skel.h"

/* Owned by the capture thread that runs the source. */
struct ebpf_source {
    etw_tcp *skel = nullptr;
    ring_buffer *ring = nullptr;
    bpf_link *peer4 = nullptr, *peer6 = nullptr, *release = nullptr; /* the listener way's hooks, on the cgroup2 root */
    const capture_sink *sink = nullptr; /* set while ebpf_run runs */
    bool ended = false;                 /* the sink ended the run */
    uint64_t lost_logged = 0;           /* lost_events already logged */
    uint64_t untracked_logged = 0;      /* untracked_connects already counted */
    uint64_t unpending_logged = 0;      /* untracked_accepts already counted */
    uint64_t skipped_counted = 0;       /* the programs' recursion_misses already counted */
    uint64_t skipped_logged_ms = 0;     /* when skipped runs were last logged */
    uint64_t skipped_unlogged = 0;      /* counted since */
    bool listener_way = false;
    bool release_failed = false; /* logged once until it works again */
    uint64_t released_ms = 0;    /* when the release walk last ran */
    std::string programs;
};

namespace {

/* The program does not wake us for each record (etw_tcp.bpf.c), so this
 * is how long a record may wait to be read, and how soon a stop is
 * noticed. */
constexpr int kRingPollMs = 10;
/* How often the listener way's release walk runs while connections wait
 * to be accepted: the longest a connection accepted without asking for the
 * peer's address, and not closed, waits to be reported.  A walk costs some
 * 250 us (etw_tcp.bpf.c ETW_PENDING). */
constexpr uint64_t kReleaseWalkMs = 50;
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
    if (size < ETW_TCP_EVENT_SHORT_SIZE)
        return 0;
    etw_tcp_event e{};
    memcpy(&e, data, size < sizeof e ? size : sizeof e);
    if (e.what != ETW_TCP_CONNECT && e.what != ETW_TCP_ACCEPT && e.what != ETW_TCP_LISTEN)
        return 0;
    int32_t type = 0;
    if (e.form == ETW_TCP_IPV6) {
        if (size < sizeof e)
            return 0;
        etw_record r = to_record(e, type);
        etw_record6 r6 = record6_of(r, e.saddr6, e.daddr6);
        if (!sink.deliver6(sink.ctx, type, r6)) {
            src->ended = true;
            return -1;
        }
        return 0;
    }
    if (e.form != ETW_TCP_IPV4) {
        sink.cannot_carry(sink.ctx, kind_of(e), uncarried::not_tcp);
        return 0;
    }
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
    uint64_t unpending = __atomic_load_n(&src.skel->bss->untracked_accepts, __ATOMIC_RELAXED);
    if (unpending != src.unpending_logged) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "etw: ebpf: %I64u accepted connections not followed: their sockets had no room for the "
                     "verdict",
                     (unsigned long long)(unpending - src.unpending_logged));
        src.sink->lost(src.sink->ctx, unpending - src.unpending_logged);
        src.unpending_logged = unpending;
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

/* The listener way reports what was accepted without a hook seeing it
 * (etw_tcp.bpf.c release_accepts); read by the next poll. */
void release_accepts(ebpf_source &src)
{
    if (!src.listener_way || __atomic_load_n(&src.skel->bss->pending_count, __ATOMIC_RELAXED) == 0)
        return;
    uint64_t now = now_ms();
    if (now - src.released_ms < kReleaseWalkMs)
        return;
    src.released_ms = now;
    LIBBPF_OPTS(bpf_test_run_opts, run);
    int err = bpf_prog_test_run_opts(bpf_program__fd(src.skel->progs.release_accepts), &run);
    if (err && !src.release_failed)
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__,
                     "etw: ebpf: releasing accepted connections failed: %s; those accepted without their peer's "
                     "address are reported at their next state change",
                     strerror(-err));
    src.release_failed = err != 0;
}

std::string failure(const char *step, int err)
{
    return std::string(step) + ": " + strerror(err < 0 ? -err : err);
}

enum class accept_way { trampoline, listener, syscall };

/* One octal escape of /proc/self/mountinfo (a space is \040) undone. */
std::string unescaped(const char *field)
{
    std::string out;
    for (const char *p = field; *p; p++) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
            out += (char)((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            out += *p;
        }
    }
    return out;
}

void detach_hooks(ebpf_source &src)
{
    for (bpf_link **link : {&src.peer4, &src.peer6, &src.release}) {
        bpf_link__destroy(*link);
        *link = nullptr;
    }
}

/* Where the cgroup2 hierarchy is mounted, or "" where it is not. */
std::string cgroup2_mount()
{
    FILE *f = fopen("/proc/self/mountinfo", "r");
    if (!f)
        return "";
    char line[4096];
    std::string at;
    while (at.empty() && fgets(line, sizeof line, f)) {
        /* id parent major:minor root mount-point options... - fstype source super-options */
        char point[4096], fstype[64];
        const char *dash = strstr(line, " - ");
        if (dash && sscanf(line, "%*s %*s %*s %*s %4095s", point) == 1 && sscanf(dash + 3, "%63s", fstype) == 1 &&
            strcmp(fstype, "cgroup2") == 0)
            at = unescaped(point);
    }
    fclose(f);
    return at;
}

/* The accept hooks of the listener way, on the cgroup2 root: they run in
 * accept() for every process of the cgroups below it.  False (and the
 * way runs without them) where there is no cgroup2 mount or the kernel
 * refuses them; `why` says which. */
bool attach_peer_hooks(ebpf_source &src, std::string &why)
{
    const std::string root = cgroup2_mount();
    if (root.empty()) {
        why = "no cgroup2 mount";
        return false;
    }
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = failure(("opening " + root).c_str(), errno);
        return false;
    }
    int err = 0;
    for (auto [link, prog] : {std::pair{&src.peer4, src.skel->progs.on_peer4},
                              std::pair{&src.peer6, src.skel->progs.on_peer6},
                              std::pair{&src.release, src.skel->progs.on_release}}) {
        *link = bpf_program__attach_cgroup(prog, fd);
        if (!*link) {
            err = errno;
            break;
        }
    }
    close(fd);
    if (!err)
        return true;
    detach_hooks(src);
    why = failure(("attaching to " + root).c_str(), err);
    return false;
}

/* Opens, loads and attaches a fresh object with one way of finding the
 * accepting process; on failure nothing is left and `why` says which step
 * failed.  The listener way's accept hooks are optional: without them,
 * `hooks` says why. */
bool load_set(ebpf_source &src, accept_way way, uint32_t netns, std::string &why, std::string &hooks)
{
    src.skel = etw_tcp__open();
    if (!src.skel) {
        why = failure("opening the eBPF program", errno);
        return false;
    }
    bpf_map__set_max_entries(src.skel->maps.events, kEbpfRingBytes);
    src.skel->rodata->watch_netns = netns;
    src.skel->rodata->wakeup_bytes = kEbpfRingBytes / 16;
    src.skel->rodata->listener_accepts = way == accept_way::listener;
    bpf_program__set_autoload(src.skel->progs.on_accept, way == accept_way::trampoline);
    bpf_program__set_autoload(src.skel->progs.on_accept_exit, way == accept_way::syscall);
    bpf_program__set_autoload(src.skel->progs.on_owner_fork, way == accept_way::listener);
    bpf_program__set_autoload(src.skel->progs.on_peer4, way == accept_way::listener);
    bpf_program__set_autoload(src.skel->progs.on_peer6, way == accept_way::listener);
    bpf_program__set_autoload(src.skel->progs.on_release, way == accept_way::listener);
    bpf_program__set_autoload(src.skel->progs.release_accepts, way == accept_way::listener);
    int err = etw_tcp__load(src.skel);
    if (err)
        why = failure("loading", err);
    else if ((err = etw_tcp__attach(src.skel)) != 0)
        why = failure("attaching", err);
    if (!err) {
        if (way == accept_way::listener)
            attach_peer_hooks(src, hooks);
        return true;
    }
    etw_tcp__destroy(src.skel);
    src.skel = nullptr;
    return false;
}

/* ---- listening sockets that were there before the program ---------------- */

/* The number in a link text "PREFIX[NUMBER]", or 0. */
uint64_t bracketed(const char *text, const char *prefix)
{
    size_t n = strlen(prefix);
    if (strncmp(text, prefix, n) != 0 || text[n] != '[')
        return 0;
    return strtoull(text + n + 1, nullptr, 10);
}

uint64_t link_number(const std::string &path, const char *prefix)
{
    char text[64];
    ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return bracketed(text, prefix);
}

/* The sockets in LISTEN of one /proc/PID/net/tcp or tcp6 file: port by
 * socket inode. */
void listening_in(const std::string &path, std::map<uint64_t, uint32_t> &out)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned port = 0, state = 0;
        unsigned long long ino = 0;
        /* sl local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode */
        if (sscanf(line, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %llu", &port,
                   &state, &ino) == 3 &&
            state == 0x0a && ino)
            out[ino] = port;
    }
    fclose(f);
}

/* Gives the seeded process tgid the socket ino as one of its own, as
 * listen() does in the program; a process the program already knows (it
 * listened meanwhile) keeps what the program gave it. */
void seed_listening_proc(const ebpf_source &src, uint32_t tgid, uint64_t start, uint64_t ino)
{
    const int procs_fd = bpf_map__fd(src.skel->maps.listening_procs);
    etw_listening_proc p{start, 0};
    if (bpf_map_lookup_elem(procs_fd, &tgid, &p) == 0 && p.start != start)
        return;
    if (p.listens < ETW_PROC_SLOTS) {
        etw_proc_slot k{tgid, (uint32_t)p.listens};
        bpf_map_update_elem(bpf_map__fd(src.skel->maps.proc_listeners), &k, &ino, BPF_ANY);
    }
    p.listens++;
    bpf_map_update_elem(procs_fd, &tgid, &p, BPF_ANY);
}

/* The listener way learns of a listening socket at listen(); the ones
 * that listened before the program was attached are read from /proc once:
 * every process's descriptors, and the listening sockets of each network
 * namespace.  A socket held by one process gets it as its owner (the
 * program checks it again at each connection); the rest count only for
 * the ports they make ambiguous.  What the program learnt meanwhile is
 * kept. */
void learn_listeners(ebpf_source &src)
{
    struct holder {
        uint32_t tgid = 0;
        int32_t fd = -1;
        uint64_t start = 0;
        int count = 0;
    };
    std::map<uint64_t, holder> holders;           /* socket inode -> who holds it */
    std::map<uint32_t, std::string> namespaces;   /* netns inode -> a /proc/PID in it */
    DIR *proc = opendir("/proc");
    if (!proc)
        return;
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        unsigned long pid = strtoul(e->d_name, &end, 10);
        if (!pid || *end)
            continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        uint64_t netns = link_number(dir + "/ns/net", "net:");
        if (netns)
            namespaces.emplace((uint32_t)netns, dir);
        DIR *fds = opendir((dir + "/fd").c_str());
        if (!fds)
            continue;
        uint64_t start = start_ticks((uint32_t)pid);
        while (dirent *d = readdir(fds)) {
            uint64_t ino = link_number(dir + "/fd/" + d->d_name, "socket:");
            if (!ino)
                continue;
            holder &h = holders[ino];
            if (h.count++ == 0)
                h = holder{(uint32_t)pid, (int32_t)atoi(d->d_name), start, 1};
        }
        closedir(fds);
    }
    closedir(proc);
    const int listeners_fd = bpf_map__fd(src.skel->maps.listeners);
    const int ports_fd = bpf_map__fd(src.skel->maps.ports);
    for (const auto &[netns, dir] : namespaces) {
        std::map<uint64_t, uint32_t> listening;
        listening_in(dir + "/net/tcp", listening);
        listening_in(dir + "/net/tcp6", listening);
        std::map<uint32_t, etw_port_owner> by_port;
        for (const auto &[ino, port] : listening) {
            auto h = holders.find(ino);
            etw_listener l{0, 0, -1, 0};
            if (h != holders.end() && h->second.count == 1) {
                l = etw_listener{h->second.start, h->second.tgid, h->second.fd, 0};
                seed_listening_proc(src, l.tgid, l.start, ino);
            }
            bpf_map_update_elem(listeners_fd, &ino, &l, BPF_NOEXIST);
            etw_port_owner &p = by_port[port];
            p.ino = p.count++ == 0 ? ino : 0;
        }
        for (const auto &[port, owner] : by_port) {
            etw_port_key k{netns, port};
            if (bpf_map_update_elem(ports_fd, &k, &owner, BPF_NOEXIST) == 0)
                continue;
            etw_port_owner now{};
            if (bpf_map_lookup_elem(ports_fd, &k, &now) == 0 && now.ino != owner.ino) {
                etw_port_owner both{0, now.count + owner.count};
                bpf_map_update_elem(ports_fd, &k, &both, BPF_EXIST);
            }
        }
    }
}

/* What the set of programs is, for the log and the statistics. */
std::string programs_text(accept_way way, const std::string &no_trampoline, const std::string &no_hooks)
{
    const std::string refused = no_trampoline.empty() ? "" : "; trampolines: " + no_trampoline;
    switch (way) {
    case accept_way::trampoline:
        return "trampolines (tp_btf/inet_sock_set_state, fexit/inet_csk_accept; accepts: a program at each accept)";
    case accept_way::listener:
        if (no_hooks.empty())
            return "tracepoints (tp_btf/inet_sock_set_state, tp_btf/sched_process_fork; cgroup hooks getpeername4, "
                   "getpeername6, sock_release; "
                   "accepts: the listener way, reported when accepted: the accepting process where accept() asks "
                   "for the peer's address, otherwise the process that listened where it alone holds the socket, "
                   "or none; nothing at system calls" +
                   refused + ")";
        return "tracepoints (tp_btf/inet_sock_set_state, tp_btf/sched_process_fork; accepts: the listener way, "
               "reported when accepted: the process that listened where it alone holds the socket, otherwise "
               "none; nothing at system calls; accept hooks: " +
               no_hooks + refused + ")";
    default:
        return "tracepoints (tp_btf/inet_sock_set_state, tp_btf/sys_exit for accepts; accepts: the system-call "
               "way, a program at the end of every system call of the host" +
               refused + ")";
    }
}

} // namespace

ebpf_source *ebpf_open(uint32_t netns, accept_owner owner, std::string &why)
{
    libbpf_set_print(libbpf_log);
    auto *src = new ebpf_source;
    std::string no_trampoline, no_fallback, no_hooks;
    accept_way fallback = owner == accept_owner::syscall ? accept_way::syscall : accept_way::listener;
    bool loaded = false;
    if (owner != accept_owner::listener) {
        g_libbpf_quiet.store(true, std::memory_order_relaxed);
        loaded = load_set(*src, accept_way::trampoline, netns, no_trampoline, no_hooks);
        g_libbpf_quiet.store(false, std::memory_order_relaxed);
    }
    if (loaded) {
        src->programs = programs_text(accept_way::trampoline, "", "");
    } else if (load_set(*src, fallback, netns, no_fallback, no_hooks)) {
        src->programs = programs_text(fallback, no_trampoline, no_hooks);
        src->listener_way = fallback == accept_way::listener;
        if (src->listener_way)
            learn_listeners(*src);
    } else {
        why = (no_trampoline.empty() ? "" : "the eBPF program with trampolines: " + no_trampoline + "; ") +
              "with tracepoints only: " + no_fallback;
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
        release_accepts(*src);
        count_losses(*src);
    }
    src->sink = nullptr;
}

void ebpf_close(ebpf_source *src)
{
    if (!src)
        return;
    ring_buffer__free(src->ring);
    detach_hooks(*src);
    etw_tcp__destroy(src->skel);
    delete src;
}

#else /* built without the eBPF source */

struct ebpf_source {
    std::string programs;
};

ebpf_source *ebpf_open(uint32_t, accept_owner, std::string &why)
{
    why = "this build has no eBPF source (clang, bpftool, libbpf or /sys/kernel/btf/vmlinux was missing "
          "when it was built)";
    return nullptr;
}

const std::string &ebpf_programs(const ebpf_source *src) { return src->programs; }
void ebpf_run(ebpf_source *, const capture_sink &) {}
void ebpf_close(ebpf_source *src) { delete src; }

#endif
