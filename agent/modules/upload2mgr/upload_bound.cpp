/*
 * upload_bound.cpp - the spool as a bounded queue of segments
 * (upload_segments.h names them).
 *
 * The active segment K.jsonl rotates to the next number once it holds
 * segment_bytes, or once its first report is a tenth of max_age old; so a
 * numbered segment spans at most a tenth of max_age, and it goes once its
 * newest report is nine tenths of max_age old: no report stays longer than
 * max_age.  Before each report the folder's bytes (every kind together) are
 * held at max_bytes by removing numbered segments, lowest number first and
 * the oldest kind's first; the active segments are never removed, and
 * segment_bytes is held at a quarter of max_bytes at most, so the two kinds'
 * active segments always leave room for numbered ones.  The file system's
 * free space is kept above min_free_bytes the same way; when no numbered
 * segment is left to remove, the report is refused.
 *
 * Removing a segment drops the reports in it that the forwarder has not
 * taken (all of them without a forwarder): they are counted and logged
 * once a minute with the count.  Counting reads the segment once, a few
 * milliseconds for a default segment, on the thread of the report that
 * needed the room.
 *
 * The picture of the folder (each segment's number, size, age) is taken
 * again every kScanMs, at once when "@" names another folder, and kept up
 * to date between scans by the writes and removals made here.  The free
 * space is asked every kFreeLookMs.  All of it under g_upload_lock.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "agent/host/config_keys.h"
#include "agent/modules/upload2mgr/upload_internal.h"
#include "agent/modules/upload2mgr/upload_segments.h"
#include "agent/modules/upload2mgr/upload_spool_os.h"

namespace {

constexpr uint64_t kScanMs = 1000;
constexpr uint64_t kFreeLookMs = 1000;
constexpr uint64_t kDropLogMs = 60 * 1000;

struct segment {
    int32_t kind = 0;
    uint64_t number = 0; /* 0: active */
    int64_t size = 0;
    int64_t mtime_s = 0;
    uint64_t dev = 0, ino = 0;
};

spool_limits g_limits;
std::string g_dir;                  /* the folder of the picture */
std::vector<segment> g_segments;    /* by kind, then number (active last) */
uint64_t g_scanned_ms;
bool g_scanned;
/* The highest number each kind has had, so numbers never come back even
 * when every numbered segment was removed. */
std::map<int32_t, uint64_t> g_highest;
int64_t g_free = -1;
uint64_t g_free_looked_ms;
bool g_free_looked;

/* Dropped reports not yet logged, and when the last line went out. */
uint64_t g_drops_unlogged;
uint64_t g_drop_logged_ms;
bool g_drop_logged;
const char *g_drop_reason = "";

int64_t now_wall_s(void)
{
    return (int64_t)time(nullptr);
}

void publish(void)
{
    uint64_t bytes = 0;
    for (const segment &s : g_segments)
        bytes += (uint64_t)s.size;
    g_upload_stats.spool_bytes.store(bytes, std::memory_order_relaxed);
    g_upload_stats.spool_segments.store(g_segments.size(), std::memory_order_relaxed);
    g_upload_stats.spool_limit_bytes.store(g_limits.max_bytes, std::memory_order_relaxed);
}

bool by_kind_then_number(const segment &a, const segment &b)
{
    if (a.kind != b.kind)
        return a.kind < b.kind;
    /* The active one (0) comes after every numbered one. */
    return (a.number ? a.number : UINT64_MAX) < (b.number ? b.number : UINT64_MAX);
}

void scan(const char *dir, uint64_t now)
{
    if (g_dir != dir)
        g_highest.clear(); /* another installation's numbers */
    g_segments.clear();
    g_dir = dir;
    g_scanned = true;
    g_scanned_ms = now;
    DIR *d = opendir(dir);
    if (!d)
        return publish();
    while (dirent *e = readdir(d)) {
        segment_name name;
        if (!parse_segment_name(e->d_name, &name))
            continue;
        std::string path = std::string(dir) + "/" + e->d_name;
        spool_identity id;
        if (!spool_os_path_identity(path.c_str(), &id))
            continue; /* gone meanwhile */
        segment s;
        s.kind = name.kind;
        s.number = name.number;
        s.size = id.size;
        s.mtime_s = id.mtime_s;
        s.dev = id.dev;
        s.ino = id.ino;
        g_segments.push_back(s);
        uint64_t &high = g_highest[name.kind];
        high = std::max(high, name.number);
    }
    closedir(d);
    std::sort(g_segments.begin(), g_segments.end(), by_kind_then_number);
    publish();
}

