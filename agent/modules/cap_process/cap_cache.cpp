/*
 * cap_cache.cpp - the record cache of the process-capture stand-in (see
 * cap_cache.h for what it promises).
 *
 * The state is one heap object behind cache_lock(), made by the first
 * cache_open and freed by cache_close once the feed thread is stopped, so
 * that no static destructor ever runs while a thread may still use it.
 * Records live in one hash table keyed by (pid, start time); `newest` maps a
 * pid to its newest record; every record is in exactly one of two lists,
 * the running ones in the order they were made and the ended ones in the
 * order they ended, which is the order in which the bounds drop them.
 */
#include "agent/modules/cap_process/cap_cache.h"

#include <string.h>
#include <time.h>

#include <atomic>

#include <deque>
#include <map>
#include <unordered_map>

/* Built on each system's stat and image readers, so the same for both. */
bool proc_read_facts(uint32_t pid, const proc_stat &st, proc_facts &out)
{
    out.pid = pid;
    out.start = st.start;
    out.ppid = st.ppid;
    out.parent_known = false;
    memcpy(out.comm, st.comm, COMM_SIZE);
    out.comm_known = true;
    proc_read_image(pid, out.image);
    out.uid = out.image.uid;
    out.uid_known = out.image.uid_known;
    proc_stat again;
    return proc_read_stat(pid, again) && again.start == st.start;
}

