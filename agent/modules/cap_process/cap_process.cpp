/*
 * cap_process.cpp - the process-capture stand-in (zel_cap_process.4.so):
 * its exported functions, the records of the last query, and the
 * application-type tags.
 *
 * A query prepares the process itself and then its ancestors, nearest
 * first; pop hands them out in that order, pick(i) gives ancestor i (0 = the
 * parent).  The records belong to this module and stay valid until the next
 * query.  They are copied from the record cache (cap_cache), which the
 * process feed (cap_feed) keeps right as processes fork, exec and exit, so a
 * query for a process the cache knows reads no /proc file and makes no
 * system call; a query that the capture module has named the process for
 * (cap_expect.h) answers that process or none, never a later one with the
 * same pid; and a process that ended is still answered for
 * CAP_EXITED_KEEP_MS (60 s, at most CAP_EXITED_MAX = 4096 of them), so a
 * connection of a process that exited at once is reported all the same.
 * Without a feed ("proc"), each query checks the process in /proc (one
 * small read) and a process no longer there fails, as the stand-in always
 * did.  config/cap_process.ini chooses the feed (cap_feed.h).
 *
 * Where each field comes from:
 *   guid      start time (clock ticks since boot, /proc/PID/stat field 22)
 *             << 22 | pid.  Linux pids stay below 2^22, so the guid is
 *             fixed for the life of a process and differs between processes
 *             (a reused pid has a later start time).  guid_kind is always 0.
 *   path      the executable (what /proc/PID/exe names), read at exec time;
 *             empty when unknown or longer than the field (a cut path would
 *             name another file).
 *   md5       of that executable, lowercase hex, cached per file identity
 *             (device, inode, size, mtime); empty when unreadable.
 *   cmd_line  the arguments joined by blanks, cut to fit.
 *   user_name the real uid's name (getpwuid_r, once per uid), else the uid
 *             as text; cut.
 *   app_type  the last type tagged for that process with _add_app_type.
 * Every cut falls on a UTF-8 character boundary.
 *
 * Threads: every exported call comes from one thread, the monitor's worker
 * thread, which owns the query records and the tags without a lock.  The
 * cache is shared with the feed thread behind cache_lock(), which a query
 * holds while it copies records out.  The feed starts in
 * _init_process_info and stops (its thread joined) in _free_process_info,
 * or when the module is unloaded without it.
 */
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "agent/modules/cap_process/cap_cache.h"
#include "agent/modules/cap_process/cap_expect.h"
#include "agent/modules/cap_process/cap_feed.h"
#include "agent/modules/cap_process/cap_proc.h"
#include "clt_net/proc_info.h"
#include "platform/dll.h"