std::string path_of(int32_t kind, uint64_t number)
{
    char name[48];
    format_segment_name(kind, number, name, sizeof name);
    return g_dir + "/" + name;
}

/* Newlines in the file from byte FROM on: the reports it still holds. */
uint64_t lines_from(const std::string &path, int64_t from)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    static char chunk[256 * 1024];
    uint64_t lines = 0;
    if (from <= 0 || lseek(fd, (off_t)from, SEEK_SET) == (off_t)from) {
        for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
            for (const char *p = chunk; (p = (const char *)memchr(p, '\n', (size_t)(chunk + got - p)));
                 p++)
                lines++;
    }
    close(fd);
    return lines;
}

void log_drops(uint64_t now, bool force)
{
    if (g_drops_unlogged == 0)
        return;
    if (!force && g_drop_logged && now >= g_drop_logged_ms && now - g_drop_logged_ms < kDropLogMs)
        return;
    error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                 "upload2mgr: %llu reports dropped for room (%s; %llu dropped since start)",
                 (unsigned long long)g_drops_unlogged, g_drop_reason,
                 (unsigned long long)g_upload_stats.spool_dropped.load(std::memory_order_relaxed));
    g_drops_unlogged = 0;
    g_drop_logged = true;
    g_drop_logged_ms = now;
}

void count_drops(uint64_t n, const char *reason, uint64_t now)
{
    if (n == 0)
        return;
    upload_stat_add(g_upload_stats.spool_dropped, n);
    g_drops_unlogged += n;
    g_drop_reason = reason;
    log_drops(now, false);
}

/* Removes numbered segment AT of the picture, counting what it held that
 * the forwarder had not taken. */
void remove_segment(size_t at, const char *reason, uint64_t now)
{
    segment s = g_segments[at];
    std::string path = path_of(s.kind, s.number);
    int64_t taken = forward_taken(s.kind, s.number, s.dev, s.ino);
    uint64_t dropped = taken == INT64_MAX ? 0 : lines_from(path, taken < 0 ? 0 : taken);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "upload2mgr: cannot remove %s: %s", path.c_str(),
                     strerror(errno));
        g_free_looked = false;
        g_segments.erase(g_segments.begin() + (ptrdiff_t)at); /* the next scan sees it again */
        publish();
        return;
    }
    g_segments.erase(g_segments.begin() + (ptrdiff_t)at);
    g_free_looked = false;
    count_drops(dropped, reason, now);
    publish();
}

/* The numbered segment to go first: the lowest number of the kind whose
 * lowest is oldest; -1 when there is none. */
ptrdiff_t oldest_numbered(void)
{
    ptrdiff_t best = -1;
    for (size_t i = 0; i < g_segments.size(); i++) {
        const segment &s = g_segments[i];
        if (s.number == 0 || (i > 0 && g_segments[i - 1].kind == s.kind))
            continue; /* not the lowest number of its kind */
        if (best < 0 || s.mtime_s < g_segments[(size_t)best].mtime_s)
            best = (ptrdiff_t)i;
    }
    return best;
}

uint64_t total_bytes(void)
{
    uint64_t bytes = 0;
    for (const segment &s : g_segments)
        bytes += (uint64_t)s.size;
    return bytes;
}

void expire(uint64_t now)
{
    if (g_limits.max_age_s == 0)
        return;
    int64_t keep_s = (int64_t)(g_limits.max_age_s - g_limits.max_age_s / 10);
    int64_t wall = now_wall_s();
    for (size_t i = 0; i < g_segments.size();) {
        const segment &s = g_segments[i];
        if (s.number != 0 && wall - s.mtime_s >= keep_s)
            remove_segment(i, "older than max_age", now);
        else
            i++;
    }
}

bool below_floor(const char *dir, uint64_t length, uint64_t now)
{
    if (g_limits.min_free_bytes == 0)
        return false;
    if (!g_free_looked || now < g_free_looked_ms || now - g_free_looked_ms >= kFreeLookMs) {
        g_free = spool_os_free_bytes(dir);
        g_free_looked = true;
        g_free_looked_ms = now;
    }
    return g_free >= 0 && (uint64_t)g_free < g_limits.min_free_bytes + length;
}