namespace {

/* ---- limits ------------------------------------------------------------ */

constexpr size_t CAP_LIVE_MAX = 16384;         /* records of running processes */
constexpr size_t CAP_EXITED_MAX = 4096;        /* records of ended processes */
constexpr uint64_t CAP_EXITED_KEEP_MS = 60000; /* how long an ended process is still answered */
constexpr size_t CAP_MD5_MAX = 256;            /* md5 texts, one per executable */
constexpr size_t CAP_USER_MAX = 1024;          /* user names, one per uid */
constexpr uint64_t CAP_USER_KEEP_MS = 600000;  /* a user name is asked again after this */
constexpr size_t CAP_DISPLACED_MAX = 1024;     /* ended processes whose key a same-tick successor took */

/* ---- state ------------------------------------------------------------- */

struct entry_key {
    uint32_t pid;
    uint64_t start;
    bool operator==(const entry_key &) const = default;
};

struct entry_key_hash {
    size_t operator()(const entry_key &k) const noexcept
    {
        return std::hash<uint64_t>()(k.start << PID_BITS ^ k.pid);
    }
};

struct entry_list {
    proc_entry *head = nullptr;
    proc_entry *tail = nullptr;
    size_t count = 0;
};

struct md5_text {
    char text[PROC_MD5_SIZE];
};

struct user_entry {
    char name[PROC_USER_SIZE];
    uint64_t asked_ms;
};

/* A process by its start in nanoseconds, where the feed gave it. */
struct ns_key {
    uint32_t pid;
    uint64_t start_ns;
    bool operator==(const ns_key &) const = default;
};

struct ns_key_hash {
    size_t operator()(const ns_key &k) const noexcept { return std::hash<uint64_t>()(k.start_ns ^ k.pid); }
};

struct cache_state {
    std::mutex lock;
    std::unordered_map<entry_key, proc_entry, entry_key_hash> records;
    /* Ended processes whose key (pid, tick) a later process of the same pid
     * and tick took: answered only when asked for by their nanoseconds,
     * in no list, the oldest dropped first past CAP_DISPLACED_MAX. */
    std::unordered_map<ns_key, proc_entry, ns_key_hash> displaced;
    std::deque<ns_key> displaced_order;
    std::unordered_map<uint32_t, proc_entry *> newest;
    entry_list live, exited;
    uint32_t epoch = 1;
    std::map<exe_identity, md5_text> md5s;
    std::deque<exe_identity> md5_order; /* oldest first */
    std::unordered_map<uint32_t, user_entry> users;
};

/* Written only while no other thread runs in the module (open, close). */
cache_state *g_state = nullptr;

/* A test's clock (ms), 0 for the real one; read by both threads. */
std::atomic<uint64_t> g_test_clock{0};

/* ---- lists ------------------------------------------------------------- */

void list_push(entry_list &l, proc_entry *e)
{
    e->prev = l.tail;
    e->next = nullptr;
    (l.tail ? l.tail->next : l.head) = e;
    l.tail = e;
    l.count++;
}

void list_remove(entry_list &l, proc_entry *e)
{
    (e->prev ? e->prev->next : l.head) = e->next;
    (e->next ? e->next->prev : l.tail) = e->prev;
    e->prev = e->next = nullptr;
    l.count--;
}

/* ---- records ----------------------------------------------------------- */

proc_entry *find(uint32_t pid, uint64_t start)
{
    auto it = g_state->records.find(entry_key{pid, start});
    return it == g_state->records.end() ? nullptr : &it->second;
}

void mark_exited(proc_entry *e, uint64_t now)
{
    if (e->exited)
        return;
    list_remove(g_state->live, e);
    e->exited = true;
    e->exited_ms = now;
    list_push(g_state->exited, e);
}

void remove_entry(proc_entry *e)
{
    list_remove(e->exited ? g_state->exited : g_state->live, e);
    auto n = g_state->newest.find(e->pid);
    if (n != g_state->newest.end() && n->second == e)
        g_state->newest.erase(n);
    g_state->records.erase(entry_key{e->pid, e->start});
}

void trim()
{
    while (g_state->exited.count > CAP_EXITED_MAX)
        remove_entry(g_state->exited.head);
    while (g_state->live.count > CAP_LIVE_MAX)
        remove_entry(g_state->live.head);
}

/* The record of (pid, start), made when new.  A later start time takes the
 * pid over, and what held it before has ended; an earlier one has ended
 * already (it lost its pid to the newer one). */
/* Another process than the record's, started in the same tick. */
bool other_in_same_tick(const proc_entry *e, uint64_t start_ns)
{
    return e && start_ns && e->start_ns && e->start_ns != start_ns;
}

/* Moves e (whose key a later process takes) out of the table, ended. */
void displace(proc_entry *e, uint64_t now)
{
    cache_state &s = *g_state;
    proc_entry kept = *e;
    remove_entry(e);
    kept.prev = kept.next = nullptr;
    if (!kept.exited) {
        kept.exited = true;
        kept.exited_ms = now;
    }
    ns_key k{kept.pid, kept.start_ns};
    if (s.displaced.insert_or_assign(k, std::move(kept)).second) {
        s.displaced_order.push_back(k);
        if (s.displaced_order.size() > CAP_DISPLACED_MAX) {
            s.displaced.erase(s.displaced_order.front());
            s.displaced_order.pop_front();
        }
    }
}

proc_entry *add(uint32_t pid, uint64_t start, uint64_t start_ns, uint64_t now)
{
    proc_entry *same_key = find(pid, start);
    if (other_in_same_tick(same_key, start_ns))
        displace(same_key, now);
    auto [it, inserted] = g_state->records.try_emplace(entry_key{pid, start});
    proc_entry *e = &it->second;
    if (inserted) {
        e->pid = pid;
        e->start = start;
        list_push(g_state->live, e);
    }
    if (!e->start_ns)
        e->start_ns = start_ns;
    auto [n, fresh] = g_state->newest.try_emplace(pid, e);
    if (!fresh && n->second != e) {
        if (n->second->start < start) {
            mark_exited(n->second, now);
            n->second = e;
        } else {
            mark_exited(e, now);
        }
    }
    return e;
}

void take_parent(proc_entry *e, const proc_facts &f)
{
    if (f.parent_known) {
        e->ppid = f.ppid;
        e->parent_start = f.parent_start;
        e->parent_known = f.ppid != 0;
    } else if (!e->parent_known || e->ppid != f.ppid) {
        e->ppid = f.ppid;
        e->parent_known = false;
    }
}

void take_comm(proc_entry *e, const char *comm)
{
    memcpy(e->comm, comm, COMM_SIZE);
    e->comm[COMM_SIZE - 1] = '\0';
    e->comm_known = true;
}

void copy_image(proc_entry *to, const proc_entry &from)
{
    to->image = IMAGE_KNOWN;
    to->path = from.path;
    to->cmd_line = from.cmd_line;
    to->exe = from.exe;
    to->exe_known = from.exe_known;
    to->md5_done = from.md5_done;
    memcpy(to->md5, from.md5, sizeof to->md5);
}

/* The md5 of a record's new image: kept for the same file, taken from the
 * md5 texts when known, else left to a job of the feed thread or to the
 * first query that hands the record out. */
void take_md5(proc_entry *e, bool same_file, std::vector<md5_job> *jobs)
{
    if (same_file && e->md5_done)
        return;
    e->md5[0] = '\0';
    e->md5_done = !e->exe_known; /* nothing to hash */
    if (e->md5_done)
        return;
    if (const char *md5 = cache_md5(e->exe)) {
        memcpy(e->md5, md5, sizeof e->md5);
        e->md5_done = true;
    } else if (jobs) {
        jobs->push_back(md5_job{e->pid, e->path, e->exe});
    }
}

/* A new image, from the feed or from /proc; no bound is kept here. */
proc_entry *apply_exec(const proc_facts &f, uint64_t now, std::vector<md5_job> *jobs)
{
    proc_entry *e = add(f.pid, f.start, f.start_ns, now);
    take_parent(e, f);
    if (f.uid_known) {
        e->uid = f.uid;
        e->uid_known = true;
    }
    if (f.comm_known)
        take_comm(e, f.comm);
    /* A record read again for the same file keeps its md5. */
    const bool same_file = e->image == IMAGE_KNOWN && e->exe_known && f.image.exe_known && e->exe == f.image.exe;
    e->image = IMAGE_KNOWN;
    e->path = f.image.path;
    e->cmd_line = f.image.cmd_line;
    e->exe = f.image.exe;
    e->exe_known = f.image.exe_known;
    take_md5(e, same_file, jobs);
    e->epoch = g_state->epoch;
    return e;
}

/* pid from /proc, st being its stat line just read; null when the pid
 * changed hands while it was read. */
proc_entry *fill_from_proc(uint32_t pid, const proc_stat &st, uint64_t now)
{
    proc_facts f;
    return proc_read_facts(pid, st, f) ? apply_exec(f, now, nullptr) : nullptr;
}

/* Checks the record known for pid (maybe none) against /proc/PID/stat. */
proc_entry *check_with_proc(uint32_t pid, proc_entry *known, bool trusted, uint64_t now)
{
    proc_stat st;
    if (!proc_read_stat(pid, st)) {
        if (!known)
            return nullptr;
        mark_exited(known, now);
        /* With a feed, the last process the pid had is the one known; without
         * one, a process that is not in /proc is not answered. */
        if (!trusted)
            return nullptr;
        known->epoch = g_state->epoch;
        return known;
    }
    if (known && known->start == st.start && (!known->comm_known || strcmp(known->comm, st.comm) == 0)) {
        known->epoch = g_state->epoch;
        /* Without a feed, a parent that ended shows as the new parent the
         * process was given; the link is looked up again. */
        if (!trusted && known->ppid != st.ppid) {
            known->ppid = st.ppid;
            known->parent_known = false;
        }
        return known;
    }
    return fill_from_proc(pid, st, now);
}

} // namespace