namespace {

/* ---- limits ------------------------------------------------------------ */

constexpr size_t APP_TYPE_TABLE_MAX = 4096; /* tagged processes remembered */

/* ---- state, owned by the calling (worker) thread ----------------------- */

/* The records of the last query: [0] the process, [1..] its ancestors. */
proc_info g_records[1 + PROC_TREE_MAX];
int g_record_count = 0;
int g_pop_next = 0;

/* A tag is kept with the start time of the process it was given to, so a
 * later process that reuses the pid does not inherit it. */
struct app_tag {
    uint64_t start_time;
    char type[PROC_APP_TYPE_SIZE];
};
std::unordered_map<uint32_t, app_tag> g_app_types;

/* The process the next query for `pid` is about (cap_expect.h). */
struct expectation {
    uint32_t pid = 0;
    uint64_t start = 0;    /* clock ticks since boot; 0: none */
    uint64_t start_ns = 0; /* the same in nanoseconds */
};
expectation g_expected;

/* Tells this life of the process capture from the others (cap_expect.h);
 * asked by the capture module from whichever thread registers with it. */
std::atomic<uint64_t> g_life{0};
uint64_t g_lives = 0;

/* ---- records ----------------------------------------------------------- */

uint64_t make_guid(uint32_t pid, uint64_t start_time)
{
    return start_time << PID_BITS | (pid & (PID_LIMIT - 1));
}

/* Texts in the cache already fit their fields. */
void copy_text(char *field, size_t size, const char *text, size_t len)
{
    if (len >= size)
        len = 0;
    memcpy(field, text, len);
    field[len] = '\0';
}

void copy_app_type(uint32_t pid, uint64_t start_time, proc_info &r)
{
    auto it = g_app_types.find(pid);
    if (it != g_app_types.end() && it->second.start_time == start_time)
        copy_text(r.app_type, sizeof r.app_type, it->second.type, strlen(it->second.type));
    else
        r.app_type[0] = '\0';
}

/* Only the fields are written: the reserved bytes are never read. */
void copy_record(proc_entry *e, proc_info &r, uint64_t now)
{
    cache_complete(e, now);
    r.guid = make_guid(e->pid, e->start);
    r.guid_kind = PROC_GUID_PLAIN;
    r.pid = (int32_t)e->pid;
    copy_text(r.path, sizeof r.path, e->path.data(), e->path.size());
    memcpy(r.md5, e->md5, sizeof r.md5);
    copy_text(r.cmd_line, sizeof r.cmd_line, e->cmd_line.data(), e->cmd_line.size());
    const char *user = e->uid_known ? cache_user_name(e->uid, now) : "";
    copy_text(r.user_name, sizeof r.user_name, user, strlen(user));
    copy_app_type(e->pid, e->start, r);
}

/* The start time of a running pid: from the cache while a feed keeps it
 * right, else from /proc.  False when the process does not run. */
bool start_time_of(uint32_t pid, uint64_t &start)
{
    std::lock_guard<std::mutex> hold(cache_lock());
    proc_entry *e = feed_drain(cache_now_ms()) ? cache_newest(pid) : nullptr;
    if (e && e->epoch == cache_epoch()) {
        start = e->start;
        return !e->exited;
    }
    proc_stat st;
    if (!proc_read_stat(pid, st))
        return false;
    start = st.start;
    return true;
}

/* Drops the tags of processes that ended (or whose pid was reused). */
void drop_ended_tags()
{
    for (auto it = g_app_types.begin(); it != g_app_types.end();) {
        proc_stat st;
        if (!proc_read_stat(it->first, st) || st.start != it->second.start_time)
            it = g_app_types.erase(it);
        else
            ++it;
    }
}

void shut_down()
{
    g_life.store(0, std::memory_order_relaxed);
    g_expected = {};
    feed_stop();
    cache_close();
    g_app_types.clear();
    g_record_count = g_pop_next = 0;
}

/* A module unloaded without _free_process_info still joins its thread; a
 * process that ends leaves it (platform/dll.h).  Declared after every
 * other static object of this file, so it runs first. */
struct unload_guard {
    ~unload_guard()
    {
        if (!clt_process_exiting())
            shut_down();
    }
} g_unload_guard;

} // namespace

#define CAP_EXPORT extern "C" CLT_DLL_EXPORT

/* The count is accepted for the caller's sake; the tree depth is fixed at
 * PROC_TREE_MAX.  Another call without _free_process_info in between keeps
 * the running feed and what the cache knows. */
CAP_EXPORT int _init_process_info(int)
{
    g_record_count = g_pop_next = 0;
    g_expected = {};
    /* Unique for as long as this module stays loaded; the clock part keeps
     * it apart from the lives of an earlier load, whose count began at 0
     * as well. */
    g_life.store((proc_coarse_clock_ms() << 20) + (++g_lives & 0xFFFFF), std::memory_order_relaxed);
    cache_open();
    feed_start();
    return 0;
}

CAP_EXPORT void _free_process_info(void)
{
    shut_down();
}

/* Prepares the process and up to PROC_TREE_MAX ancestors.  The chain ends
 * after the process whose parent is 0 (init, kthreadd), or at an ancestor
 * whose record and process are both gone.  flag (0 for listeners, 1 for
 * connections) does not change the records: both callers want the same
 * facts about the process. */