segment *active_of(int32_t kind)
{
    for (segment &s : g_segments)
        if (s.kind == kind && s.number == 0)
            return &s;
    return nullptr;
}

/* [spool] KEY by the table of keys; a value it does not take keeps the
 * default and is logged. */
uint64_t setting(ini_file *ini, const char *key)
{
    const config_key &k = config_key_of("upload2mgr.ini", "spool", key);
    const char *v = ini ? ini_file_get(ini, "spool", key) : nullptr;
    key_reading r = key_read(k, v);
    if (!r.taken && !key_missing(k, v))
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "upload2mgr: [spool] %s = %s is not a number from %lld to %lld; %s is used", key, v, k.min, k.max,
                     r.text.c_str());
    return (uint64_t)r.number;
}

} // namespace

spool_limits bound_limits_from(ini_file *ini)
{
    spool_limits l;
    l.max_bytes = setting(ini, "max_bytes");
    l.segment_bytes = setting(ini, "segment_bytes");
    l.max_age_s = setting(ini, "max_age");
    l.min_free_bytes = setting(ini, "min_free_bytes");
    l.segment_bytes = std::min(l.segment_bytes, l.max_bytes / 4);
    return l;
}

void bound_set_limits(const spool_limits &limits)
{
    g_limits = limits;
    g_upload_stats.spool_limit_bytes.store(limits.max_bytes, std::memory_order_relaxed);
}

bool bound_admit(const char *dir, uint64_t length, uint64_t now)
{
    if (!g_scanned || g_dir != dir || now < g_scanned_ms || now - g_scanned_ms >= kScanMs) {
        scan(dir, now);
        expire(now);
        log_drops(now, false);
    }
    for (ptrdiff_t at; total_bytes() + length > g_limits.max_bytes && (at = oldest_numbered()) >= 0;)
        remove_segment((size_t)at, "max_bytes reached", now);
    for (ptrdiff_t at; below_floor(dir, length, now) && (at = oldest_numbered()) >= 0;)
        remove_segment((size_t)at, "the file system is below min_free_bytes", now);
    if (below_floor(dir, length, now)) {
        count_drops(1, "the file system is below min_free_bytes", now);
        return false;
    }
    return true;
}

void bound_wrote(int32_t kind, uint64_t length)
{
    segment *s = active_of(kind);
    if (!s) {
        segment fresh;
        fresh.kind = kind;
        fresh.mtime_s = now_wall_s();
        g_segments.push_back(fresh);
        std::sort(g_segments.begin(), g_segments.end(), by_kind_then_number);
        s = active_of(kind);
    }
    s->size += (int64_t)length;
    s->mtime_s = now_wall_s();
    if (g_free >= 0)
        g_free = g_free > (int64_t)length ? g_free - (int64_t)length : 0;
    publish();
}

bool bound_due(int64_t size, uint64_t started_ms, uint64_t now)
{
    if ((uint64_t)size >= g_limits.segment_bytes)
        return true;
    uint64_t span_ms = g_limits.max_age_s * 100; /* a tenth, in milliseconds */
    return g_limits.max_age_s != 0 && size > 0 && now >= started_ms && now - started_ms >= span_ms;
}

bool bound_rotate(const char *dir, int32_t kind)
{
    if (g_dir != dir)
        scan(dir, g_scanned_ms);
    uint64_t &high = g_highest[kind];
    if (high >= kSegmentMaxNumber) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "upload2mgr: %d.jsonl cannot rotate: no number left",
                     (int)kind);
        return false;
    }
    std::string from = path_of(kind, 0), to = path_of(kind, high + 1);
    spool_identity id;
    bool taken = spool_os_path_identity(to.c_str(), &id);
    if (taken || rename(from.c_str(), to.c_str()) != 0) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "upload2mgr: cannot rotate %s to %s: %s",
                     from.c_str(), to.c_str(), taken ? "that name is taken" : strerror(errno));
        return false;
    }
    high++;
    if (segment *s = active_of(kind)) {
        s->number = high;
        if (spool_os_path_identity(to.c_str(), &id)) {
            s->dev = id.dev;
            s->ino = id.ino;
            s->size = id.size;
        }
    }
    std::sort(g_segments.begin(), g_segments.end(), by_kind_then_number);
    publish();
    forward_wake();
    return true;
}
