/*
 * cap_feed.cpp - the process feed (see cap_feed.h): its sources, eBPF and
 * the netlink process connector, and the thread that reads them.
 *
 * Exactness: the kernel hands a fork or exec to the source before the
 * process it describes runs on, so a query that first drains the source
 * (feed_drain, with the cache lock held) sees the process that owns a pid
 * now.  The feed thread drains the same source whenever it has news, so the
 * worker's drain is nearly always empty: for eBPF a look at the ring's two
 * positions in shared memory, for netlink one recv that finds nothing.
 * When a source drops events (a full ring, a socket buffer overrun), the
 * cache starts a new epoch and checks its older records against /proc.
 *
 * The feed thread also expires ended records and computes the md5 of new
 * executables outside the lock.  Its state is one heap object made by
 * feed_start and freed by feed_stop after the thread is joined; this file
 * has no static object with a destructor.
 */
#include "agent/modules/cap_process/cap_feed.h"

#include <errno.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "agent/modules/cap_process/cap_event.h"
#include "agent/tavbase/tavbase.h"

#if CLT_CAP_EBPF
#include <bpf/libbpf.h>

#include "cap_exec.skel.h"
#endif

namespace {

/* ---- limits ------------------------------------------------------------ */

constexpr uint32_t CAP_RING_BYTES = 4u << 20;  /* eBPF ring: ~1,300 execs or ~130,000 forks and exits */
constexpr int CAP_FEED_TICK_MS = 1000;         /* the feed thread's longest sleep; expiry runs as often */
constexpr int CAP_EBPF_POLL_MS = 20;           /* eBPF: records do not wake the thread, so it reads this often */
constexpr int CAP_NETLINK_ACK_MS = 500;        /* wait for the connector to confirm the subscription */
constexpr int CAP_NETLINK_RCVBUF = 4 << 20;    /* socket buffer for bursts of connector events */
constexpr size_t CAP_NETLINK_READ = 16384;     /* bytes taken per recv */
constexpr int CAP_NETLINK_BATCH = 256;         /* datagrams taken in per drain (each costs /proc reads) */

/* ---- state ------------------------------------------------------------- */

enum feed_kind { FEED_PROC, FEED_EBPF, FEED_NETLINK, FEED_TEST };

struct feed_state {
    feed_kind kind = FEED_PROC;
    std::thread thread;
    std::atomic<bool> stop{false};
    int wake_fd = -1;
    /* Set and read with the cache lock held, by whichever thread drains. */
    std::vector<md5_job> *jobs = nullptr;
    uint64_t now = 0;
    uint64_t lost = 0; /* events the source dropped */
    /* Feed thread only. */
    uint64_t lost_logged = 0;
#if CLT_CAP_EBPF
    cap_exec *skel = nullptr;
    ring_buffer *ring = nullptr;
#endif
    int netlink_fd = -1;
};

/* Written on the worker by feed_start and feed_stop, and read there (the
 * feed thread gets its state as its argument). */
feed_state *g_feed = nullptr;
feed_kind g_kind = FEED_PROC;

std::string failure(const char *step, int err)
{
    return std::string(step) + ": " + strerror(err < 0 ? -err : err);
}

/* ---- records of the eBPF program --------------------------------------- */

void facts_of_task(const cap_task_event &t, proc_facts &f)
{
    f.pid = t.pid;
    f.start = boot_ns_to_ticks(t.start_ns);
    f.start_ns = t.start_ns;
    f.ppid = t.ppid;
    f.parent_start = boot_ns_to_ticks(t.parent_start_ns);
    f.parent_known = true;
    f.uid = t.uid;
    f.uid_known = true;
}

/* The components, leaf first, joined root first; "" when the path would
 * not fit the record. */
std::string path_of_parts(const char *buf, size_t len)
{
    const char *parts[CAP_PATH_DEPTH];
    size_t lens[CAP_PATH_DEPTH];
    size_t n = 0, i = 0;
    while (i < len && n < CAP_PATH_DEPTH) {
        size_t l = strnlen(buf + i, len - i);
        parts[n] = buf + i;
        lens[n++] = l;
        i += l + 1;
    }
    if (i < len)
        return std::string();
    std::string path;
    for (size_t k = n; k-- > 0;) {
        path += '/';
        path.append(parts[k], lens[k]);
    }
    if (path.empty())
        path = "/";
    return path.size() < PROC_PATH_SIZE ? path : std::string();
}

/* What read gives for the process (pid, start) while it still runs: read
 * between two looks at the start time, so a pid that changed hands in
 * between gives "". */
std::string from_proc(uint32_t pid, uint64_t start, std::string (*read)(uint32_t))
{
    proc_stat st;
    if (!proc_read_stat(pid, st) || st.start != start)
        return std::string();
    std::string text = read(pid);
    if (!proc_read_stat(pid, st) || st.start != start)
        return std::string();
    return text;
}

void facts_of_exec(const cap_exec_event &e, proc_facts &f)
{
    facts_of_task(e.task, f);
    memcpy(f.comm, e.comm, COMM_SIZE);
    f.comm[COMM_SIZE - 1] = '\0';
    f.comm_known = true;
    const size_t path_len = std::min<size_t>(e.path_len, CAP_PATH_BUF);
    const size_t args_len = std::min<size_t>(e.args_len, CAP_ARGS_MAX);
    /* What the program could not walk or read (a path too deep, a page of
     * arguments not present) is read through /proc while the process runs. */
    f.image.path = e.path_complete == CAP_PATH_COMPLETE ? path_of_parts(e.path, path_len)
                                                        : from_proc(f.pid, f.start, proc_read_path);
    f.image.cmd_line = args_len ? cmd_line_of_args(e.args, args_len) : from_proc(f.pid, f.start, proc_read_cmd_line);
    f.image.uid = e.task.uid;
    f.image.uid_known = true;
    /* The kernel keeps a device as major << 20 | minor; stat() shows it in
     * the C library's encoding. */
    f.image.exe = exe_identity{(uint64_t)makedev(e.exe_dev >> 20, e.exe_dev & 0xfffff), e.exe_ino, e.exe_size,
                               e.exe_mtime_sec, e.exe_mtime_nsec};
    f.image.exe_known = true;
}

/* ---- eBPF source ------------------------------------------------------- */

#if CLT_CAP_EBPF

/* libbpf's own diagnostics go to the agent log; its debug chatter does not. */
int libbpf_log(enum libbpf_print_level level, const char *format, va_list args)
{
    if (level == LIBBPF_DEBUG)
        return 0;
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    error_output(level == LIBBPF_WARN ? LOG_WARNING : LOG_INFO, __FILE_NAME__, __LINE__, "cap_process: %s", line);
    return 0;
}

int on_ring_record(void *ctx, void *data, size_t size)
{
    auto *f = static_cast<feed_state *>(ctx);
    feed_apply_record(data, size, f->now, f->jobs);
    return 0;
}

void ebpf_close(feed_state &f)
{
    ring_buffer__free(f.ring);
    f.ring = nullptr;
    cap_exec__destroy(f.skel);
    f.skel = nullptr;
}

bool ebpf_load(feed_state &f, std::string &why)
{
    f.skel = cap_exec__open();
    if (!f.skel) {
        why = failure("opening the eBPF program", errno);
        return false;
    }
    bpf_map__set_max_entries(f.skel->maps.events, CAP_RING_BYTES);
    f.skel->rodata->wakeup_bytes = CAP_RING_BYTES / 16;
    if (int err = cap_exec__load(f.skel)) {
        why = failure("loading the eBPF program", err);
        return false;
    }
    if (int err = cap_exec__attach(f.skel)) {
        why = failure("attaching the eBPF program", err);
        return false;
    }
    f.ring = ring_buffer__new(bpf_map__fd(f.skel->maps.events), on_ring_record, &f, nullptr);
    if (!f.ring) {
        why = failure("opening the ring buffer", errno);
        return false;
    }
    return true;
}

bool ebpf_open(feed_state &f, std::string &why)
{
    /* libbpf has one print function per process, which the capture module
     * sets too: ours is set only while loading, and the one found is given
     * back unless someone set another meanwhile. */
    libbpf_print_fn_t before = libbpf_set_print(libbpf_log);
    bool ok = ebpf_load(f, why);
    libbpf_print_fn_t current = libbpf_set_print(before);
    if (current != libbpf_log)
        libbpf_set_print(current);
    if (!ok)
        ebpf_close(f);
    return ok;
}

int ebpf_fd(const feed_state &f)
{
    return ring_buffer__epoll_fd(f.ring);
}

/* Reads the ring through its shared pages: no system call. */
void ebpf_drain(feed_state &f)
{
    ring_buffer__consume(f.ring);
    uint64_t lost = __atomic_load_n(&f.skel->bss->lost_events, __ATOMIC_RELAXED);
    if (lost != f.lost) {
        f.lost = lost;
        cache_new_epoch();
    }
}

#else /* built without the eBPF feed */

bool ebpf_open(feed_state &, std::string &why)
{
    why = "this build has no eBPF feed (clang, bpftool, libbpf or /sys/kernel/btf/vmlinux was missing when it was "
          "built)";
    return false;
}

void ebpf_close(feed_state &) {}
int ebpf_fd(const feed_state &) { return -1; }
void ebpf_drain(feed_state &) {}

#endif

/* ---- netlink process connector ----------------------------------------- */

bool netlink_send_op(int fd, uint32_t op)
{
    alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof op)] = {};
    auto *h = reinterpret_cast<nlmsghdr *>(buf);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof op);
    h->nlmsg_type = NLMSG_DONE;
    h->nlmsg_pid = 0;
    auto *c = static_cast<cn_msg *>(NLMSG_DATA(h));
    c->id.idx = CN_IDX_PROC;
    c->id.val = CN_VAL_PROC;
    c->len = sizeof op;
    memcpy(c->data, &op, sizeof op);
    return send(fd, buf, h->nlmsg_len, 0) == (ssize_t)h->nlmsg_len;
}