CAP_EXPORT int _query_process_info(uint32_t pid, int flag)
{
    (void)flag;
    g_record_count = g_pop_next = 0;
    const expectation want = g_expected;
    g_expected = {};
    if (pid == 0 || pid >= PID_LIMIT)
        return -1;
    std::lock_guard<std::mutex> hold(cache_lock());
    uint64_t now = cache_now_ms();
    const bool trusted = feed_drain(now);
    cache_expire(now);
    proc_entry *e = want.start && want.pid == pid ? cache_resolve_exact(pid, want.start, want.start_ns, trusted, now)
                                                   : cache_resolve(pid, trusted, now);
    if (!e)
        return -1;
    int count = 0;
    for (;;) {
        copy_record(e, g_records[count++], now);
        if (count == 1 + PROC_TREE_MAX || !(e = cache_parent(e, trusted, now)))
            break;
    }
    g_record_count = count;
    return 0;
}

/* The capture module's word on the record the worker hands on now. */
CAP_EXPORT void cap_expect_process(uint32_t pid, uint64_t start_ns)
{
    if (start_ns & CAP_START_IN_TICKS)
        g_expected = {pid, start_ns & ~CAP_START_IN_TICKS, 0};
    else
        g_expected = {pid, start_ns ? boot_ns_to_ticks(start_ns) : 0, start_ns};
}

CAP_EXPORT uint64_t cap_process_life(void)
{
    return g_life.load(std::memory_order_relaxed);
}

/* Pops a test asked to fail (cap_test_fail_pops); worker thread only. */
static int g_test_failing_pops = 0;

CAP_EXPORT proc_info *_pop_process_info(void)
{
    if (g_test_failing_pops > 0) {
        g_test_failing_pops--;
        return nullptr;
    }
    if (g_pop_next >= g_record_count)
        return nullptr;
    return &g_records[g_pop_next++];
}

CAP_EXPORT proc_info *_pick_process_info(int index)
{
    if (index < 0 || index + 1 >= g_record_count)
        return nullptr;
    return &g_records[index + 1];
}

/* Tags a running process; -1 for bad arguments, a process that does not
 * run (any more), or a full table (after ended processes were dropped).
 * The text is cut to fit the record's field. */
CAP_EXPORT int _add_app_type(uint32_t pid, const char *type, int len)
{
    if (!type || len < 0)
        return -1;
    uint64_t start = 0;
    if (pid == 0 || pid >= PID_LIMIT || !start_time_of(pid, start))
        return -1;
    if (g_app_types.size() >= APP_TYPE_TABLE_MAX && !g_app_types.count(pid)) {
        drop_ended_tags();
        if (g_app_types.size() >= APP_TYPE_TABLE_MAX)
            return -1;
    }
    size_t n = strnlen(type, (size_t)len);
    app_tag &tag = g_app_types[pid];
    tag.start_time = start;
    copy_cut(tag.type, sizeof tag.type, type, n);
    return 0;
}

/* ---- for tests only (cap_process_test.h) ------------------------------- */

CAP_EXPORT void cap_test_use_fake_feed(void)
{
    feed_use_test();
}

CAP_EXPORT void cap_test_inject(const void *record, size_t size)
{
    std::lock_guard<std::mutex> hold(cache_lock());
    feed_apply_record(record, size, cache_now_ms(), nullptr);
}

CAP_EXPORT void cap_test_set_clock_ms(uint64_t now_ms)
{
    cache_set_clock_ms(now_ms);
}

CAP_EXPORT void cap_test_forget(void)
{
    std::lock_guard<std::mutex> hold(cache_lock());
    cache_forget_processes();
}

CAP_EXPORT void cap_test_counts(size_t *live, size_t *exited)
{
    std::lock_guard<std::mutex> hold(cache_lock());
    cache_counts(*live, *exited);
}

CAP_EXPORT void cap_test_fail_pops(int count)
{
    g_test_failing_pops = count;
}

CAP_EXPORT const char *cap_test_feed_name(void)
{
    return feed_name();
}