/* ---- lifecycle --------------------------------------------------------- */

std::mutex &cache_lock()
{
    cache_open();
    return g_state->lock;
}

void cache_open()
{
    if (!g_state)
        g_state = new cache_state;
}

void cache_forget_processes()
{
    cache_state &s = *g_state;
    s.records.clear();
    s.displaced.clear();
    s.displaced_order.clear();
    s.newest.clear();
    s.live = entry_list{};
    s.exited = entry_list{};
    s.users.clear();
}

void cache_close()
{
    delete g_state;
    g_state = nullptr;
}

uint64_t cache_now_ms()
{
    if (uint64_t now = g_test_clock.load(std::memory_order_relaxed))
        return now;
    return proc_coarse_clock_ms();
}

void cache_set_clock_ms(uint64_t now)
{
    g_test_clock.store(now, std::memory_order_relaxed);
}

void cache_new_epoch()
{
    g_state->epoch++;
}

uint32_t cache_epoch()
{
    return g_state->epoch;
}

/* ---- the feed's news --------------------------------------------------- */

void cache_fork(const proc_facts &f, uint64_t now)
{
    if (f.pid == 0 || f.pid >= PID_LIMIT)
        return;
    proc_entry *e = add(f.pid, f.start, f.start_ns, now);
    take_parent(e, f);
    if (f.uid_known) {
        e->uid = f.uid;
        e->uid_known = true;
    }
    proc_entry *parent = e->parent_known ? find(e->ppid, e->parent_start) : nullptr;
    if (parent && e->image == IMAGE_FROM_PARENT && parent->image == IMAGE_KNOWN)
        copy_image(e, *parent);
    if (parent && !e->comm_known && parent->comm_known)
        take_comm(e, parent->comm);
    e->epoch = g_state->epoch;
    trim();
}