/* Calls handle(event) for each connector event of one datagram from the
 * kernel; events shorter than what is read of them are skipped. */
template <typename Handle>
void netlink_parse(const char *buf, ssize_t size, Handle handle)
{
    int len = (int)size;
    for (auto *h = reinterpret_cast<const nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg)))
            continue;
        auto *c = static_cast<const cn_msg *>(NLMSG_DATA(h));
        size_t room = h->nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg));
        if (c->id.idx != CN_IDX_PROC || c->id.val != CN_VAL_PROC || c->len > room ||
            c->len < offsetof(proc_event, event_data) + sizeof(proc_event{}.event_data.fork))
            continue;
        proc_event ev{};
        memcpy(&ev, c->data, c->len < sizeof ev ? c->len : sizeof ev);
        handle(ev);
    }
}

/* One datagram from the kernel (and from nobody else); 0 when none waits. */
ssize_t netlink_read(int fd, char *buf, size_t size, feed_state *f)
{
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOBUFS && f) {
            f->lost++;
            cache_new_epoch();
            continue;
        }
        if (n <= 0)
            return 0;
        if (from.nl_pid == 0)
            return n;
    }
}

bool netlink_wait_ack(int fd, std::string &why)
{
    alignas(nlmsghdr) char buf[CAP_NETLINK_READ];
    uint64_t until = cache_now_ms() + CAP_NETLINK_ACK_MS;
    for (uint64_t now = cache_now_ms(); now < until; now = cache_now_ms()) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)(until - now)) <= 0)
            continue;
        bool acked = false;
        uint32_t err = 0;
        while (ssize_t n = netlink_read(fd, buf, sizeof buf, nullptr))
            netlink_parse(buf, n, [&](const proc_event &ev) {
                if (ev.what == proc_event::PROC_EVENT_NONE) {
                    acked = true;
                    err = ev.event_data.ack.err;
                }
            });
        if (acked && err != 0) {
            why = failure("subscribing to the process connector", (int)err);
            return false;
        }
        if (acked)
            return true;
    }
    why = "the process connector did not confirm the subscription";
    return false;
}

void netlink_close(feed_state &f)
{
    if (f.netlink_fd < 0)
        return;
    netlink_send_op(f.netlink_fd, PROC_CN_MCAST_IGNORE);
    close(f.netlink_fd);
    f.netlink_fd = -1;
}

bool netlink_open(feed_state &f, std::string &why)
{
    f.netlink_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (f.netlink_fd < 0) {
        why = failure("opening the process connector", errno);
        return false;
    }
    int size = CAP_NETLINK_RCVBUF;
    if (setsockopt(f.netlink_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(f.netlink_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    if (bind(f.netlink_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        why = failure("joining the process connector's group", errno);
        close(f.netlink_fd);
        f.netlink_fd = -1;
        return false;
    }
    if (!netlink_send_op(f.netlink_fd, PROC_CN_MCAST_LISTEN)) {
        why = failure("subscribing to the process connector", errno);
        close(f.netlink_fd);
        f.netlink_fd = -1;
        return false;
    }
    if (!netlink_wait_ack(f.netlink_fd, why)) {
        netlink_close(f);
        return false;
    }
    return true;
}

/* The connector gives pids only: the rest is read from /proc now. */
void netlink_fork(uint32_t pid, uint64_t now)
{
    proc_stat st;
    if (!proc_read_stat(pid, st))
        return;
    proc_facts f;
    f.pid = pid;
    f.start = st.start;
    f.ppid = st.ppid;
    proc_entry *parent = cache_newest(st.ppid);
    proc_stat ps;
    if (parent && !parent->exited && parent->epoch == cache_epoch() && parent->start <= st.start) {
        f.parent_start = parent->start;
        f.parent_known = true;
        f.uid = parent->uid;
        f.uid_known = parent->uid_known;
    } else if (st.ppid != 0 && proc_read_stat(st.ppid, ps) && ps.start <= st.start) {
        f.parent_start = ps.start;
        f.parent_known = true;
    }
    cache_fork(f, now);
}

void netlink_exec(uint32_t pid, uint64_t now, std::vector<md5_job> *jobs)
{
    proc_stat st;
    proc_facts f;
    if (proc_read_stat(pid, st) && proc_read_facts(pid, st, f))
        cache_exec(f, now, jobs);
    else
        cache_image_lost(pid);
}

void netlink_event(const proc_event &ev, uint64_t now, std::vector<md5_job> *jobs)
{
    switch (ev.what) {
    case proc_event::PROC_EVENT_FORK:
        if (ev.event_data.fork.child_pid == ev.event_data.fork.child_tgid && ev.event_data.fork.child_tgid > 0)
            netlink_fork((uint32_t)ev.event_data.fork.child_tgid, now);
        break;
    case proc_event::PROC_EVENT_EXEC:
        if (ev.event_data.exec.process_tgid > 0)
            netlink_exec((uint32_t)ev.event_data.exec.process_tgid, now, jobs);
        break;
    case proc_event::PROC_EVENT_EXIT:
        if (ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid && ev.event_data.exit.process_tgid > 0)
            cache_exit_newest((uint32_t)ev.event_data.exit.process_tgid, now);
        break;
    default:
        break;
    }
}

/* Takes in up to CAP_NETLINK_BATCH datagrams, so that a storm of forks
 * never holds the lock for long; true when none is left. */
bool netlink_drain(feed_state &f)
{
    alignas(nlmsghdr) char buf[CAP_NETLINK_READ];
    for (int i = 0; i < CAP_NETLINK_BATCH; i++) {
        ssize_t n = netlink_read(f.netlink_fd, buf, sizeof buf, &f);
        if (n == 0)
            return true;
        netlink_parse(buf, n, [&](const proc_event &ev) { netlink_event(ev, f.now, f.jobs); });
    }
    return false;
}

/* ---- the feed thread --------------------------------------------------- */

int source_fd(const feed_state &f)
{
    return f.kind == FEED_EBPF ? ebpf_fd(f) : f.netlink_fd;
}

/* True when every event the source had is taken in. */
bool drain(feed_state &f, uint64_t now, std::vector<md5_job> *jobs)
{
    f.now = now;
    f.jobs = jobs;
    bool caught_up = true;
    if (f.kind == FEED_EBPF)
        ebpf_drain(f);
    else if (f.kind == FEED_NETLINK)
        caught_up = netlink_drain(f);
    f.jobs = nullptr;
    return caught_up;
}

/* md5 of the new executables, without the lock: hashing a large file must
 * not hold up the worker's queries. */
void hash_new_files(feed_state &f, const std::vector<md5_job> &jobs)
{
    for (const md5_job &job : jobs) {
        if (f.stop.load(std::memory_order_relaxed))
            return;
        {
            std::lock_guard<std::mutex> hold(cache_lock());
            if (cache_md5(job.exe))
                continue;
        }
        char md5[PROC_MD5_SIZE];
        if (md5_of_exe(job.pid, job.path, &job.exe, md5, &f.stop) ||
            md5_of_exe(0, job.path, &job.exe, md5, &f.stop)) {
            std::lock_guard<std::mutex> hold(cache_lock());
            cache_store_md5(job.exe, md5);
        }
    }
}

void feed_loop(feed_state *f)
{
    /* Named, so that what it costs can be told apart from the rest of the
     * agent (top -H, the benchmarks). */
    pthread_setname_np(pthread_self(), "cap_feed");
    std::vector<md5_job> jobs;
    bool failing = false;
    while (!f->stop.load()) {
        pollfd p[2] = {{source_fd(*f), POLLIN, 0}, {f->wake_fd, POLLIN, 0}};
        int n = poll(p, 2, f->kind == FEED_EBPF ? CAP_EBPF_POLL_MS : CAP_FEED_TICK_MS);
        if (f->stop.load())
            break;
        if (n < 0 && errno != EINTR) {
            if (!failing)
                error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "cap_process: waiting for process events failed: %s",
                             strerror(errno));
            failing = true;
            poll(&p[1], 1, CAP_FEED_TICK_MS);
        } else {
            failing = false;
        }
        jobs.clear();
        uint64_t lost;
        {
            std::lock_guard<std::mutex> hold(cache_lock());
            uint64_t now = cache_now_ms();
            drain(*f, now, &jobs);
            cache_expire(now);
            lost = f->lost;
        }
        if (lost != f->lost_logged) {
            error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                         "cap_process: %I64u process events lost (%I64u in all); records made before are checked "
                         "against /proc again",
                         (unsigned long long)(lost - f->lost_logged), (unsigned long long)lost);
            f->lost_logged = lost;
        }
        hash_new_files(*f, jobs);
    }
}

void close_feed(feed_state *f)
{
    if (f->kind == FEED_EBPF)
        ebpf_close(*f);
    netlink_close(*f);
    if (f->wake_fd >= 0)
        close(f->wake_fd);
    delete f;
}

/* Opens the source the setting asks for and says which one runs. */
feed_kind open_source(feed_state &f, const std::string &setting)
{
    constexpr const char *proc_note = "proc runs (a start-time check in /proc per query)";
    std::string why_ebpf, why_netlink;
    if (setting == "proc") {
        TAV_ANNOUNCE(LOG_INFO, "cap_process: process feed %s", proc_note);
        return FEED_PROC;
    }
    if (setting == "ebpf" || setting == "auto") {
        if (ebpf_open(f, why_ebpf)) {
            TAV_ANNOUNCE(LOG_INFO, "cap_process: process feed %sebpf runs", setting == "auto" ? "auto: " : "");
            return FEED_EBPF;
        }
        if (setting == "ebpf") {
            TAV_ANNOUNCE(LOG_ERROR, "cap_process: process feed ebpf cannot run: %s; %s", why_ebpf.c_str(), proc_note);
            return FEED_PROC;
        }
    }
    if (netlink_open(f, why_netlink)) {
        if (setting == "auto")
            TAV_ANNOUNCE(LOG_INFO, "cap_process: process feed auto: netlink runs, because ebpf cannot: %s",
                     why_ebpf.c_str());
        else
            TAV_ANNOUNCE(LOG_INFO, "cap_process: process feed netlink runs");
        return FEED_NETLINK;
    }
    if (setting == "auto")
        TAV_ANNOUNCE(LOG_WARNING, "cap_process: process feed auto: %s, because neither ebpf (%s) nor netlink (%s) can run",
                 proc_note, why_ebpf.c_str(), why_netlink.c_str());
    else
        TAV_ANNOUNCE(LOG_ERROR, "cap_process: process feed netlink cannot run: %s; %s", why_netlink.c_str(), proc_note);
    return FEED_PROC;
}

} // namespace

void feed_apply_record(const void *data, size_t size, uint64_t now, std::vector<md5_job> *jobs)
{
    if (size < sizeof(cap_task_event))
        return;
    cap_task_event t;
    memcpy(&t, data, sizeof t);
    proc_facts f;
    switch (t.what) {
    case CAP_EVENT_FORK:
        facts_of_task(t, f);
        cache_fork(f, now);
        break;
    case CAP_EVENT_EXIT:
        cache_exit(t.pid, boot_ns_to_ticks(t.start_ns), t.start_ns, now);
        break;
    case CAP_EVENT_EXEC:
        if (size < sizeof(cap_exec_event))
            return;
        facts_of_exec(*static_cast<const cap_exec_event *>(data), f);
        cache_exec(f, now, jobs);
        break;
    default:
        break;
    }
}

void feed_start()
{
    if (g_feed || g_kind == FEED_TEST)
        return;
    auto *f = new feed_state;
    f->kind = open_source(*f, feed_setting());
    if (f->kind != FEED_PROC)
        f->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (f->kind == FEED_PROC || f->wake_fd < 0) {
        if (f->kind != FEED_PROC)
            TAV_ANNOUNCE(LOG_ERROR, "cap_process: process feed cannot wait for events: %s", strerror(errno));
        close_feed(f);
        g_kind = FEED_PROC;
        return;
    }
    {
        std::lock_guard<std::mutex> hold(cache_lock());
        cache_new_epoch(); /* what was learnt without the feed is checked once more */
    }
    try {
        f->thread = std::thread(feed_loop, f);
    } catch (const std::system_error &e) {
        TAV_ANNOUNCE(LOG_ERROR, "cap_process: process feed thread cannot start: %s", e.what());
        close_feed(f);
        return;
    }
    g_feed = f;
    g_kind = f->kind;
}

void feed_stop()
{
    feed_state *f = g_feed;
    g_feed = nullptr;
    g_kind = FEED_PROC;
    if (!f)
        return;
    f->stop.store(true);
    uint64_t one = 1;
    ssize_t n = write(f->wake_fd, &one, sizeof one);
    (void)n; /* the thread wakes within CAP_FEED_TICK_MS regardless */
    if (f->thread.joinable())
        f->thread.join();
    close_feed(f);
}

bool feed_drain(uint64_t now)
{
    bool caught_up = !g_feed || drain(*g_feed, now, nullptr);
    return caught_up && g_kind != FEED_PROC;
}

const char *feed_name()
{
    switch (g_kind) {
    case FEED_EBPF:
        return "ebpf";
    case FEED_NETLINK:
        return "netlink";
    case FEED_TEST:
        return "test";
    default:
        return "proc";
    }
}

void feed_use_test()
{
    feed_stop();
    g_kind = FEED_TEST;
    std::lock_guard<std::mutex> hold(cache_lock());
    cache_new_epoch();
}