void cache_exec(const proc_facts &f, uint64_t now, std::vector<md5_job> *jobs)
{
    if (f.pid == 0 || f.pid >= PID_LIMIT)
        return;
    apply_exec(f, now, jobs);
    trim();
}

void cache_exit(uint32_t pid, uint64_t start, uint64_t start_ns, uint64_t now)
{
    proc_entry *e = find(pid, start);
    if (e && !other_in_same_tick(e, start_ns)) {
        mark_exited(e, now);
        trim();
    }
}

void cache_exit_newest(uint32_t pid, uint64_t now)
{
    if (proc_entry *e = cache_newest(pid)) {
        mark_exited(e, now);
        trim();
    }
}

void cache_image_lost(uint32_t pid)
{
    proc_entry *e = cache_newest(pid);
    if (!e || e->exited)
        return;
    e->image = IMAGE_LOST;
    e->path.clear();
    e->cmd_line.clear();
    e->exe_known = false;
    e->md5_done = true;
    e->md5[0] = '\0';
    e->comm_known = false;
}

proc_entry *cache_newest(uint32_t pid)
{
    auto n = g_state->newest.find(pid);
    return n == g_state->newest.end() ? nullptr : n->second;
}

void cache_expire(uint64_t now)
{
    entry_list &ended = g_state->exited;
    while (ended.head && now >= ended.head->exited_ms + CAP_EXITED_KEEP_MS)
        remove_entry(ended.head);
    trim();
}

/* ---- lookups ----------------------------------------------------------- */

proc_entry *cache_resolve(uint32_t pid, bool trusted, uint64_t now)
{
    proc_entry *e = cache_newest(pid);
    if (trusted && e && e->epoch == g_state->epoch)
        return e;
    return check_with_proc(pid, e, trusted, now);
}

proc_entry *cache_resolve_exact(uint32_t pid, uint64_t start, uint64_t start_ns, bool trusted, uint64_t now)
{
    proc_entry *e = find(pid, start);
    if (!e || other_in_same_tick(e, start_ns)) {
        auto d = start_ns ? g_state->displaced.find(ns_key{pid, start_ns}) : g_state->displaced.end();
        if (d != g_state->displaced.end())
            return &d->second;
        if (e)
            return nullptr;
    }
    if (e && (e->exited || (trusted && e->epoch == g_state->epoch)))
        return e;
    proc_stat st;
    if (proc_read_stat(pid, st) && st.start == start) {
        proc_entry *running = check_with_proc(pid, cache_newest(pid), trusted, now);
        if (running && running->start == start && !other_in_same_tick(running, start_ns))
            return running;
    }
    /* Gone from /proc: what the record holds is the last that was true. */
    if (e)
        mark_exited(e, now);
    return e;
}

namespace {

/* The parent a record names by key: its record, or its process while it
 * still runs (read from /proc then); null when both are gone. */
proc_entry *parent_by_key(proc_entry *e, uint64_t now)
{
    if (proc_entry *p = find(e->ppid, e->parent_start))
        return p;
    proc_stat st;
    if (proc_read_stat(e->ppid, st) && st.start == e->parent_start)
        return fill_from_proc(e->ppid, st, now);
    return nullptr;
}

} // namespace

/* The parent a record names, while its record or its process is still
 * there; after that, the parent the kernel has given the process since (a
 * running one), which is looked up like any pid.  A parent never started
 * after its child, so a pid that did is not the parent. */
proc_entry *cache_parent(proc_entry *e, bool trusted, uint64_t now)
{
    if (e->ppid == 0)
        return nullptr;
    if (e->parent_known) {
        if (proc_entry *p = parent_by_key(e, now))
            return p;
        proc_stat st;
        if (e->exited || !proc_read_stat(e->pid, st) || st.start != e->start)
            return nullptr;
        e->ppid = st.ppid;
        e->parent_known = false;
        if (e->ppid == 0)
            return nullptr;
    }
    proc_entry *p = cache_resolve(e->ppid, trusted, now);
    if (!p || p == e || p->start > e->start)
        return nullptr;
    e->parent_start = p->start;
    e->parent_known = true;
    return p;
}

namespace {

/* A forked process that has not exec'd runs its parent's image: read from
 * /proc while it runs, else the parent's as it is now. */
void complete_image(proc_entry *e, uint64_t now)
{
    proc_stat st;
    proc_facts f;
    if (!e->exited && proc_read_stat(e->pid, st) && st.start == e->start && proc_read_facts(e->pid, st, f)) {
        apply_exec(f, now, nullptr); /* keeps the parent link: same parent pid */
        return;
    }
    proc_entry *parent = e->parent_known ? parent_by_key(e, now) : nullptr;
    if (parent && parent->image == IMAGE_KNOWN) {
        copy_image(e, *parent);
        if (!e->uid_known && parent->uid_known) {
            e->uid = parent->uid;
            e->uid_known = true;
        }
    } else {
        e->image = IMAGE_LOST;
        e->md5_done = true;
    }
}

} // namespace

void cache_complete(proc_entry *e, uint64_t now)
{
    if (e->image == IMAGE_FROM_PARENT)
        complete_image(e, now);
    if (e->md5_done)
        return;
    if (const char *md5 = cache_md5(e->exe)) {
        memcpy(e->md5, md5, sizeof e->md5);
    } else if ((!e->exited && md5_of_exe(e->pid, e->path, &e->exe, e->md5, nullptr)) ||
               md5_of_exe(0, e->path, &e->exe, e->md5, nullptr)) {
        cache_store_md5(e->exe, e->md5);
    } else {
        e->md5[0] = '\0';
    }
    e->md5_done = true;
}

/* ---- md5 texts and user names ------------------------------------------ */

const char *cache_md5(const exe_identity &id)
{
    auto it = g_state->md5s.find(id);
    return it == g_state->md5s.end() ? nullptr : it->second.text;
}

void cache_store_md5(const exe_identity &id, const char *md5)
{
    cache_state &s = *g_state;
    auto [it, inserted] = s.md5s.try_emplace(id);
    snprintf(it->second.text, sizeof it->second.text, "%s", md5);
    if (!inserted)
        return;
    s.md5_order.push_back(id);
    if (s.md5s.size() > CAP_MD5_MAX) {
        s.md5s.erase(s.md5_order.front());
        s.md5_order.pop_front();
    }
}

const char *cache_user_name(uint32_t uid, uint64_t now)
{
    cache_state &s = *g_state;
    auto it = s.users.find(uid);
    if (it != s.users.end() && now < it->second.asked_ms + CAP_USER_KEEP_MS)
        return it->second.name;
    if (it == s.users.end()) {
        if (s.users.size() >= CAP_USER_MAX)
            s.users.clear();
        it = s.users.try_emplace(uid).first;
    }
    user_name_of(uid, it->second.name);
    it->second.asked_ms = now;
    return it->second.name;
}

void cache_counts(size_t &live, size_t &exited)
{
    live = g_state->live.count;
    exited = g_state->exited.count;
}
